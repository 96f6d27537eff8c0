/*
 * Asks the service for its health and reduces the answer to one boolean. checkHealth sends the
 * request under a time limit, has StatusResponse::fromJson check and read the body, then combines
 * the two states found there. The reading functions report bad content by throwing AppException;
 * checkHealth catches it together with errors of the call itself.
 */
#include "store/back/impl/cloud/status_service.h"

#include "platform/json.h"
#include "platform/json_members.h"
#include "store/back/impl/cloud/call_timeout.h"
#include "store/back/impl/cloud/rest_call.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// The handler throws for a value of another type, so the fallback stands in only for an absent or
// null member.
QString textMember(const Json& object, const char* key, const QString& fallback) {
    const std::optional<QString> text = jsonOptionalText(object, key, [](const char* member) {
        throw AppException(QStringLiteral("Health answer: \"%1\" is not a string").arg(QLatin1String(member)));
    });
    return text.value_or(fallback);
}

}  // namespace

StatusResponse StatusResponse::fromJson(const Json& object) {
    if (!object.is_object()) throw AppException(QStringLiteral("Health answer: not a JSON object"));
    StatusResponse response;
    // The defaults are the unhealthy words, so an empty object {} reads without error and still
    // makes checkHealth answer false.
    response.status = textMember(object, "status", QStringLiteral("DOWN"));
    response.database = textMember(object, "database", QStringLiteral("DISCONNECTED"));
    // Checked for its type and then dropped: 1700000000 passes, while 1.5 or "1700000000" throws.
    const auto timestamp = object.find("timestamp");
    if (timestamp != object.end() && !timestamp->is_null() && !timestamp->is_number_integer())
        throw AppException(QStringLiteral("Health answer: \"timestamp\" is not an integer"));
    return response;
}

StatusService& StatusService::_instance() {
    // Built on the first call; C++ guarantees one initialisation even when several threads arrive
    // together.
    static StatusService instance;
    return instance;
}

Task<bool> StatusService::checkHealth() {
    RestRequest request;
    request.path = QStringLiteral("status/health");
    request.headerSet = HeaderSet::jsonWithoutToken;
    try {
        auto call = RestCall::send(std::move(request));
        const QString timedOut = QStringLiteral("Health check timed out after 5 seconds");
        const RestAnswer answer = co_await withTimeout<RestAnswer>(std::move(call), kTimeout, timedOut);
        if (answer.statusCode != 200 && answer.statusCode != 503) {
            Logger::debug(QStringLiteral("Health check failed with status: ") + QString::number(answer.statusCode));
            co_return false;
        }
        // A 503 is read like a 200: only its content decides.
        const StatusResponse health = StatusResponse::fromJson(answer.json());
        Logger::debug(QStringLiteral("Health check: ") + health.status + QStringLiteral(", Database: ") +
                      health.database);
        co_return health.isUp() && health.isDatabaseConnected();
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Health check error: ") + errorText(e));
    } catch (...) {
        // Catches what does not derive from std::exception, which would otherwise leave through
        // the task to the caller.
        Logger::debug(QStringLiteral("Health check error: unknown error"));
    }
    co_return false;
}

}  // namespace gridlark
