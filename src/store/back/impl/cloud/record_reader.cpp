/*
 * Reads typed members out of one JSON object and writes times back as JSON. The readers look a
 * member up with find(), check its type and report a mismatch through fail(), which throws an
 * error naming the record and the key. Required readers refuse an absent or null member, while the
 * others treat both as no value; a wrong type is an error in either case.
 */
#include "store/back/impl/cloud/record_reader.h"

#include "platform/json.h"
#include "store/files/file_update.h"
#include "utils/date_formatter.h"

#include <cstdint>

namespace gridlark {

namespace {

std::string describe(const char* record, const char* key, const char* expected) {
    return std::string(record) + ": \"" + key + "\" is not " + expected;
}

}  // namespace

// Both arguments are kept by reference or pointer, not copied, so the JSON value and the name must
// outlive the reader.
RecordReader::RecordReader(const Json& json, const char* record) : json_(json), record_(record) {
    if (!json.is_object()) throw JsonTypeError(std::string(record) + ": not a JSON object");
}

// A member that is present but null gives a pointer to that null, so callers test for both.
const Json* RecordReader::find(const char* key) const {
    const auto it = json_.find(key);
    return it == json_.end() ? nullptr : &*it;
}

void RecordReader::fail(const char* key, const char* expected) const {
    throw JsonTypeError(describe(record_, key, expected));
}

namespace {
// An unsigned number beyond the signed range would otherwise come out negative.
bool fitsInt64(const Json& value) {
    // 9223372036854775807 passes and one more is refused. Numbers held as signed fit already and
    // skip the comparison.
    return !value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
}
}  // namespace

qint64 RecordReader::requiredInt(const char* key) const {
    const Json* value = find(key);
    // The tests run in this order because the later ones dereference the pointer. A number with a
    // fraction part, even 3.0, is not an integer here.
    if (!value || !value->is_number_integer() || !fitsInt64(*value)) fail(key, "an integer");
    return value->get<qint64>();
}

QString RecordReader::requiredText(const char* key) const {
    const Json* value = find(key);
    if (!value || !value->is_string()) fail(key, "a text");
    return toQ(value->get<std::string>());
}

qint64 RecordReader::intOr(const char* key, qint64 fallback) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return fallback;
    if (!value->is_number_integer() || !fitsInt64(*value)) fail(key, "an integer");
    return value->get<qint64>();
}

QString RecordReader::textOr(const char* key, const QString& fallback) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return fallback;
    if (!value->is_string()) fail(key, "a text");
    return toQ(value->get<std::string>());
}

std::optional<QDateTime> RecordReader::optionalTime(const char* key, bool assumeUtc) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail(key, "a date-time text");
    const QString text = toQ(value->get<std::string>());
    if (assumeUtc) {
        try {
            return DateFormatter::parseAsUtc(text);
        } catch (const std::exception&) {
            // Replaces the formatter's exception with a JsonTypeError, so that callers see one
            // kind of failure whichever way the time is read.
            fail(key, "an ISO 8601 date-time");
        }
    }
    // "10:00" with the offset +02:00 comes back as 08:00 UTC, while "10:00" without a zone stays
    // 10:00 local time.
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) fail(key, "an ISO 8601 date-time");
    // A zone designator (an offset too) makes it a UTC time.
    return time.timeSpec() == Qt::LocalTime ? time : time.toUTC();
}

// A local time is written without a zone, so optionalTime reads it back as local only when
// assumeUtc is false.
Json timeToJson(const std::optional<QDateTime>& time) {
    if (!time) return nullptr;
    return toStd(time->toString(Qt::ISODateWithMs));
}

void throwNotAnArray(const char* record) { throw JsonTypeError(std::string(record) + " list: not a JSON array"); }

}  // namespace gridlark
