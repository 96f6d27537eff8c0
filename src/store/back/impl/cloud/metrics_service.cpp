/*
 * Posts the usage report as JSON and turns a 200 answer into a MetricsResponse. Any other status
 * becomes an exception inside the same try as network and parsing failures, so they all leave
 * through one handler that logs them and passes them on.
 */
#include "store/back/impl/cloud/metrics_service.h"

#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

MetricsService::MetricsService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<MetricsResponse> MetricsService::sendMetrics(MetricsRequest report) {
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("metrics/collect");
    request.headerSet = HeaderSet::jsonWithToken;
    request.account = account_;
    request.setJsonBody(report.toJson());
    std::exception_ptr failure;
    try {
        // send() is used rather than expect() because it returns refusals as answers, which lets
        // the status be logged here.
        const RestAnswer answer = co_await RestCall::send(std::move(request));
        if (answer.statusCode == 200) {
            const QString text = answer.text();
            Logger::debug(QStringLiteral("Metrics response: ") + text);
            co_return MetricsResponse::fromJson(parseJson(text));
        }
        Logger::error(QStringLiteral("Failed to send metrics: ") + QString::number(answer.statusCode));
        // A refusal keeps its status so that the call frame can act on a refused token.
        throw BackStoreHttpException(answer.statusCode, answer.text(), answer.retryAfter);
    } catch (...) {
        // The exception_ptr keeps the exception's own type, so a BackStoreHttpException still
        // reaches the caller as one, with its status and retry delay.
        failure = std::current_exception();
    }
    Logger::error(QStringLiteral("Failed to send metrics: ") + errorText(failure));
    std::rethrow_exception(failure);
}

}  // namespace gridlark
