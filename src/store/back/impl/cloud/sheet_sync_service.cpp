#include "store/back/impl/cloud/sheet_sync_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/rest_call.h"

#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <qcoro/qcorofuture.h>

namespace gridlark {

SheetSyncService::SheetSyncService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<SheetDeltaDTO> SheetSyncService::sync(std::optional<QString> appVersion, std::optional<qint64> lastKnownVersion,
                                           qint64 sheetId) {
    SheetSyncRequestDTO body{sheetId, lastKnownVersion, std::move(appVersion)};
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/sheets/sync");
    request.account = account_;
    request.setJsonBody(body.toJson());
    auto call = RestCall::expect(std::move(request), 200, false);
    RestAnswer answer = co_await std::move(call);
    // A whole sheet is a long answer: it is read off the UI thread.
    QByteArray bytes = std::move(answer.body);
    struct Parsed {
        std::optional<SheetDeltaDTO> reply;
        std::exception_ptr error;
    };
    auto parsing = QtConcurrent::run([bytes = std::move(bytes)]() {
        Parsed parsed;
        // The failure itself is handed back: a future would turn it into an untyped one.
        try {
            parsed.reply = SheetDeltaDTO::fromJson(parseJson(bytes));
        } catch (...) {
            parsed.error = std::current_exception();
        }
        return parsed;
    });
    Parsed parsed = co_await std::move(parsing);
    if (parsed.error) std::rethrow_exception(parsed.error);
    co_return std::move(*parsed.reply);
}

}  // namespace gridlark
