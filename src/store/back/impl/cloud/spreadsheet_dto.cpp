#include "store/back/impl/cloud/spreadsheet_dto.h"

#include "platform/json.h"
#include "store/files/file_update.h"
#include "utils/date_formatter.h"

#include <QRegularExpression>
#include <cstdint>

namespace gridlark {

namespace {

[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw JsonTypeError(std::string("\"") + key + "\" is not " + expected);
}

const Json& objectOf(const Json& json, const char* what) {
    if (!json.is_object()) throw JsonTypeError(std::string(what) + " is not a JSON object");
    return json;
}

// A member that is absent or null; nullptr then.
const Json* memberOf(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<QString> optionalText(const Json& json, const char* key) {
    const Json* member = memberOf(json, key);
    if (!member) return std::nullopt;
    if (!member->is_string()) wrongType(key, "a text");
    return toQ(member->get<std::string>());
}

QString requiredText(const Json& json, const char* key) {
    auto text = optionalText(json, key);
    if (!text) wrongType(key, "a text");
    return *text;
}

qint64 requiredInteger(const Json& json, const char* key) {
    const Json* member = memberOf(json, key);
    if (!member || !member->is_number_integer()) wrongType(key, "an integer");
    if (member->is_number_unsigned() && member->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        wrongType(key, "an integer in range");
    return member->get<qint64>();
}

std::optional<ServiceTime> optionalTime(const Json& json, const char* key) {
    const auto text = optionalText(json, key);
    if (!text) return std::nullopt;
    return ServiceTime::parse(*text);
}

}  // namespace

ServiceTime ServiceTime::parse(const QString& text) {
    // The fraction of the seconds: the first three digits go to the date-time value unrounded,
    // the next three are kept beside it.
    static const QRegularExpression kFraction(QStringLiteral("(\\d\\d:?\\d\\d:?\\d\\d)[.,](\\d+)"));
    const auto match = kFraction.match(text);
    if (!match.hasMatch()) return ServiceTime{DateFormatter::parseAsUtc(text), 0};
    const QString digits = match.captured(2).leftJustified(6, QLatin1Char('0'), true);
    QString milliseconds = text;
    milliseconds.replace(match.capturedStart(2), match.capturedLength(2), digits.left(3));
    return ServiceTime{DateFormatter::parseAsUtc(milliseconds), digits.mid(3).toInt()};
}

SheetSummaryDTO SheetSummaryDTO::fromJson(const Json& json) {
    objectOf(json, "a sheet");
    SheetSummaryDTO sheet;
    sheet.id = requiredInteger(json, "id");
    sheet.name = requiredText(json, "name");
    // Checked, not kept: the service's order is the order of the list.
    requiredInteger(json, "orderIndex");
    sheet.updatedAt = optionalTime(json, "updatedAt");
    return sheet;
}

SpreadsheetDTO SpreadsheetDTO::fromJson(const Json& json) {
    objectOf(json, "a spreadsheet");
    SpreadsheetDTO dto;
    dto.id = requiredInteger(json, "id");
    dto.name = requiredText(json, "name");
    dto.description = optionalText(json, "description");
    dto.language = optionalText(json, "language");
    requiredText(json, "ownerUsername");
    dto.ownerUserMail = requiredText(json, "ownerUserMail");
    dto.createdAt = optionalTime(json, "createdAt");
    dto.updatedAt = optionalTime(json, "updatedAt");
    if (const Json* sheets = memberOf(json, "sheets")) {
        if (!sheets->is_array()) wrongType("sheets", "a list");
        for (const Json& sheet : *sheets) dto.sheets.append(SheetSummaryDTO::fromJson(sheet));
    }
    dto.userPermission = optionalText(json, "userPermission");
    if (const Json* isPublic = memberOf(json, "isPublic")) {
        if (!isPublic->is_boolean()) wrongType("isPublic", "a boolean");
        dto.isPublic = isPublic->get<bool>();
    }
    dto.appVersion = optionalText(json, "appVersion");
    return dto;
}

}  // namespace gridlark
