#pragma once
// The users area of the service: the administrators' account list and changes, and a user's own
// password and account. Every operation is one request with the stub's token, and status 200 is
// its only success: any other throws BackStoreHttpException with the status and the body. No
// time-out, nothing caught: callers run each operation inside CloudStub::callService.
#include "platform/async.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/user.h"

#include <QString>
#include <optional>

namespace gridlark {

class UserService {
public:
    explicit UserService(CloudStub stub);

    static constexpr int kPageSize = 20;

    // An empty filter is not sent, as no filter.
    Task<UserListResponse> listUsers(std::optional<QString> filter, int page, QString sortBy);
    Task<void> createUser(QString username, QString email, QString password);

    // The changes of modifyUser; a member that is absent or empty is not sent. `role` is a bare
    // role name ("USER", "ADMIN").
    struct UserChanges {
        std::optional<QString> username;
        std::optional<QString> email;
        std::optional<QString> password;
        std::optional<QString> role;
    };
    // Answers the account as the service now holds it.
    Task<User> modifyUser(qint64 id, UserChanges changes);
    Task<void> deleteUser(qint64 id);
    Task<void> changePassword(QString currentPassword, QString newPassword);
    Task<void> deleteMe();

private:
    CloudStub stub_;
};

}  // namespace gridlark
