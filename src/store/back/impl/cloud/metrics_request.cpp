#include "store/back/impl/cloud/metrics_request.h"

#include "platform/json.h"
#include "errors/app_exception.h"

#include <algorithm>
#include <limits>

namespace gridlark {

Json MetricsRequest::toJson() const {
    return Json{{"platform", toStd(platform)},
                {"backstoreType", toStd(backstoreType)},
                {"nbFrontFiles", toStd(nbFrontFiles)},
                {"nbSyncFiles", toStd(nbSyncFiles)},
                {"nbDataRequests", toStd(nbDataRequests)},
                {"nbFileRequests", toStd(nbFileRequests)}};
}

namespace {

int durationOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 10;
    if (!it->is_number_integer())
        throw AppException(QStringLiteral("Metrics answer: \"%1\" is not an integer").arg(QLatin1String(key)));
    // A period too large (or too negative) for an int is still a period: it is brought to the
    // int's bounds here and to the loops' own bounds by the caller, never made unreadable.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(std::clamp<qint64>(it->get<qint64>(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

MetricsResponse MetricsResponse::fromJson(const Json& object) {
    if (!object.is_object()) throw AppException(QStringLiteral("Metrics answer: not a JSON object"));
    MetricsResponse response;
    response.dataDuration = durationOf(object, "dataDuration");
    response.syncDuration = durationOf(object, "syncDuration");
    const auto version = object.find("lastAppVersion");
    if (version != object.end() && !version->is_null()) {
        if (!version->is_string())
            throw AppException(QStringLiteral("Metrics answer: \"lastAppVersion\" is not a string"));
        response.lastAppVersion = toQ(version->get<std::string>());
    }
    return response;
}

}  // namespace gridlark
