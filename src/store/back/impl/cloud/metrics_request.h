#pragma once
// The usage report the metrics loop sends, and what the service answers: the periods of the two
// background loops and the latest published version.
#include "platform/json_fwd.h"

#include <QString>
#include <optional>

namespace gridlark {

struct MetricsRequest {
    QString platform = QStringLiteral("windows");
    QString backstoreType = QStringLiteral("cloud");
    QString nbFrontFiles = QStringLiteral("0");
    QString nbSyncFiles = QStringLiteral("0");
    QString nbDataRequests = QStringLiteral("0");
    QString nbFileRequests = QStringLiteral("0");

    // The six texts under their own names, in field order.
    Json toJson() const;
};

struct MetricsResponse {
    int dataDuration = 10;  // seconds
    int syncDuration = 10;  // seconds
    std::optional<QString> lastAppVersion;

    // Durations must be JSON integers (10 when absent or null), the version a string or null;
    // any other type throws.
    static MetricsResponse fromJson(const Json& object);
};

}  // namespace gridlark
