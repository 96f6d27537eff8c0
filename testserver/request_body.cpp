#include "request_body.h"

#include <simdjson.h>

namespace gridlark::server {

namespace {

namespace od = simdjson::ondemand;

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
    simdjson::error_code error;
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

std::vector<Cells> readRows(od::array& list) {
    std::vector<Cells> rows;
    for (auto rowValue : list) {
        od::array row;
        if (rowValue.get_array().get(row)) fail(400, "rows must be a list of rows");
        Cells& cells = rows.emplace_back();
        for (auto cellValue : row) {
            od::value cell;
            if (cellValue.get(cell)) fail(400, "the body is not JSON");
            std::string_view text;
            if (!cell.get_string().get(text)) {
                cells.emplace_back(text);
                continue;
            }
            bool isNull = false;
            if (cell.is_null().get(isNull) || !isNull) fail(400, "rows must be a list of texts");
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
    Reading reading(body);
    od::object object;
    if (reading.document.get_object().get(object)) fail(400, "the body is not a JSON object");
    RowsObject result = readRowsObject(object);
    expectEnd(reading.document);
    return result;
}

std::vector<RowsObject> readBatchBody(const std::string& body) {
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

}  // namespace gridlark::server
