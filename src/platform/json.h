#pragma once
// JSON whose objects keep the order of their members. Include this only from source files:
// headers that merely mention Json use platform/json_fwd.h.
#include "platform/json_fwd.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace gridlark {

// A JSON text that does not parse.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact UTF-8 text: no spaces, non-ASCII characters kept as they are.
std::string toJsonText(const Json& value);
QString toJsonQString(const Json& value);
QByteArray toJsonBytes(const Json& value);

// Throws JsonParseError on any text the library refuses (syntax, invalid UTF-8, a number out
// of range) and on nesting deeper than 512 levels.
Json parseJson(std::string_view text);
Json parseJson(const QByteArray& text);
Json parseJson(const QString& text);

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString toQ(const std::string& s) { return QString::fromStdString(s); }

// Reads a string member, or the fallback when it is absent or null. A present member of another
// type is read as its JSON text (numbers written by other clients stay readable).
QString jsonString(const Json& object, const char* key, const QString& fallback = {});
bool jsonBool(const Json& object, const char* key, bool fallback = false);
qint64 jsonInt(const Json& object, const char* key, qint64 fallback = 0);

}  // namespace gridlark
