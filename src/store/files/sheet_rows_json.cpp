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

namespace {

void appendRow(QByteArray& out, const QStringList& row) {
    out += '[';
    for (qsizetype c = 0; c < row.size(); ++c) {
        if (c) out += ',';
        appendEscaped(out, row[c]);
    }
    out += ']';
}

// The same row, not merely equal texts: rows are shared, never changed, while both grids hold
// them.
bool sharedRow(const QStringList& a, const QStringList& b) {
    return a.constData() == b.constData() && a.size() == b.size();
}

// Whether the starts can be those of the text: one per row, rising, each at a '[' after the
// opening one or a ','.
bool startsFit(const SheetGridText& before) {
    const qsizetype rows = before.grid.size();
    const QByteArray& text = before.text;
    if (qsizetype(before.rowStarts.size()) != rows || text.size() < 2 || text.front() != '[' || text.back() != ']')
        return false;
    qint64 last = 0;
    for (qint64 start : before.rowStarts) {
        if (start <= last || start >= text.size() - 1 || text.at(start) != '[' ||
            (text.at(start - 1) != ',' && start != 1))
            return false;
        last = start;
    }
    return true;
}

}  // namespace

QByteArray sheetGridToJsonOver(const SheetGrid& grid, std::vector<qint64>& rowStarts, const SheetGridText* before) {
    rowStarts.clear();
    rowStarts.reserve(size_t(grid.size()));
    const bool lend = before && startsFit(*before);
    QByteArray out;
    out.reserve(lend ? before->text.size() + 64 : 2 + grid.size() * 16);
    out += '[';
    if (!lend) {
        for (qsizetype r = 0; r < grid.size(); ++r) {
            if (r) out += ',';
            rowStarts.push_back(out.size());
            appendRow(out, grid[r]);
        }
        out += ']';
        return out;
    }
    const SheetGrid& old = before->grid;
    const qsizetype oldRows = old.size();
    const char* oldText = before->text.constData();
    // The end of an old row's text: the ',' before the next row, or the closing ']'.
    auto endOf = [&](qsizetype i) {
        return i + 1 < oldRows ? before->rowStarts[size_t(i + 1)] - 1 : before->text.size() - 1;
    };
    // Old rows copied run by run: [runFrom, runTo) of the old text, for consecutive old rows.
    qint64 runFrom = 0, runTo = 0;
    auto flush = [&]() {
        if (runTo > runFrom) out.append(oldText + runFrom, runTo - runFrom);
        runFrom = runTo = 0;
    };
    qsizetype next = 0;  // the old row the next new row most likely is
    for (qsizetype r = 0; r < grid.size(); ++r) {
        const QStringList& row = grid[r];
        qsizetype match = -1;
        if (next < oldRows && sharedRow(old[next], row)) {
            match = next;
        } else if (next + 1 < oldRows && sharedRow(old[next + 1], row)) {
            match = next + 1;  // the old row before it is gone
        }
        if (match >= 0) {
            const qint64 from = before->rowStarts[size_t(match)];
            const qint64 to = endOf(match);
            // The separator goes with the run: a row's text and the ',' before it are copied
            // together when the old text had them together.
            if (runTo > runFrom && match > 0 && before->rowStarts[size_t(match)] - 1 == runTo) {
                rowStarts.push_back(out.size() + (runTo - runFrom) + 1);
                runTo = to;
            } else {
                flush();
                if (r) out += ',';
                rowStarts.push_back(out.size());
                runFrom = from;
                runTo = to;
            }
            next = match + 1;
            continue;
        }
        flush();
        if (r) out += ',';
        rowStarts.push_back(out.size());
        appendRow(out, row);
        // A row changed in place takes its old row's turn; a row inserted does not.
        if (next < oldRows && r + 1 < grid.size() && next + 1 < oldRows && sharedRow(old[next + 1], grid[r + 1]))
            ++next;
    }
    flush();
    out += ']';
    return out;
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
