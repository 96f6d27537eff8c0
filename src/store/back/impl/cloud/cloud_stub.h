#pragma once
// The lighter call frame of the account and user administration pages: 10 seconds per call, a
// refused token asks for a new sign-in, a network failure is reported to the home screen.
#include "platform/async.h"
#include "store/back/impl/cloud/call_timeout.h"

#include <QMap>
#include <QString>
#include <chrono>
#include <exception>
#include <memory>

namespace gridlark {

class CloudAccount;
class UserService;

class CloudStub {
public:
    explicit CloudStub(std::shared_ptr<CloudAccount> account);

    const std::shared_ptr<CloudAccount>& account() const { return account_; }

    // "Content-Type" and "Authorization" with the account's current token; fails without one.
    Task<QMap<QString, QString>> headers() const;

    // A new client of the users area bound to this stub.
    UserService getUserService() const;

    static constexpr std::chrono::seconds kTimeout{10};

    // Waits for the started operation at most 10 seconds and passes its result or its error on.
    template <typename T>
    Task<T> callService(Task<T> operation) {
        auto account = account_;
        std::exception_ptr failure;
        // Named before the await: GCC 12 may destroy a temporary built inside it twice.
        const QString timedOut = QStringLiteral("Service request timed out after 10 seconds");
        try {
            if constexpr (std::is_void_v<T>) {
                co_await withTimeout<T>(std::move(operation), kTimeout, timedOut);
                co_return;
            } else {
                co_return co_await withTimeout<T>(std::move(operation), kTimeout, timedOut);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_await _afterFailure(account, failure);
        std::rethrow_exception(failure);
    }

private:
    static Task<void> _afterFailure(std::shared_ptr<CloudAccount> account, std::exception_ptr failure);
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
