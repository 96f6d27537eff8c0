#pragma once
// One batch of operations sent to the service, which applies them in order as a single
// transaction. The batch carries the caller's sheets checksum, so that the service refuses a
// batch built on stale data (nothing of it is applied then), and, when asked, the application
// version and the batch-check marker. Made for one batch and used once; no time-out, no retry:
// callers run execute inside CloudBackStore::callService.
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "store/back/back_store.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

// The JSON forms of the batch records: "type" and "sheetId" always, then only the fields that
// are present, in a fixed order; an absent field is left out rather than written as null.
Json batchOperationToJson(const BatchOperation& operation);
Json rowDeleteInfoToJson(const RowDeleteInfo& info);
Json rowInsertInfoToJson(const RowInsertInfo& info);
// The request's body, {"operations":[...]}: the same text as the JSON forms give, written
// without building them for the rows, which may be a whole sheet.
QByteArray batchBody(const QList<BatchOperation>& operations);

class TransactionalUpdate {
public:
    // The setting that holds the word mixed into the batch-check digest; the service must know
    // the same word. The marker only tells the service which client protocol it talks to: it is
    // derived from the token, so it proves nothing the token does not already prove.
    static inline const QString kBatchCheckWordSetting = QStringLiteral("batchCheckWord");
    static inline const QString kDefaultBatchCheckWord = QStringLiteral("gLk-b4tc");
    static inline const QString kDefaultMessage = QStringLiteral("Batch update executed successfully");

    TransactionalUpdate(std::shared_ptr<CloudAccount> account, bool batchCheck = false);

    // Sends the operations in the given order and answers the service's message. Any status but
    // 200 throws BackStoreHttpException with the status and the answer's text.
    Task<QString> execute(QList<BatchOperation> operations, QString dataChecksum,
                          std::optional<QString> appVersion = std::nullopt);

    // SHA-256 of the token followed by the word, as 64 lower-case hexadecimal digits. A digest of
    // the token is as secret as the token: never log it.
    static QString _computeBatchCheckHash(const QString& token);
    // The word from its setting, or the default when the setting is unset or empty.
    static QString batchCheckWord();

private:
    std::shared_ptr<CloudAccount> account_;
    bool batchCheck_;
};

}  // namespace gridlark
