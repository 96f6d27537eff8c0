#pragma once
// One version of a spreadsheet: a named snapshot of its data and views kept by the service.
#include "platform/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace gridlark {

struct SpreadsheetVersionDTO {
    qint64 id = 0;
    QString versionName;
    // A time without zone designator is taken as UTC.
    std::optional<QDateTime> createdAt;
    // Sheets in the snapshot, as the service counts them.
    qint64 sheetCount = 0;

    // Throws JsonTypeError for a missing or mistyped "id", a mistyped optional member or a time
    // that does not read.
    static SpreadsheetVersionDTO fromJson(const Json& json);
    Json toJson() const;

    friend bool operator==(const SpreadsheetVersionDTO&, const SpreadsheetVersionDTO&) = default;
};

}  // namespace gridlark
