#include "store/files/sheet_rows_json.h"

#include "platform/json.h"
#include "platform/json_strict.h"
#include "store/files/file_update.h"

#include <simdjson.h>

#include <optional>

namespace gridlark {

namespace {

// Reads the grid straight into Qt strings: a large sheet never becomes a JSON tree first.
class GridReader {
public:
    SheetGrid grid;
    std::optional<std::string> parseError;
    std::optional<std::string> typeError;

    bool null() { return wrongType("null"); }
    bool boolean(bool) { return wrongType("boolean"); }
    bool number_integer(Json::number_integer_t) { return wrongType("number"); }
    bool number_unsigned(Json::number_unsigned_t) { return wrongType("number"); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return wrongType("number"); }
    bool binary(Json::binary_t&) { return wrongType("binary"); }
    bool start_object(std::size_t) { return wrongType("object"); }
    bool key(Json::string_t&) { return wrongType("object"); }
    bool end_object() { return wrongType("object"); }

    bool string(Json::string_t& value) {
        if (depth_ != 2) return wrongType("string");
        grid.back() << QString::fromUtf8(value.data(), qsizetype(value.size()));
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 2) return wrongType("array");
        if (depth_ == 1) grid.append(QStringList());
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        parseError = e.what();
        return false;
    }

private:
    bool wrongType(const char* what) {
        typeError = std::string("a sheet file holds ") + what +
                    (depth_ == 0   ? " instead of an array of rows"
                     : depth_ == 1 ? " instead of a row"
                                   : " instead of a cell text");
        return false;
    }
    int depth_ = 0;
};

void appendEscaped(QByteArray& out, const QString& text) {
    static const char* hex = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    // Runs of characters that need no escape are copied whole: a sheet has millions of cells.
    const char* run = utf8.constData();
    const char* const end = run + utf8.size();
    for (const char* p = run; p != end; ++p) {
        const auto u = static_cast<unsigned char>(*p);
        if (u >= 0x20 && u != '"' && u != '\\') continue;
        out.append(run, p - run);
        run = p + 1;
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    out.append(run, end - run);
    out += '"';
}

}  // namespace

namespace {

// The usual sheet file, read at the speed of the fast reader. Anything it does not read as an
// array of arrays of strings is left to the strict reader, which tells what is wrong.
std::optional<SheetGrid> readWellFormedGrid(const QByteArray& text) {
    // The document reader picks the processor's fastest kernel at run time.
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(text.constData(), size_t(text.size())).get(document) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::array rows;
    if (document.get_array().get(rows) != simdjson::SUCCESS) return std::nullopt;
    SheetGrid grid;
    grid.reserve(qsizetype(rows.size()));
    for (simdjson::dom::element rowValue : rows) {
        simdjson::dom::array cells;
        if (rowValue.get_array().get(cells) != simdjson::SUCCESS) return std::nullopt;
        QStringList& row = grid.emplace_back();
        row.reserve(qsizetype(cells.size()));
        for (simdjson::dom::element cellValue : cells) {
            std::string_view cell;
            if (cellValue.get_string().get(cell) != simdjson::SUCCESS) return std::nullopt;
            row.append(QString::fromUtf8(cell.data(), qsizetype(cell.size())));
        }
    }
    return grid;
}

}  // namespace

SheetGrid parseSheetGrid(const QByteArray& text) {
    if (std::optional<SheetGrid> grid = readWellFormedGrid(text)) return std::move(*grid);
    refuseNulByte(std::string_view(text.constData(), size_t(text.size())));
    GridReader reader;
    const bool ok = Json::sax_parse(text.constData(), text.constData() + text.size(), &reader);
    if (reader.parseError) throw JsonParseError(*reader.parseError);
    if (reader.typeError) throw JsonTypeError(*reader.typeError);
    if (!ok) throw JsonParseError("a sheet file does not parse");
    return std::move(reader.grid);
}

SheetGrid parseSheetFile(const QString& fileName, const QByteArray& text) {
    try {
        return parseSheetGrid(text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(fileName.toStdString() + ": " + e.what());
    } catch (const JsonTypeError& e) {
        throw JsonTypeError(fileName.toStdString() + ": " + e.what());
    }
}

QByteArray sheetGridToJson(const SheetGrid& grid) {
    QByteArray out;
    out.reserve(2 + grid.size() * 16);
    out += '[';
    for (qsizetype r = 0; r < grid.size(); ++r) {
        if (r) out += ',';
        out += '[';
        const QStringList& row = grid[r];
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (c) out += ',';
            appendEscaped(out, row[c]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

}  // namespace gridlark
