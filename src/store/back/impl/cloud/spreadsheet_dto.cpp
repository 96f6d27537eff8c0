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

std::optional<QString> spreadsheetOptionalText(const Json& json, const char* key) {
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
    const auto text = spreadsheetOptionalText(json, key);
    if (!text) return std::nullopt;
    return ServiceTime::parse(*text);
}

// The digits of text[from, from + count) as a number, or -1 when one is not a digit.
int digitsAt(const QString& text, qsizetype from, qsizetype count) {
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// The shape the service writes, "yyyy-MM-ddTHH:mm:ss", an optional fraction and "Z", read
// without the two expressions: a revision check reads several of them for every record sent.
// Anything else (an offset, a year beyond four digits, hour 24, a value out of range) is left to
// the general reading, which gives the same value or says what is wrong.
std::optional<ServiceTime> readPlainUtc(const QString& text) {
    constexpr qsizetype kSecondsEnd = 19;  // "yyyy-MM-ddTHH:mm:ss"
    if (text.size() < kSecondsEnd + 1 || text.back() != u'Z') return std::nullopt;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':')
        return std::nullopt;
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return std::nullopt;
    int micro = 0;
    const qsizetype fractionEnd = text.size() - 1;
    if (fractionEnd > kSecondsEnd) {
        if (text[kSecondsEnd] != u'.' && text[kSecondsEnd] != u',') return std::nullopt;
        const qsizetype digits = fractionEnd - kSecondsEnd - 1;
        if (digits < 1 || digits > 9 || digitsAt(text, kSecondsEnd + 1, digits) < 0) return std::nullopt;
        // The first six digits, short ones filled with zeros.
        for (qsizetype i = 0; i < 6; ++i)
            micro = micro * 10 + (i < digits ? text[kSecondsEnd + 1 + i].unicode() - u'0' : 0);
    }
    const QDate date(year, month, day);
    if (!date.isValid()) return std::nullopt;
    const qint64 ms = QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() +
                      ((qint64(hour) * 60 + minute) * 60 + second) * 1000 + micro / 1000;
    return ServiceTime{QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), micro % 1000};
}

}  // namespace

ServiceTime ServiceTime::parse(const QString& text) {
    if (std::optional<ServiceTime> plain = readPlainUtc(text)) return std::move(*plain);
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
    dto.description = spreadsheetOptionalText(json, "description");
    dto.language = spreadsheetOptionalText(json, "language");
    requiredText(json, "ownerUsername");
    dto.ownerUserMail = requiredText(json, "ownerUserMail");
    dto.createdAt = optionalTime(json, "createdAt");
    dto.updatedAt = optionalTime(json, "updatedAt");
    if (const Json* sheets = memberOf(json, "sheets")) {
        if (!sheets->is_array()) wrongType("sheets", "a list");
        for (const Json& sheet : *sheets) dto.sheets.append(SheetSummaryDTO::fromJson(sheet));
    }
    dto.userPermission = spreadsheetOptionalText(json, "userPermission");
    if (const Json* isPublic = memberOf(json, "isPublic")) {
        if (!isPublic->is_boolean()) wrongType("isPublic", "a boolean");
        dto.isPublic = isPublic->get<bool>();
    }
    dto.appVersion = spreadsheetOptionalText(json, "appVersion");
    return dto;
}

}  // namespace gridlark
