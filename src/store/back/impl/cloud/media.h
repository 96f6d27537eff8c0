#pragma once
// One media (a picture or a document of a spreadsheet) as the service describes it.
#include "platform/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace gridlark {

struct Media {
    qint64 id = 0;
    std::optional<qint64> fileSize;
    qint64 spreadsheetId = 0;
    // A text with a zone designator is a UTC time; without one, a local time.
    QDateTime uploadedAt;
    // The service also keeps a small image of it.
    bool thumbnail = false;

    // Throws JsonTypeError for a missing or mistyped "id", "spreadsheetId" or "uploadedAt", a
    // time that does not read, or a mistyped optional member.
    static Media fromJson(const Json& json);
    Json toJson() const;
    QString toString() const;

    friend bool operator==(const Media&, const Media&) = default;
};

}  // namespace gridlark
