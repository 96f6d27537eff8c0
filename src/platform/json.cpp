#include "platform/json.h"

namespace gridlark {

std::string toJsonText(const Json& value) {
    // Invalid UTF-8 inside a string must not throw halfway through writing a file.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString toJsonQString(const Json& value) { return QString::fromStdString(toJsonText(value)); }

QByteArray toJsonBytes(const Json& value) { return QByteArray::fromStdString(toJsonText(value)); }

namespace {

// Deeper than any text of ours: the tree's copies and writes recurse, so a hostile text nested
// a million levels deep would exhaust the stack after parsing.
constexpr int kMaxNesting = 512;

void checkNesting(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) {
                throw JsonParseError("parse error at byte " + std::to_string(i + 1) + ": nested deeper than " +
                                     std::to_string(kMaxNesting) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

Json parseJson(std::string_view text) {
    checkNesting(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw JsonParseError(e.what());
    } catch (const nlohmann::json::out_of_range&) {
        // The library names the number it could not hold, which may be a token of the text.
        throw JsonParseError("parse error: a number is out of range");
    } catch (const nlohmann::json::exception& e) {
        throw JsonParseError(e.what());
    }
}

Json parseJson(const QByteArray& text) { return parseJson(std::string_view(text.constData(), size_t(text.size()))); }

Json parseJson(const QString& text) { return parseJson(text.toUtf8()); }

QString jsonString(const Json& object, const char* key, const QString& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return toJsonQString(*it);
}

bool jsonBool(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

qint64 jsonInt(const Json& object, const char* key, qint64 fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number()) return qint64(it->get<double>());
    if (it->is_string()) {
        bool ok = false;
        qint64 v = QString::fromStdString(it->get<std::string>()).toLongLong(&ok);
        return ok ? v : fallback;
    }
    return fallback;
}

}  // namespace gridlark
