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

struct SheetSummaryDTO {
    qint64 id = 0;
    QString name;
    std::optional<QDateTime> updatedAt;

    static SheetSummaryDTO fromJson(const Json& json);
};

struct SpreadsheetDTO {
    qint64 id = 0;
    QString name;
    std::optional<QString> description;
    std::optional<QString> language;
    QString ownerUserMail;
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> updatedAt;
    QList<SheetSummaryDTO> sheets;
    // The signed-in user's role ("OWNER", "ADMIN", "EDIT", "VIEW"); none without a role.
    std::optional<QString> userPermission;
    bool isPublic = false;
    std::optional<QString> appVersion;

    static SpreadsheetDTO fromJson(const Json& json);
};

}  // namespace gridlark
