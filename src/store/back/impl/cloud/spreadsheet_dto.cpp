#include "store/back/impl/cloud/spreadsheet_dto.h"

#include "platform/json.h"
#include "platform/json_members.h"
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

const Json* memberOf(const Json& json, const char* key) { return jsonMember(json, key); }

std::optional<QString> optionalText(const Json& json, const char* key) {
    return jsonOptionalText(json, key, [](const char* member) { wrongType(member, "a text"); });
}

QString requiredText(const Json& json, const char* key) {
    return jsonRequiredText(json, key, [](const char* member) { wrongType(member, "a text"); });
}

qint64 requiredInteger(const Json& json, const char* key) {
    return jsonRequiredInt(json, key, [&json](const char* member) {
        const Json* value = jsonMember(json, member);
        wrongType(member, value && value->is_number_unsigned() ? "an integer in range" : "an integer");
    });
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
