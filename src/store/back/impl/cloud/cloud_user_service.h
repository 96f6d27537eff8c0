#pragma once
// The stored session record and the remembered identifier, in the secret store. Failures of the
// store never escape: they are logged (without any secret) and read as "nothing stored".
#include "platform/async.h"
#include "store/back/impl/cloud/cloud_user_detail.h"

#include <QString>
#include <chrono>
#include <optional>

namespace gridlark {

class CloudUserService {
public:
    static inline const QString kUserDetailKey = QStringLiteral("cloud_user_detail");
    // An identifier kept by earlier versions; only read.
    static inline const QString kLoginCredentialKey = QStringLiteral("cloud_lc");
    // The preference that marks the stored record as signed out of (see forgetUserDetail).
    static inline const QString kRevokedRecordKey = QStringLiteral("cloud_user_detail_revoked");

    // The longest a secret-store operation may take. A keyring that answers does so in
    // milliseconds, but one started on first use or asking the user to unlock it takes seconds:
    // the limit leaves it that room, while one whose daemon hangs would otherwise hold a sign-in
    // for each bus time-out. A late answer is dropped: the operation counts as failed. Tests
    // shorten it.
    static inline constexpr std::chrono::milliseconds kDefaultStoreTimeLimit{10000};
    static std::chrono::milliseconds storeTimeLimit();
    static void setStoreTimeLimit(std::chrono::milliseconds limit);

    // None when nothing is stored, the store fails, or the stored text is not a session record.
    // When given, `storeFailed` tells whether the store failed or did not answer in time.
    static Task<std::optional<CloudUserDetail>> loadUserDetail(bool* storeFailed = nullptr);
    // True when written.
    static Task<bool> saveUserDetail(CloudUserDetail detail);
    // True when deleted (or already absent).
    static Task<bool> clearUserDetail();
    // Sign-out's deletion of the record. A store that refuses it keeps a record whose token the
    // service has just revoked: the record is then marked outside the store (in the preferences,
    // which hold nothing secret) so that no start takes it, until it is deleted or replaced by a
    // newer session's. True when deleted.
    static Task<bool> forgetUserDetail();
    // At start: a record that sign-out could not delete is there to be ignored; its deletion is
    // tried again meanwhile. True when the stored record, if any, must not be taken.
    static Task<bool> storedRecordIsRevoked();
    static Task<std::optional<QString>> loadLoginCredential();
};

}  // namespace gridlark
