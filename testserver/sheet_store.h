#pragma once
// Sheets of every spreadsheet: ordered rows of text cells kept in SQLite and mirrored in memory,
// a change log per sheet for delta synchronisation, and the writes a batch is made of.
#include "sqlite_db.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gridlark::server {

using Cells = std::vector<std::string>;

inline const std::string kMetadatasSheet = "_METADATAS";

// Rows held one after the other in one text: each cell its length plus one (seven bits a byte)
// then its bytes, each row ended by a 0. No larger than the JSON text the rows were read from.
class PackedRows {
public:
    void addCell(std::string_view text);
    void endRow();
    void clear();
    std::size_t size() const { return count_; }
    std::size_t bytes() const { return bytes_.size(); }
    // Hands each row to `take`, in order, built only as it is handed.
    void forEach(const std::function<void(Cells&&)>& take) const;
    std::vector<Cells> unpack() const;

private:
    std::string bytes_;
    std::size_t count_ = 0;
};

struct SheetInfo {
    std::int64_t id = 0;
    std::int64_t spreadsheetId = 0;
    std::string name;
    int orderIndex = 0;
    std::int64_t updatedAt = 0;  // microseconds
    std::int64_t version = 0;
    std::int64_t minVersion = 0;  // the oldest version a delta can start from
};

// One cell change of the log, as the client applies it.
struct CellChange {
    std::int64_t row;
    std::int64_t col;
    char type;  // 'I', 'U', 'D'
    std::optional<std::string> oldValue;
    std::optional<std::string> newValue;
};

// Everything one transaction touched; finish() stamps it, abort() forgets the mirrored rows.
struct Batch {
    std::int64_t revision = 0;
    std::set<std::int64_t> touched;
    std::set<std::int64_t> pruned;  // sheets whose log restarts at this batch
    std::map<std::int64_t, std::vector<CellChange>> changes;
    std::set<std::int64_t> spreadsheets;
};

// A sync answer. A delta is written whole at once; a full one holds a copy of the rows and is
// written by text(), which needs no lock: a large sheet's rows take far longer to write out than
// to copy, and other calls need not wait for that.
struct SyncAnswer {
    std::string head;  // a delta's whole text
    bool full = false;
    std::vector<Cells> rows;
    std::string tail;  // what follows the total count of changes
    std::string text() &&;
};

class SheetStore {
public:
    explicit SheetStore(Db& db) : db_(db) {}

    std::vector<SheetInfo> sheetsOf(std::int64_t spreadsheetId);
    std::optional<SheetInfo> sheet(std::int64_t sheetId);
    std::optional<SheetInfo> sheetByName(std::int64_t spreadsheetId, const std::string& name);
    std::vector<Cells> rowsCopy(std::int64_t sheetId);
    std::size_t rowCount(std::int64_t sheetId);

    std::int64_t createSheet(Batch& batch, std::int64_t spreadsheetId, const std::string& name);
    void deleteSheet(Batch& batch, std::int64_t sheetId);
    void appendRows(Batch& batch, std::int64_t sheetId, std::vector<Cells> rows);
    // The same from packed rows, each built as it is stored.
    void appendRows(Batch& batch, std::int64_t sheetId, const PackedRows& rows);
    // Replaces the row whose key cell equals the key cell of `values`; false when there is none.
    bool updateRow(Batch& batch, std::int64_t sheetId, const Cells& values);
    // false when no row has that key.
    bool deleteRow(Batch& batch, std::int64_t sheetId, const std::string& key);
    // Deletes the row of each key in turn, as many deleteRow calls would, with one pass over the
    // sheet for them all; keys without a row are skipped. Returns how many rows went.
    std::size_t deleteRows(Batch& batch, std::int64_t sheetId, const std::vector<std::string>& keys);
    void insertRows(Batch& batch, std::int64_t sheetId, std::vector<std::pair<std::int64_t, Cells>> rows);
    void clearSheet(Batch& batch, std::int64_t sheetId);
    void replaceRows(Batch& batch, std::int64_t sheetId, const std::vector<Cells>& rows);
    void moveColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, bool right);
    void deleteColumn(Batch& batch, std::int64_t sheetId, std::int64_t column);
    void insertColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, const Cells& values);
    // Finds a row by key; nullopt when absent.
    std::optional<Cells> rowByKey(std::int64_t sheetId, const std::string& key);
    int keyColumn(std::int64_t sheetId);

    // Stamps every touched sheet with the batch's revision and a new version and writes the log.
    void finish(Batch& batch);
    // The transaction was rolled back: the mirrors of touched sheets are reloaded on next use.
    void abort(const Batch& batch);
    void forget(std::int64_t sheetId);

    // The sync answer. A delta when `lastKnown` is a version the log still covers, else every
    // non-empty cell.
    SyncAnswer sync(std::int64_t sheetId, std::optional<std::int64_t> lastKnown, const std::optional<std::string>& metadatasCode);
    std::string cellChecksum(std::int64_t sheetId);
    static std::string encodeCells(const Cells& cells);
    static Cells decodeCells(const std::string& text);

    // The change log of a sheet keeps at most this many changes, none older than that age.
    std::size_t changeLogLimit = 100000;
    std::int64_t changeLogMaxAgeMicros = std::int64_t(30) * 24 * 3600 * 1000000;

private:
    // A row's part of the cell checksum that does not depend on where the row stands: the row at
    // position i adds hash(digits of i) * scale + rest, so rows that move are summed again
    // without reading a text.
    struct RowSums {
        std::uint32_t scale = 0;
        std::uint32_t rest = 0;
    };
    struct Row {
        std::int64_t id;
        double ord;  // strictly increasing down the sheet
        Cells cells;
        RowSums sums;
    };
    struct Mirror {
        std::vector<Row> rows;
        // Each key's first row, by its place in the order: it stays right when other rows are
        // removed or inserted.
        std::unordered_map<std::string, double> keyIndex;
        int keyIndexColumn = -1;  // -1: index not built
        bool keysRepeat = false;  // a key of the index is held by more than one row
        // The cell checksum kept up to date through cell writes; summed again after rows move.
        bool checksumValid = false;
        std::uint32_t checksum = 0;
    };
    Mirror& mirror(std::int64_t sheetId);
    // The position of the first row whose cell in `column` holds the key.
    std::optional<std::size_t> findKey(Mirror& m, int column, const std::string& key);
    void touch(Batch& batch, std::int64_t sheetId);
    void logChange(Batch& batch, std::int64_t sheetId, CellChange change);
    // Appends `count` rows, handed one by one by `each`.
    void appendEach(Batch& batch, std::int64_t sheetId, std::size_t count,
                    const std::function<void(const std::function<void(Cells&&)>&)>& each);
    void logInsertedCells(Batch& batch, std::int64_t sheetId, std::size_t position, const Cells& cells);
    void prune(Batch& batch, std::int64_t sheetId);
    // Drops the oldest logged versions of a sheet past the log's limits; `count` is the number of
    // changes logged, the version just written included.
    void trimLog(std::int64_t sheetId, std::int64_t count, std::int64_t now);
    void writeCells(const Row& row);
    // A change of columns made row by row: `edit` changes the cells of the row at a position and
    // tells whether it changed them.
    void editColumns(Batch& batch, std::int64_t sheetId, const std::function<bool(std::size_t, Cells&)>& edit);
    void logDifferences(Batch& batch, std::int64_t sheetId, std::size_t position, const Cells& before, const Cells& after);
    static RowSums sumsOf(const Cells& cells);
    static std::uint32_t rowHash(std::size_t position, const RowSums& sums);
    void dropKeyIndex(Mirror& m);
    std::int64_t insertRow(std::int64_t sheetId, double ord, const Cells& cells);
    void renumber(std::int64_t sheetId, Mirror& m);
    const std::map<std::string, int>& keyColumnsOf(std::int64_t spreadsheetId);

    Db& db_;
    std::unordered_map<std::int64_t, Mirror> mirrors_;
    // Per sheet: how many writes changed it in this process (rolled back ones included).
    std::unordered_map<std::int64_t, std::uint64_t> edits_;
    // Per spreadsheet: the key columns, with the schema sheet's count of writes they were read at.
    std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::map<std::string, int>>> keyColumns_;
};

}  // namespace gridlark::server
