#pragma once
// The stored session record and the remembered identifier, in the secret store. Failures of the
// store never escape: they are logged (without any secret) and read as "nothing stored".
#include "platform/async.h"
#include "store/back/impl/cloud/cloud_user_detail.h"

#include <QString>
#include <optional>

namespace gridlark {

class CloudUserService {
public:
    static inline const QString kUserDetailKey = QStringLiteral("cloud_user_detail");
    // An identifier kept by earlier versions; only read.
    static inline const QString kLoginCredentialKey = QStringLiteral("cloud_lc");

    // None when nothing is stored, the store fails, or the stored text is not a session record.
    static Task<std::optional<CloudUserDetail>> loadUserDetail();
    // True when written.
    static Task<bool> saveUserDetail(CloudUserDetail detail);
    // True when deleted (or already absent).
    static Task<bool> clearUserDetail();
    static Task<std::optional<QString>> loadLoginCredential();
};

}  // namespace gridlark
