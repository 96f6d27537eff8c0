#pragma once
// A spreadsheet and its sheets as the service's spreadsheets area describes them. Reading is
// strict: a required member that is missing, null or of another type, and an optional member of
// another type, fail with JsonTypeError; a date that does not read fails with FormatError.
#include "platform/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

// A time of the service to the microsecond. The date-time value holds the milliseconds; the
// three digits after them are kept beside it, so that two updates within one millisecond still
// give different revisions.
struct ServiceTime {
    QDateTime time;             // UTC
    int extraMicroseconds = 0;  // 0..999

    // Reads an ISO 8601 text like DateFormatter::parseAsUtc (no zone: UTC), digits beyond the
    // microseconds dropped. Throws FormatError.
    static ServiceTime parse(const QString& text);
    friend bool operator==(const ServiceTime&, const ServiceTime&) = default;
};

struct SheetSummaryDTO {
    qint64 id = 0;
    QString name;
    std::optional<ServiceTime> updatedAt;

    static SheetSummaryDTO fromJson(const Json& json);
};

struct SpreadsheetDTO {
    qint64 id = 0;
    QString name;
    std::optional<QString> description;
    std::optional<QString> language;
    QString ownerUserMail;
    std::optional<ServiceTime> createdAt;
    std::optional<ServiceTime> updatedAt;
    QList<SheetSummaryDTO> sheets;
    // The signed-in user's role ("OWNER", "ADMIN", "EDIT", "VIEW"); none without a role.
    std::optional<QString> userPermission;
    bool isPublic = false;
    std::optional<QString> appVersion;

    static SpreadsheetDTO fromJson(const Json& json);
};

}  // namespace gridlark
