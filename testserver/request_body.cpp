#include "request_body.h"

#include "request_limits.h"

#include <httplib.h>

#include <cstdint>
#include <limits>
#include <unordered_map>

namespace gridlark::server {

namespace {

// ---- member names --------------------------------------------------------------------------

// The names of the members of every object open at one moment of a reading, to find one named
// twice. A name is kept while its object is open; an object of many members gets a table of its
// own, so that a large one is not searched name by name.
class BodyMemberNames {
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
            if (!place(table, name, std::uint32_t(starts_.size()))) return false;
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
    // Finds `name` in the table (slots hold a name's index plus one); when absent, takes the
    // free slot for `index`. False when the name is there.
    bool place(std::vector<std::uint32_t>& table, std::string_view name, std::uint32_t index) const {
        const std::size_t mask = table.size() - 1;
        for (std::size_t slot = std::hash<std::string_view>()(name) & mask;; slot = (slot + 1) & mask) {
            if (table[slot] == 0) {
                table[slot] = index + 1;
                return true;
            }
            if (nameAt(table[slot] - 1) == name) return false;
        }
    }
    void rebuild(std::vector<std::uint32_t>& table, std::uint32_t first, std::size_t atLeast) {
        std::size_t size = 64;
        while (size < atLeast) size *= 2;
        table.assign(size, 0);
        for (std::size_t i = first; i < starts_.size(); ++i) place(table, nameAt(i), std::uint32_t(i));
    }

    std::string bytes_;
    std::vector<std::uint32_t> starts_;  // where each kept name starts in bytes_
    std::vector<std::uint32_t> firsts_;  // per open object, the index of its first name
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> tables_;  // by depth, for objects of many members
};

// ---- the reader ----------------------------------------------------------------------------

// Where a value stands: the container it opens, or the one it is read in.
enum class BodyRole : std::uint8_t {
    Skip,
    Root,
    Operations,
    Operation,
    Rows,
    Row,
    Values,
    Inserts,
    Insert,
    InsertValues,
    Deletes,
    Delete
};
// The member a value is read for.
enum class BodyMember : std::uint8_t {
    Other,
    Operations,
    Rows,
    Type,
    SheetId,
    SpreadsheetId,
    SheetName,
    Direction,
    ColumnIndex,
    Values,
    InsertRows,
    DeleteRows,
    RowIndex,
    ExpectedId
};

struct BodyFrame {
    BodyRole role;
    BodyMember member = BodyMember::Other;  // of the value an object reads next
};

BodyMember bodyMemberNamed(BodyRole role, std::string_view name, bool batch) {
    switch (role) {
    case BodyRole::Root:
        if (batch) return name == "operations" ? BodyMember::Operations : BodyMember::Other;
        return name == "rows" ? BodyMember::Rows : BodyMember::Other;
    case BodyRole::Operation:
        if (name == "type") return BodyMember::Type;
        if (name == "sheetId") return BodyMember::SheetId;
        if (name == "spreadsheetId") return BodyMember::SpreadsheetId;
        if (name == "sheetName") return BodyMember::SheetName;
        if (name == "direction") return BodyMember::Direction;
        if (name == "columnIndex") return BodyMember::ColumnIndex;
        if (name == "rows") return BodyMember::Rows;
        if (name == "values") return BodyMember::Values;
        if (name == "insertRows") return BodyMember::InsertRows;
        if (name == "deleteRows") return BodyMember::DeleteRows;
        return BodyMember::Other;
    case BodyRole::Insert:
        if (name == "rowIndex") return BodyMember::RowIndex;
        if (name == "values") return BodyMember::Values;
        return BodyMember::Other;
    case BodyRole::Delete:
        if (name == "sheetId") return BodyMember::SheetId;
        if (name == "expectedId") return BodyMember::ExpectedId;
        return BodyMember::Other;
    default: return BodyMember::Other;
    }
}

// The refusal of an integer member as the checks word it; nullopt when it holds one.
std::optional<std::string> bodyIntRefusal(const json& value, const char* name) {
    if (value.is_null()) return std::string("\"") + name + "\" is required";
    if (!value.is_number_integer()) return std::string("\"") + name + "\" must be an integer";
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::string("\"") + name + "\" is out of range";
    return std::nullopt;
}

std::optional<std::string> bodyTextRefusal(const json& value, const char* name) {
    if (value.is_null()) return std::string("\"") + name + "\" is required";
    if (!value.is_string()) return std::string("\"") + name + "\" must be a text";
    return std::nullopt;
}

// Reads a rows call's body or a batch as the library's reader goes through it, keeping only what
// the call uses. Shapes found wrong are noted and told once the whole text has read as JSON: a
// text the plain reading refuses is refused as not JSON wherever its fault lies.
class BodyReader {
public:
    // `stopWhenTooCostly` false: the whole text is read, and tooCostly tells whether it would cost
    // too much once its rows are kept.
    BodyReader(bool batch, bool keepLists, std::size_t bodyBytes, bool stopWhenTooCostly = true)
        : batch_(batch), keep_(keepLists), stop_(stopWhenTooCostly), allowed_(rowsCostAllowed(bodyBytes)) {}

    bool repeated = false;
    // The rows read so far would cost more than the body may (the reading stopped there when it
    // stops so).
    bool tooCostly = false;
    bool stopsWhenTooCostly() const { return stop_; }
    // The body is an object; how its list member was found.
    bool rootObject = false;
    ListState list = ListState::Absent;
    bool operationNotObject = false;
    bool tooManyOperations = false;
    PackedRows rows;  // a rows call's
    std::vector<Operation> operations;

    bool null() { return scalar(json()); }
    bool boolean(bool) { return scalar(json(false)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(json(false)); }
    bool binary(json::binary_t&) { return scalar(json(false)); }
    bool string(json::string_t& text) {
        // Cells, the most of a body, go straight to their rows; other texts only where kept.
        if (!frames_.empty()) {
            const BodyRole role = frames_.back().role;
            if (role == BodyRole::Row || role == BodyRole::Values || role == BodyRole::InsertValues) {
                cell(role, &text);
                return charge(role == BodyRole::Row ? packedCellBytes(text.size()) : kUnpackedCellBytes + text.size());
            }
            if (role == BodyRole::Delete && frames_.back().member == BodyMember::ExpectedId &&
                !charge(kDeleteBytes + text.size()))
                return false;
        }
        return scalar(json(std::move(text)));
    }
    bool start_object(std::size_t) {
        names_.open();
        frames_.push_back({open(true)});
        return true;
    }
    bool key(json::string_t& name) {
        if (!names_.add(name)) {
            repeated = true;
            return false;
        }
        frames_.back().member = bodyMemberNamed(frames_.back().role, name, batch_);
        return true;
    }
    bool end_object() {
        names_.close();
        const BodyRole role = frames_.back().role;
        frames_.pop_back();
        if (role == BodyRole::Insert) endInsert();
        if (role == BodyRole::Delete) endDelete();
        return true;
    }
    bool start_array(std::size_t) {
        frames_.push_back({open(false)});
        return true;
    }
    bool end_array() {
        const BodyRole role = frames_.back().role;
        frames_.pop_back();
        // A row costs its record in the sheet's copy beyond its cells; rows of updates and
        // insertions are unpacked into texts of their own before they are written.
        if (role == BodyRole::Row && !charge(kSheetRowBytes + 1)) return false;
        if ((role == BodyRole::Values || role == BodyRole::InsertValues) && !charge(kSheetRowBytes + kUnpackedRowBytes))
            return false;
        if (role == BodyRole::Row && rowsKept()) rowsTarget().endRow();
        if (role == BodyRole::Values && keep_ && current().values == ListState::List) current().list().values.endRow();
        if (role == BodyRole::InsertValues && keep_ && !current().list().insertError &&
            insertValues_ == ListState::List)
            current().list().insertValues.endRow();
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // What an unpacked cell and row take as texts (a text's record, a list's), and a kept key.
    static constexpr std::size_t kUnpackedCellBytes = 32;
    static constexpr std::size_t kUnpackedRowBytes = 64;
    static constexpr std::size_t kDeleteBytes = 96;

    // Counts what the rows read cost once kept, as they are read; false past what the body may.
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= allowed_) return true;
        tooCostly = true;
        return !stop_;
    }

    Operation& current() { return operations.back(); }

    ListState& rowsState() { return batch_ ? current().rows : list; }
    bool rowsKept() { return keep_ && rowsState() == ListState::List; }
    PackedRows& rowsTarget() { return batch_ ? current().list().rows : rows; }

    void badRows() {
        rowsState() = ListState::BadItem;
        if (batch_ && current().lists) current().lists->rows.clear();
        if (!batch_) rows.clear();
    }

    void cell(BodyRole role, const std::string* text) {
        static const std::string empty;
        const std::string& value = text ? *text : empty;
        if (role == BodyRole::Row) {
            if (rowsKept()) rowsTarget().addCell(value);
        } else if (role == BodyRole::Values) {
            if (keep_ && current().values == ListState::List) current().list().values.addCell(value);
        } else if (keep_ && !current().list().insertError && insertValues_ == ListState::List) {
            current().list().insertValues.addCell(value);
        }
    }
    // A value found where a cell is to be: neither a text nor null.
    void notCell(BodyRole role) {
        if (role == BodyRole::Row)
            badRows();
        else if (role == BodyRole::Values)
            current().values = ListState::BadItem;
        else
            insertValues_ = ListState::BadItem;
    }

    // A scalar value: where it stands tells what it is for.
    bool scalar(json value) {
        if (frames_.empty()) return true;  // the body itself: not an object
        BodyFrame& frame = frames_.back();
        switch (frame.role) {
        case BodyRole::Root:
            if (frame.member == BodyMember::Operations || frame.member == BodyMember::Rows)
                list = value.is_null() ? ListState::Absent : ListState::NotList;
            break;
        case BodyRole::Operations: operationNotObject = true; break;
        case BodyRole::Operation: member(frame.member, std::move(value)); break;
        case BodyRole::Rows:
            badRows();  // a row that is not a list
            break;
        case BodyRole::Row:
        case BodyRole::Values:
        case BodyRole::InsertValues:
            if (!value.is_null()) {
                notCell(frame.role);
                break;
            }
            cell(frame.role, nullptr);
            return charge(frame.role == BodyRole::Row ? packedCellBytes(0) : kUnpackedCellBytes);
        case BodyRole::Inserts:
            if (!current().list().insertError) current().list().insertError = "an inserted row must be an object";
            break;
        case BodyRole::Insert:
            if (frame.member == BodyMember::RowIndex) insertIndex_ = std::move(value);
            if (frame.member == BodyMember::Values)
                insertValues_ = value.is_null() ? ListState::Absent : ListState::NotList;
            break;
        case BodyRole::Deletes:
            if (!current().list().deleteError) current().list().deleteError = "a deleted row must be an object";
            break;
        case BodyRole::Delete:
            if (frame.member == BodyMember::SheetId) deleteSheet_ = std::move(value);
            if (frame.member == BodyMember::ExpectedId) deleteKey_ = std::move(value);
            break;
        case BodyRole::Skip: break;
        }
        return true;
    }

    // A value of an operation's member that is not a container.
    void member(BodyMember which, json value) {
        Operation& op = current();
        switch (which) {
        case BodyMember::Type: op.type = std::move(value); break;
        case BodyMember::SheetId: op.sheetId = std::move(value); break;
        case BodyMember::SpreadsheetId: op.spreadsheetId = std::move(value); break;
        case BodyMember::SheetName: op.sheetName = std::move(value); break;
        case BodyMember::Direction: op.direction = std::move(value); break;
        case BodyMember::ColumnIndex: op.columnIndex = std::move(value); break;
        case BodyMember::Rows: op.rows = value.is_null() ? ListState::Absent : ListState::NotList; break;
        case BodyMember::Values: op.values = value.is_null() ? ListState::Absent : ListState::NotList; break;
        case BodyMember::InsertRows: op.insertRows = value.is_null() ? ListState::Absent : ListState::NotList; break;
        case BodyMember::DeleteRows: op.deleteRows = value.is_null() ? ListState::Absent : ListState::NotList; break;
        default: break;
        }
    }

    // A container opens: the role it has from where it stands.
    BodyRole open(bool object) {
        if (frames_.empty()) {
            rootObject = object;
            return object ? BodyRole::Root : BodyRole::Skip;
        }
        const BodyFrame& frame = frames_.back();
        switch (frame.role) {
        case BodyRole::Root:
            if (frame.member == BodyMember::Operations) {
                list = object ? ListState::NotList : ListState::List;
                return object ? BodyRole::Skip : BodyRole::Operations;
            }
            if (frame.member == BodyMember::Rows) {
                list = object ? ListState::NotList : ListState::List;
                if (!object) rows.clear();
                return object ? BodyRole::Skip : BodyRole::Rows;
            }
            return BodyRole::Skip;
        case BodyRole::Operations:
            if (!object) {
                operationNotObject = true;
                return BodyRole::Skip;
            }
            if (operations.size() >= kMaxOperations) {
                tooManyOperations = true;
                return BodyRole::Skip;
            }
            operations.emplace_back();
            return BodyRole::Operation;
        case BodyRole::Operation: return openInOperation(frame.member, object);
        case BodyRole::Rows:
            if (object) {
                badRows();
                return BodyRole::Skip;
            }
            return rowsState() == ListState::List ? BodyRole::Row : BodyRole::Skip;
        case BodyRole::Row:
        case BodyRole::Values:
        case BodyRole::InsertValues: notCell(frame.role); return BodyRole::Skip;
        case BodyRole::Inserts:
            if (!object) {
                if (!current().list().insertError) current().list().insertError = "an inserted row must be an object";
                return BodyRole::Skip;
            }
            insertIndex_ = json();
            insertValues_ = ListState::Absent;
            return BodyRole::Insert;
        case BodyRole::Insert:
            if (frame.member == BodyMember::RowIndex) insertIndex_ = json(false);
            if (frame.member == BodyMember::Values) {
                insertValues_ = object ? ListState::NotList : ListState::List;
                if (!object) return BodyRole::InsertValues;
            }
            return BodyRole::Skip;
        case BodyRole::Deletes:
            if (!object) {
                if (!current().list().deleteError) current().list().deleteError = "a deleted row must be an object";
                return BodyRole::Skip;
            }
            deleteSheet_ = json();
            deleteKey_ = json();
            return BodyRole::Delete;
        case BodyRole::Delete:
            if (frame.member == BodyMember::SheetId) deleteSheet_ = json(false);
            if (frame.member == BodyMember::ExpectedId) deleteKey_ = json(false);
            return BodyRole::Skip;
        case BodyRole::Skip: return BodyRole::Skip;
        }
        return BodyRole::Skip;
    }

    BodyRole openInOperation(BodyMember which, bool object) {
        Operation& op = current();
        const ListState state = object ? ListState::NotList : ListState::List;
        switch (which) {
        case BodyMember::Rows:
            op.rows = state;
            if (op.lists) op.lists->rows.clear();
            return object ? BodyRole::Skip : BodyRole::Rows;
        case BodyMember::Values:
            op.values = state;
            if (op.lists) op.lists->values.clear();
            return object ? BodyRole::Skip : BodyRole::Values;
        case BodyMember::InsertRows:
            op.insertRows = state;
            if (!object) op.list();
            return object ? BodyRole::Skip : BodyRole::Inserts;
        case BodyMember::DeleteRows:
            op.deleteRows = state;
            if (!object) op.list();
            return object ? BodyRole::Skip : BodyRole::Deletes;
        case BodyMember::Other: return BodyRole::Skip;
        default:
            // A member read for one value holds a list or an object: of no type its check takes.
            member(which, json(false));
            return BodyRole::Skip;
        }
    }

    // An inserted row ends: the first one refused is the refusal of them all, in the order its
    // check reads it (its index, then its values).
    void endInsert() {
        auto& lists = current().list();
        if (lists.insertError) return;
        if (auto refusal = bodyIntRefusal(insertIndex_, "rowIndex")) {
            lists.insertError = refusal;
        } else if (insertIndex_.get<std::int64_t>() < 0) {
            lists.insertError = "rowIndex must not be negative";
        } else if (insertValues_ == ListState::Absent) {
            lists.insertError = "\"values\" is required";
        } else if (insertValues_ != ListState::List) {
            lists.insertError = "values must be a list of texts";
        } else if (keep_) {
            lists.insertAt.push_back(insertIndex_.get<std::int64_t>());
        }
    }

    // A removed row ends: its sheet is checked before its key.
    void endDelete() {
        auto& lists = current().list();
        if (lists.deleteError) return;
        if (auto refusal = bodyIntRefusal(deleteSheet_, "sheetId")) {
            lists.deleteError = refusal;
            return;
        }
        const auto sheet = deleteSheet_.get<std::int64_t>();
        lists.deleteSheets.push_back(sheet);
        if (auto refusal = bodyTextRefusal(deleteKey_, "expectedId")) {
            lists.deleteError = refusal;
            return;
        }
        if (keep_) lists.deletes.emplace_back(sheet, deleteKey_.get<std::string>());
    }

    const bool batch_;
    const bool keep_;
    const bool stop_;
    const std::size_t allowed_;
    std::size_t cost_ = 0;
    BodyMemberNames names_;
    std::vector<BodyFrame> frames_;
    // The inserted or removed row being read.
    json insertIndex_;
    ListState insertValues_ = ListState::Absent;
    json deleteSheet_, deleteKey_;
};

// The empty lists and objects of a text (outside its strings): an empty row is one. Counted first
// because the library's reader keeps the text of a run of brackets without a value between them
// (it starts again at each text or number): a body of empty rows would cost it twice its size
// before its rows were counted.
std::size_t bodyEmptyContainers(const std::string& body) {
    std::size_t empties = 0;
    bool inText = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            std::size_t next = i + 1;
            while (next < body.size() &&
                   (body[next] == ' ' || body[next] == '\t' || body[next] == '\n' || body[next] == '\r'))
                ++next;
            if (next < body.size() && body[next] == (c == '[' ? ']' : '}')) ++empties;
        }
    }
    return empties;
}

// A text whose empty rows alone would cost more than it may is refused before it is read.
void refuseEmptyRowFloods(const std::string& body) {
    if (bodyEmptyContainers(body) > rowsCostAllowed(body.size()) / (kSheetRowBytes + 1)) fail(413, kTooManyRows);
}

void readBodyText(BodyReader& reader, const std::string& body) {
    refuseEmptyRowFloods(body);
    if (json::sax_parse(body.begin(), body.end(), &reader)) return;
    if (reader.tooCostly && reader.stopsWhenTooCostly()) fail(413, kTooManyRows);
    if (reader.repeated) fail(400, "the body names a member twice");
    fail(400, "the body is not JSON");
}

// A sheet's rows as an archive holds them: a list of lists of texts, and nothing else.
class SheetRowsReader {
public:
    explicit SheetRowsReader(std::size_t textBytes) : allowed_(rowsCostAllowed(textBytes)) {}

    PackedRows rows;
    const char* refusal = nullptr;
    bool tooCostly = false;

    bool null() { return notText(); }
    bool boolean(bool) { return notText(); }
    bool number_integer(json::number_integer_t) { return notText(); }
    bool number_unsigned(json::number_unsigned_t) { return notText(); }
    bool number_float(json::number_float_t, const json::string_t&) { return notText(); }
    bool binary(json::binary_t&) { return notText(); }
    bool string(json::string_t& text) {
        if (depth_ != 2) return notText();
        rows.addCell(text);
        return charge(packedCellBytes(text.size()));
    }
    bool start_object(std::size_t) { return notText(); }
    bool key(json::string_t&) { return notText(); }
    bool end_object() { return notText(); }
    bool start_array(std::size_t) {
        if (depth_ == 2) return notText();
        ++depth_;
        return true;
    }
    bool end_array() {
        if (--depth_ != 1) return true;
        rows.endRow();
        return charge(kSheetRowBytes + 1);
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        if (!refusal) refusal = "a sheet's rows are not a list";
        return false;
    }

private:
    bool notText() {
        refusal = depth_ == 0 ? "a sheet's rows are not a list" : "a sheet's rows are not lists of texts";
        return false;
    }
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= allowed_) return true;
        tooCostly = true;
        return false;
    }

    const std::size_t allowed_;
    std::size_t cost_ = 0;
    int depth_ = 0;
};

}  // namespace

PackedRows readSheetRows(const std::string& text) {
    refuseEmptyRowFloods(text);
    SheetRowsReader reader(text.size());
    if (json::sax_parse(text.begin(), text.end(), &reader) && reader.refusal == nullptr) return std::move(reader.rows);
    if (reader.tooCostly) fail(413, kTooManyRows);
    fail(400, reader.refusal ? reader.refusal : "a sheet's rows are not a list");
}

PackedRows readSheetRows(std::istream& text, std::size_t bytes) {
    // Without the text in hand its empty rows are not counted first: each is charged as it is read,
    // and the reading stops once they cost more than the text may, the brackets the library's
    // reader held meanwhile a fraction of what was read.
    SheetRowsReader reader(bytes);
    if (json::sax_parse(text, &reader) && reader.refusal == nullptr) return std::move(reader.rows);
    if (reader.tooCostly) fail(413, kTooManyRows);
    fail(400, reader.refusal ? reader.refusal : "a sheet's rows are not a list");
}

namespace {

// [{"name": text, "rows": [[texts]]}, ...]: depth 1 is the list of sheets, 2 a sheet, 3 its rows,
// 4 a row.
class VersionSheetsReader {
public:
    std::vector<std::pair<std::string, PackedRows>> sheets;
    bool wrong = false;

    bool null() { return refuse(); }
    bool boolean(bool) { return refuse(); }
    bool number_integer(json::number_integer_t) { return refuse(); }
    bool number_unsigned(json::number_unsigned_t) { return refuse(); }
    bool number_float(json::number_float_t, const json::string_t&) { return refuse(); }
    bool binary(json::binary_t&) { return refuse(); }
    bool string(json::string_t& text) {
        if (depth_ == 4) {
            sheets.back().second.addCell(text);
            return true;
        }
        if (depth_ != 2 || member_ != Member::Name || named_) return refuse();
        sheets.back().first = std::move(text);
        named_ = true;
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ != 1) return refuse();
        ++depth_;
        sheets.emplace_back();
        named_ = rowsRead_ = false;
        return true;
    }
    bool key(json::string_t& name) {
        member_ = name == "name" ? Member::Name : name == "rows" ? Member::Rows : Member::Other;
        return member_ != Member::Other || refuse();
    }
    bool end_object() {
        --depth_;
        return (named_ && rowsRead_) || refuse();
    }
    bool start_array(std::size_t) {
        if (depth_ == 0 || depth_ == 3) {
            ++depth_;
            return true;
        }
        if (depth_ != 2 || member_ != Member::Rows || rowsRead_) return refuse();
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        if (depth_ == 3) sheets.back().second.endRow();
        if (depth_ == 2) rowsRead_ = true;
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return refuse();
    }

private:
    enum class Member { Name, Rows, Other };
    bool refuse() {
        wrong = true;
        return false;
    }
    int depth_ = 0;
    Member member_ = Member::Other;
    bool named_ = false;
    bool rowsRead_ = false;
};

}  // namespace

std::vector<std::pair<std::string, PackedRows>> readVersionSheets(std::string_view text) {
    VersionSheetsReader reader;
    if (json::sax_parse(text.begin(), text.end(), &reader) && !reader.wrong) return std::move(reader.sheets);
    fail(500, "the version's stored sheets are unreadable");
}

PackedRows readRowsBody(const std::string& body) {
    BodyReader reader(false, true, body.size());
    readBodyText(reader, body);
    if (!reader.rootObject) fail(400, "the body is not a JSON object");
    switch (reader.list) {
    case ListState::Absent: fail(400, "\"rows\" is required");
    case ListState::NotList: fail(400, "rows must be a list of rows");
    case ListState::BadItem: fail(400, "rows must be a list of texts");
    case ListState::List: break;
    }
    return std::move(reader.rows);
}

std::vector<Operation> readBatchBody(const std::string& body, bool keepLists, bool* tooCostly) {
    BodyReader reader(true, keepLists, body.size(), tooCostly == nullptr);
    readBodyText(reader, body);
    if (tooCostly) *tooCostly = reader.tooCostly;
    if (!reader.rootObject) fail(400, "the body is not a JSON object");
    if (reader.list == ListState::Absent) fail(400, "\"operations\" is required");
    if (reader.list != ListState::List) fail(400, "\"operations\" must be a list");
    if (reader.operationNotObject) fail(400, "an operation must be an object");
    if (reader.tooManyOperations) fail(413, "too many operations");
    return std::move(reader.operations);
}

Cells readValuesBody(const std::string& body) {
    // A small body: read plainly, with every member named once.
    BodyReader check(false, false, body.size());
    readBodyText(check, body);
    const json value = json::parse(body);
    if (!value.is_object()) fail(400, "the body is not a JSON object");
    const auto it = value.find("values");
    if (it == value.end() || it->is_null()) fail(400, "\"values\" is required");
    if (!it->is_array()) fail(400, "values must be a list of texts");
    Cells cells;
    cells.reserve(it->size());
    for (const auto& cell : *it) {
        if (cell.is_string())
            cells.push_back(cell.get<std::string>());
        else if (cell.is_null())
            cells.emplace_back();
        else
            fail(400, "values must be a list of texts");
    }
    return cells;
}

std::string takeBody(Call& call) {
    std::string body;
    if (!call.source || call.source->taken) return body;
    call.source->taken = true;
    if (call.req.is_multipart_form_data()) {
        // The library reads such a body only as parts, and ours are JSON.
        closeConnectionAfterAnswer(call.res);
        fail(400, "the body is not JSON");
    }
    const std::string length = call.req.get_header_value("Content-Length");
    const std::size_t limit = length.empty() ? 0 : std::size_t(std::stoull(length));
    body.reserve(limit);
    bool tooLarge = false;
    const bool whole = (*call.source->reader)([&](const char* data, std::size_t size) {
        if (size > limit - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (tooLarge || !whole) {
        // The rest of the body is still on its way: the connection cannot carry another request.
        closeConnectionAfterAnswer(call.res);
        if (tooLarge) fail(413, "the body is too large");
        fail(400, "the body did not arrive whole");
    }
    return body;
}

void discardBody(BodySource& source, const httplib::Request& req, httplib::Response& res) {
    source.taken = true;
    // A small body is most likely on its way already, and its connection can serve again once it
    // is read away; a large one is not waited for: the answer goes at once and the connection
    // closes (what comes meanwhile is read away unkept), as does one the library would unpack.
    constexpr std::size_t kReadAwayAtMost = 8u << 20;
    const std::string length = req.get_header_value("Content-Length");
    const bool large = !length.empty() && std::stoull(length) > kReadAwayAtMost;
    if (large || req.has_header("Content-Encoding") || req.is_multipart_form_data()) {
        closeConnectionAfterAnswer(res);
        return;
    }
    // The answer is already made; a body cut short does not change it.
    const int status = res.status;
    const bool whole = (*source.reader)([](const char*, std::size_t) { return true; });
    res.status = status;
    if (!whole) closeConnectionAfterAnswer(res);
}

}  // namespace gridlark::server
