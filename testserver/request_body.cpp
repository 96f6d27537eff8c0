#include "request_body.h"

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace gridlark::server {

namespace {

namespace od = simdjson::ondemand;

// The names of the members of every object open at one moment of a reading, to find one named
// twice. A name is kept while its object is open; an object of many members gets a table of its
// own, so that a large one is not searched name by name.
class MemberNames {
public:
    void open() { firsts_.push_back(std::uint32_t(starts_.size())); }

    // False when the innermost open object already has a member of that name.
    bool add(std::string_view name) {
        const std::uint32_t first = firsts_.back();
        const std::size_t count = starts_.size() - first;
        if (count < kLinear) {
            for (std::size_t i = first; i < starts_.size(); ++i)
                if (nameAt(i) == name) return false;
        } else {
            auto& table = tables_[firsts_.size()];
            if (table.size() < 4 * (count + 1)) rebuild(table, first, 8 * (count + 1));
            if (!place(table, name, std::uint32_t(starts_.size()), true)) return false;
        }
        starts_.push_back(std::uint32_t(bytes_.size()));
        bytes_.append(name);
        return true;
    }

    void close() {
        tables_.erase(firsts_.size());
        const std::uint32_t first = firsts_.back();
        firsts_.pop_back();
        if (first < starts_.size()) {
            bytes_.resize(starts_[first]);
            starts_.resize(first);
        }
    }

private:
    static constexpr std::size_t kLinear = 16;

    std::string_view nameAt(std::size_t i) const {
        const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
        return std::string_view(bytes_).substr(starts_[i], end - starts_[i]);
    }
    // Finds `name` in the table (slots hold a name's index plus one); when absent and `insert`,
    // takes the free slot for `index`. False when the name is there.
    bool place(std::vector<std::uint32_t>& table, std::string_view name, std::uint32_t index, bool insert) const {
        const std::size_t mask = table.size() - 1;
        for (std::size_t slot = std::hash<std::string_view>()(name) & mask;; slot = (slot + 1) & mask) {
            if (table[slot] == 0) {
                if (insert) table[slot] = index + 1;
                return true;
            }
            if (nameAt(table[slot] - 1) == name) return false;
        }
    }
    void rebuild(std::vector<std::uint32_t>& table, std::uint32_t first, std::size_t atLeast) {
        std::size_t size = 64;
        while (size < atLeast) size *= 2;
        table.assign(size, 0);
        for (std::size_t i = first; i < starts_.size(); ++i) place(table, nameAt(i), std::uint32_t(i), true);
    }

    std::string bytes_;
    std::vector<std::uint32_t> starts_;  // where each kept name starts in bytes_
    std::vector<std::uint32_t> firsts_;  // per open object, the index of its first name
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> tables_;  // by depth, for objects of many members
};

// Reads the body as the plain reading does (the same library's reader, so that both take and
// refuse the same texts), keeping nothing but the names of open objects.
class PlainCheck {
public:
    bool repeated = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        names_.open();
        return true;
    }
    bool key(json::string_t& name) {
        if (names_.add(name)) return true;
        repeated = true;
        return false;
    }
    bool end_object() {
        names_.close();
        return true;
    }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    MemberNames names_;
};

// A body the plain reading refuses is refused alike; so is one naming a member twice, which the
// plain reading would take as its last value and a faster one as its first.
void checkAsPlainReading(const std::string& body) {
    PlainCheck check;
    if (json::sax_parse(body.begin(), body.end(), &check)) return;
    if (check.repeated) fail(400, "the body names a member twice");
    fail(400, "the body is not JSON");
}

// Holds the parser and the padded text of one body while it is read.
struct Reading {
    od::parser parser;
    simdjson::padded_string copy;
    od::document document;

    explicit Reading(const std::string& text) {
        // The body's own buffer serves when it has the room the reader may look past its end;
        // only otherwise is it copied.
        simdjson::error_code error;
        if (text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING) {
            error = parser.iterate(text.data(), text.size(), text.capacity()).get(document);
        } else {
            copy = simdjson::padded_string(text);
            error = parser.iterate(copy).get(document);
        }
        if (error) fail(400, "the body is not JSON");
    }
};

// The text of any value, to be read as a tree.
std::string_view rawOf(od::value& value) {
    od::json_type type;
    if (value.type().get(type)) fail(400, "the body is not JSON");
    std::string_view raw;
    simdjson::error_code error = simdjson::SUCCESS;
    if (type == od::json_type::object) {
        od::object object;
        error = value.get_object().get(object);
        if (!error) error = object.raw_json().get(raw);
    } else if (type == od::json_type::array) {
        od::array array;
        error = value.get_array().get(array);
        if (!error) error = array.raw_json().get(raw);
    } else {
        raw = value.raw_json_token();
    }
    if (error) fail(400, "the body is not JSON");
    return raw;
}

json treeOf(od::value& value) {
    json tree = json::parse(rawOf(value), nullptr, false);
    if (tree.is_discarded()) fail(400, "the body is not JSON");
    return tree;
}

unsigned hexDigit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    fail(400, "the body is not JSON");
}

std::uint32_t hex4(const char* p) {
    return (hexDigit(p[0]) << 12) | (hexDigit(p[1]) << 8) | (hexDigit(p[2]) << 4) | hexDigit(p[3]);
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The text of a JSON string whose content starts at `p` (past its opening quote), taken from the
// body itself: the reader's own copy of every string would take as much memory again as the
// body. The reader has checked the document's strings are closed and its bytes are UTF-8.
std::string textAt(const char* p) {
    auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
    const char* start = p;
    while (plain(*p)) ++p;
    std::string out(start, std::size_t(p - start));
    while (*p != '"') {
        if (plain(*p)) {
            out.push_back(*p++);
            continue;
        }
        if (*p != '\\') fail(400, "the body is not JSON");  // a control character, which JSON escapes
        ++p;
        switch (*p++) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = hex4(p);
                p += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail(400, "the body is not JSON");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p[0] != '\\' || p[1] != 'u') fail(400, "the body is not JSON");
                    const std::uint32_t low = hex4(p + 2);
                    if (low < 0xDC00 || low > 0xDFFF) fail(400, "the body is not JSON");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
                appendUtf8(out, cp);
                break;
            }
            default: fail(400, "the body is not JSON");
        }
    }
    return out;
}

std::vector<Cells> readRows(od::array& list) {
    std::vector<Cells> rows;
    // Counted first (a pass over the structure only): grown by doubling, the lists would hold
    // up to half as much again as their cells.
    std::size_t count = 0;
    if (!list.count_elements().get(count)) rows.reserve(count);
    for (auto rowValue : list) {
        od::array row;
        if (rowValue.get_array().get(row)) fail(400, "rows must be a list of texts");
        Cells& cells = rows.emplace_back();
        if (!row.count_elements().get(count)) cells.reserve(count);
        for (auto cellValue : row) {
            od::value cell;
            od::json_type type;
            if (cellValue.get(cell) || cell.type().get(type)) fail(400, "the body is not JSON");
            if (type == od::json_type::string) {
                od::raw_json_string raw;
                if (cell.get_raw_json_string().get(raw)) fail(400, "the body is not JSON");
                cells.push_back(textAt(raw.raw()));
                continue;
            }
            bool isNull = false;
            if (type != od::json_type::null || cell.is_null().get(isNull) || !isNull) fail(400, "rows must be a list of texts");
            cells.emplace_back();
        }
    }
    return rows;
}

RowsObject readRowsObject(od::object& object) {
    RowsObject result;
    for (auto field : object) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value)) fail(400, "the body is not JSON");
        od::json_type type;
        if (key == "rows" && !value.type().get(type) && type == od::json_type::array) {
            od::array list;
            if (value.get_array().get(list)) fail(400, "the body is not JSON");
            result.rows = readRows(list);
            result.rest.erase("rows");
            continue;
        }
        result.rest[std::string(key)] = treeOf(value);
    }
    return result;
}

// Nothing may follow the body's value; the reader tells the end by having no place left.
void expectEnd(od::document& document) {
    const char* at = nullptr;
    if (document.current_location().get(at) != simdjson::OUT_OF_BOUNDS) fail(400, "the body is not JSON");
}

}  // namespace

RowsObject readRowsBody(const std::string& body) {
    checkAsPlainReading(body);
    Reading reading(body);
    od::object object;
    if (reading.document.get_object().get(object)) fail(400, "the body is not a JSON object");
    RowsObject result = readRowsObject(object);
    expectEnd(reading.document);
    return result;
}

std::vector<RowsObject> readBatchBody(const std::string& body) {
    checkAsPlainReading(body);
    Reading reading(body);
    od::object root;
    if (reading.document.get_object().get(root)) fail(400, "the body is not a JSON object");
    std::optional<std::vector<RowsObject>> operations;
    for (auto field : root) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value)) fail(400, "the body is not JSON");
        if (key != "operations") {
            treeOf(value);  // read, so that a malformed member is refused like the rest
            continue;
        }
        od::json_type type;
        if (value.type().get(type)) fail(400, "the body is not JSON");
        if (type == od::json_type::null) continue;
        od::array list;
        if (type != od::json_type::array || value.get_array().get(list)) fail(400, "\"operations\" must be a list");
        operations.emplace();
        for (auto element : list) {
            od::object operation;
            if (element.get_object().get(operation)) fail(400, "an operation must be an object");
            operations->push_back(readRowsObject(operation));
        }
    }
    expectEnd(reading.document);
    if (!operations) fail(400, "\"operations\" is required");
    return std::move(*operations);
}

void releaseBody(const httplib::Request& req) { std::string().swap(const_cast<std::string&>(req.body)); }

}  // namespace gridlark::server
