#pragma once
// Request bodies that carry many rows. They are read with the plain reading's own reader (so that
// both take and refuse the same texts, and a member named twice is refused) into packed rows
// that never hold more than the text they came from: a tree of a large body's cells took tens of
// times the memory of its text, for as long as the request was handled.
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gridlark::server {

// How a member that should be a list was found.
enum class ListState : std::uint8_t { Absent, List, NotList, BadItem };

// One operation of a batch. Members the checks read one value of are kept as that value (absent
// and null alike are null; a list or an object of any size reads as false, a value of no check's
// type); members of no use are not kept. Lists are read straight into packed rows.
struct Operation {
    json type, sheetId, spreadsheetId, sheetName, direction, columnIndex;
    ListState rows = ListState::Absent, values = ListState::Absent, insertRows = ListState::Absent,
              deleteRows = ListState::Absent;
    // What lists hold, kept when the body is read to be applied.
    struct Lists {
        PackedRows rows;
        PackedRows values;  // one row
        // INSERT_ROWS: each entry's index, its values the row of the same place; or the refusal of
        // the first entry that is not an inserted row.
        std::vector<std::int64_t> insertAt;
        PackedRows insertValues;
        std::optional<std::string> insertError;
        // DELETE_ROWS: the sheets named, in order, up to the first entry refused, and its refusal;
        // the keys of every entry when they are kept.
        std::vector<std::int64_t> deleteSheets;
        std::optional<std::string> deleteError;
        std::vector<std::pair<std::int64_t, std::string>> deletes;
    };
    std::unique_ptr<Lists> lists;
    Lists& list() {
        if (!lists) lists = std::make_unique<Lists>();
        return *lists;
    }
};

// The largest number of operations one batch may hold (413 past it).
inline constexpr std::size_t kMaxOperations = 200000;

// A rows call's body, {"rows": [[texts]]}: 400 when the plain reading refuses it or its rows
// are not a list of rows of texts (or null, read as the empty text); 413 kTooManyRows as soon as
// its rows would cost more than rowsCostAllowed(its length).
PackedRows readRowsBody(const std::string& body);

// A batch: {"operations": [objects]}. With `keepLists` false only what the checks need is kept
// (the lists' shapes and the sheets of removals), so that a refused batch costs little beyond
// its text. 400 when the plain reading refuses it, "operations" is missing or not a list of
// objects; 413 past kMaxOperations, and 413 kTooManyRows as soon as its rows would cost more
// than rowsCostAllowed(its length) once kept, unless `tooCostly` is given: the text is then read
// whole and *tooCostly tells it, so that the caller's checks answer first.
std::vector<Operation> readBatchBody(const std::string& body, bool keepLists, bool* tooCostly = nullptr);

// The refusal of a body whose rows would cost the service more than rowsCostAllowed(its length).
inline constexpr const char* kTooManyRows = "the body holds too many rows for its size";

// A sheet's rows as an archive holds them, a list of lists of texts, read into packed rows:
// 400 when it is anything else, 413 kTooManyRows as soon as its rows would cost more than
// rowsCostAllowed(its length).
PackedRows readSheetRows(const std::string& text);
// The same from a stream of `bytes` bytes (an archive's entry as it is unpacked): the text is never
// held whole.
PackedRows readSheetRows(std::istream& text, std::size_t bytes);

// A version's sheets as the service stores them, [{"name": text, "rows": [[texts]]}, ...], read
// in one pass straight into each sheet's packed rows: neither a tree of the whole text nor a
// text per cell is ever built, so reading a version holds little more than its text and its
// rows. 500 when the text is anything else (the service wrote it).
std::vector<std::pair<std::string, PackedRows>> readVersionSheets(std::string_view text);

// {"values": [texts]}, the body of a row's update.
Cells readValuesBody(const std::string& body);

// The body of a request whose route reads it itself, once the request has been checked. At most
// its stated length is kept (a compressed body that grows past it is refused 413, its
// connection closed).
std::string takeBody(Call& call);

// Reads away the body of a request answered without it (nothing of it is kept), or, for one the
// library would unpack, closes the connection after the answer instead.
void discardBody(BodySource& source, const httplib::Request& req, httplib::Response& res);

}  // namespace gridlark::server
