#pragma once
// Reading the members of the service's records. A missing required member or a member of
// another JSON type throws JsonTypeError naming the record and the key, so a bad answer reaches
// the caller as a typed failure instead of a crash or a made-up value.
#include "platform/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

class RecordReader {
public:
    // Checks that the value is an object; `record` names it in the error text.
    RecordReader(const Json& json, const char* record);

    qint64 requiredInt(const char* key) const;
    QString requiredText(const char* key) const;
    // Absent or null: the fallback.
    qint64 intOr(const char* key, qint64 fallback) const;
    QString textOr(const char* key, const QString& fallback = {}) const;
    // Absent or null: none. Otherwise an ISO 8601 text: with `assumeUtc`, a time without zone is
    // UTC; without, it is a local time. A text that does not parse is a type error too.
    std::optional<QDateTime> optionalTime(const char* key, bool assumeUtc) const;
    // The member itself, or nullptr when absent.
    const Json* find(const char* key) const;

    // The body's elements, in order, each read by `read`; a body that is not an array fails.
    // (Callers include platform/json.h: the JSON type is complete only there.)
    template <typename J, typename Read>
    static auto readArray(const J& json, const char* record, Read read) -> QList<decltype(read(json))>;

    [[noreturn]] void fail(const char* key, const char* expected) const;

private:
    const Json& json_;
    const char* record_;
};

// The ISO 8601 text of a time ("...Z" for UTC), or JSON null.
Json timeToJson(const std::optional<QDateTime>& time);

[[noreturn]] void throwNotAnArray(const char* record);

template <typename J, typename Read>
auto RecordReader::readArray(const J& json, const char* record, Read read) -> QList<decltype(read(json))> {
    if (!json.is_array()) throwNotAnArray(record);
    QList<decltype(read(json))> result;
    result.reserve(qsizetype(json.size()));
    for (const auto& element : json) result.append(read(element));
    return result;
}

}  // namespace gridlark
