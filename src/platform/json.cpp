/*
 * Turns JSON trees into text and back, and reads single members leniently. Both ways of parsing
 * first scan the raw text for NUL bytes and deep nesting, and only then run the library inside
 * parsedOrError, so callers see a single error type. The plain way lets the library build the
 * tree; the strict one feeds the library's events through a reader that watches member names. The
 * member readers at the end throw no error for an absent member or a non-object: they return the
 * fallback.
 */
#include "platform/json.h"
#include "platform/json_strict.h"

#include <unordered_set>
#include <vector>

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

// Counts open brackets byte by byte without checking the syntax: mismatched brackets pass here and
// are refused by the parser.
void checkNesting(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that in "a\"[" the inner quote does not end the
                // string and the bracket is not counted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Level 512 passes and level 513 throws: 513 opening brackets in a row are refused at
            // byte 513, counted from one.
            if (++depth > kMaxNesting) {
                throw JsonParseError("parse error at byte " + std::to_string(i + 1) + ": nested deeper than " +
                                     std::to_string(kMaxNesting) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// The library's errors as ours. The library names the number it could not hold, which may be a
// token of the text: that one is not quoted.
template <typename Parse>
Json parsedOrError(Parse parse) {
    // The handlers run from specific to general, since the first match wins and the last one is
    // the base class. A JsonParseError thrown by the callable itself is no library exception and
    // passes through unchanged.
    try {
        return parse();
    } catch (const nlohmann::json::parse_error& e) {
        throw JsonParseError(e.what());
    } catch (const nlohmann::json::out_of_range&) {
        throw JsonParseError("parse error: a number is out of range");
    } catch (const nlohmann::json::exception& e) {
        throw JsonParseError(e.what());
    }
}

// Builds the tree as the library's own reader does, and stops at a member named twice.
class UniqueMembersReader {
public:
    // The flag makes the tree builder throw on errors instead of returning false. The root is held
    // by reference and must outlive the reader.
    explicit UniqueMembersReader(Json& root) : tree_(root, true) {}
    bool repeated = false;

    bool null() { return tree_.null(); }
    bool boolean(bool value) { return tree_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return tree_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return tree_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return tree_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return tree_.string(value); }
    bool binary(Json::binary_t& value) { return tree_.binary(value); }
    bool start_object(std::size_t size) {
        // Each open object gets its own set of names, so {"a":{"a":1}} is accepted while
        // {"a":1,"a":2} stops at the second name.
        names_.emplace_back();
        return tree_.start_object(size);
    }
    bool key(Json::string_t& name) {
        if (!names_.back().insert(name).second) {
            repeated = true;
            return false;
        }
        return tree_.key(name);
    }
    bool end_object() {
        names_.pop_back();
        return tree_.end_object();
    }
    bool start_array(std::size_t size) { return tree_.start_array(size); }
    bool end_array() { return tree_.end_array(); }
    // A template, so that the error keeps its class when the tree builder throws it; parsedOrError
    // chooses its message by that class.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return tree_.parse_error(position, token, error);
    }

private:
    // This type belongs to the library's detail namespace, not its public interface, so check it
    // when upgrading the library.
    nlohmann::detail::json_sax_dom_parser<Json> tree_;
    std::vector<std::unordered_set<std::string>> names_;
};

}  // namespace

void refuseNulByte(std::string_view text) {
    const size_t at = text.find('\0');
    if (at != std::string_view::npos) {
        throw JsonParseError("parse error at byte " + std::to_string(at + 1) + ": a NUL byte");
    }
}

// A NUL byte is refused too: the library would stop reading there.
Json parseJson(std::string_view text) {
    refuseNulByte(text);
    checkNesting(text);
    return parsedOrError([text] { return Json::parse(text.begin(), text.end()); });
}

Json parseJsonUniqueMembers(std::string_view text) {
    refuseNulByte(text);
    checkNesting(text);
    return parsedOrError([text] {
        Json root;
        UniqueMembersReader reader(root);
        const bool read = Json::sax_parse(text.begin(), text.end(), &reader);
        // Tested before the result, because a repeated name also makes sax_parse return false and
        // would otherwise get the vaguer message.
        if (reader.repeated) throw JsonParseError("parse error: an object names a member twice");
        if (!read) throw JsonParseError("parse error: the text does not parse");
        return root;
    });
}

Json parseJson(const QByteArray& text) { return parseJson(std::string_view(text.constData(), size_t(text.size()))); }

Json parseJson(const QString& text) { return parseJson(text.toUtf8()); }

QString jsonString(const Json& object, const char* key, const QString& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    // A number 5 reads as "5" and true as "true".
    return toJsonQString(*it);
}

// No conversion here: 1 or "true" gives the fallback.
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
    // Fractions are cut toward zero: 3.9 reads as 3 and -3.9 as -3.
    if (it->is_number()) return qint64(it->get<double>());
    if (it->is_string()) {
        bool ok = false;
        // The whole string must be an integer: "42" reads as 42, while "4x" and "3.7" give the
        // fallback.
        qint64 v = QString::fromStdString(it->get<std::string>()).toLongLong(&ok);
        return ok ? v : fallback;
    }
    return fallback;
}

}  // namespace gridlark
