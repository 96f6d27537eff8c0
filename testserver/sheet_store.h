#pragma once
// Sheets of every spreadsheet: ordered rows of text cells kept in the database (row_storage.h) and
// mirrored in memory, a change log per sheet for delta synchronisation, and the writes a batch is
// made of. What is mirrored is checked against the sheet's version in the database before use, so
// that several processes on one database each answer from the rows as they are.
//
// Threads. Each sheet's copy is held by one thread at a time (SheetHold): a batch holds the sheets
// it reads or writes from its first look at each until it ends, which is after its transaction
// committed or rolled back, so that no other thread ever sees a copy half written, or written and
// not yet committed. A reader that holds a sheet before its own transaction starts reads a copy no
// newer than what that transaction sees. Sheets of different spreadsheets are written at once by
// different threads; two writes of one spreadsheet take turns in the database first (its write
// lock), so one thread at a time holds several sheets of one spreadsheet, and holding them in any
// order waits for no other holder.
#include "row_storage.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gridlark::server {

using Cells = std::vector<std::string>;

inline const std::string kMetadatasSheet = "_METADATAS";

// Bytes grown in place where the allocator can: a large block is moved by the system, not
// copied, so that a text of many megabytes grown by doubling is never held twice over.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { std::free(data_); }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return std::string_view(data_, size_); }
    void reserve(std::size_t bytes) {
        if (bytes > capacity_) resize(bytes);
    }
    void append(const char* bytes, std::size_t count) {
        if (count == 0) return;
        if (capacity_ - size_ < count) resize(std::max(size_ + count, capacity_ * 2 < 64 ? 64 : capacity_ * 2));
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(char byte) { append(&byte, 1); }
    ByteBuffer& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    ByteBuffer& operator+=(char byte) {
        append(&byte, 1);
        return *this;
    }
    // Gives every byte back.
    void clear() { *this = ByteBuffer(); }
    void shrinkToFit() {
        if (size_ < capacity_ && size_ > 0) resize(size_);
    }

private:
    void resize(std::size_t capacity) {
        void* grown = std::realloc(data_, capacity);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What one row costs a sheet's copy in memory beyond its packed cells (SheetStore's record of it).
inline constexpr std::size_t kSheetRowBytes = 32;

// What a body's rows may cost once read, as its reader counts them (each row kSheetRowBytes and its
// packed cells; kept otherwise, as texts of their own, some more): at least this much whatever the
// body, else this many quarters of its length. With the text itself, the database's small cache
// and a batch's log, an accepted row write holds at most some four times its body.
inline constexpr std::size_t kRowsCostFloor = 4u << 20;
inline constexpr std::size_t kRowsCostQuarters = 15;
inline std::size_t rowsCostAllowed(std::size_t bodyBytes) {
    return std::max(kRowsCostFloor, bodyBytes / 4 * kRowsCostQuarters);
}
// The bytes one cell takes packed (PackedRows).
inline std::size_t packedCellBytes(std::size_t length) {
    std::size_t bytes = length + 1;
    for (std::size_t rest = (length + 1) >> 7; rest; rest >>= 7) ++bytes;
    return bytes;
}

// Rows held one after the other in one text: each cell its length plus one (seven bits a byte)
// then its bytes, each row ended by a 0. No larger than the JSON text the rows were read from, and
// the form a sheet's rows take in memory, so that rows read from a body become the sheet's as
// they are.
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
    std::string_view text() const { return bytes_.view(); }
    // Adds one row given packed, its end included.
    void addPacked(std::string_view row) {
        bytes_.append(row);
        ++count_;
    }
    // The text, handed over; the rows are then empty.
    ByteBuffer release();

private:
    ByteBuffer bytes_;
    std::size_t count_ = 0;
};

// The cells of one row in the packed form, read one by one.
class PackedCells {
public:
    explicit PackedCells(const char* at) : p_(at) {}
    // The next cell; false at the row's end.
    bool next(std::string_view& cell) {
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*p_++);
            length |= std::uint64_t(byte & 0x7F) << shift;
            if (byte < 0x80) break;
        }
        if (length == 0) return false;
        cell = std::string_view(p_, std::size_t(length - 1));
        p_ += length - 1;
        return true;
    }
    // Where the reading stands: past the row's end once next() said false.
    const char* position() const { return p_; }

private:
    const char* p_;
};

class SheetStore;
struct SheetSlot;

// One sheet's copy held by this thread until the hold ends (SheetStore::hold); a thread holding it
// already may hold it again.
class SheetHold {
public:
    SheetHold();
    SheetHold(SheetHold&&) noexcept;
    SheetHold& operator=(SheetHold&&) noexcept;
    ~SheetHold();

private:
    friend class SheetStore;
    SheetStore* store_ = nullptr;
    std::int64_t sheetId_ = 0;
    std::shared_ptr<SheetSlot> slot_;
    std::unique_lock<std::recursive_mutex> lock_;  // ends before the slot is let go
};

// Everything one transaction touched; finish() stamps it, abort() forgets the mirrored rows. The
// sheets it looked at stay held until it ends.
struct Batch {
    std::int64_t revision = 0;
    std::set<std::int64_t> touched;
    std::set<std::int64_t> pruned;  // sheets whose log restarts at this batch
    // Per sheet, the changes logged so far, written as they come in the text the log keeps.
    struct Log {
        ByteBuffer text;
        std::size_t count = 0;
    };
    std::map<std::int64_t, Log> changes;
    std::set<std::int64_t> spreadsheets;
    std::set<std::int64_t> removed;  // sheets it deleted
    std::map<std::int64_t, SheetHold> holds;
};

// A sync answer. A delta is written whole at once; a full one holds a copy of the rows and is
// written by text(), which needs no lock: a large sheet's rows take far longer to write out than
// to copy, and other calls need not wait for that.
struct SyncAnswer {
    std::string head;  // a delta's whole text
    bool full = false;
    PackedRows rows;
    std::string tail;  // what follows the total count of changes
    std::string text() &&;
};

class SheetStore {
public:
    explicit SheetStore(std::unique_ptr<RowStorage> storage);
    ~SheetStore();
    RowStorage& storage() { return *storage_; }

    // Holds the sheet's copy (see the head of this file); a read of one sheet that is to match its
    // transaction holds it before the transaction starts.
    SheetHold hold(std::int64_t sheetId);
    // Tells the storage which logs the write just begun, or about to begin, may follow: each of
    // these sheets' copies that nobody holds now, from its version, once a copy was found behind
    // what another process wrote (alone, a process's copies are current and the hint would cost
    // each write a read). A hint only, read without holding the copies: one moved meanwhile
    // catches up as without it.
    void expectWrites(std::span<const std::int64_t> sheetIds);
    // The same for a read of a spreadsheet just begun, for the sheets the storage names (those of
    // a spreadsheet other processes write too): their logs since this process's copies are read
    // with it, and followLogsRead() then brings those copies up to date, so that the write that
    // comes next through this process finds them current. Neither waits for a copy held.
    void expectSpreadsheetRead(std::int64_t spreadsheetId);
    void followLogsRead();

    std::vector<SheetInfo> sheetsOf(std::int64_t spreadsheetId);
    std::optional<SheetInfo> sheet(std::int64_t sheetId);
    std::optional<SheetInfo> sheetByName(std::int64_t spreadsheetId, const std::string& name);
    std::vector<Cells> rowsCopy(std::int64_t sheetId);
    // The rows as one JSON array of arrays of texts, exactly as nlohmann::json gives rowsCopy()
    // (dump() without indent, invalid UTF-8 replaced), written straight from the packed cells: a
    // sheet of 10,000,000 cells as a tree of JSON values took over a gigabyte.
    std::string rowsJson(std::int64_t sheetId);
    std::size_t rowCount(std::int64_t sheetId);

    std::int64_t createSheet(Batch& batch, std::int64_t spreadsheetId, const std::string& name);
    void deleteSheet(Batch& batch, std::int64_t sheetId);
    void appendRows(Batch& batch, std::int64_t sheetId, std::vector<Cells> rows);
    // The same from packed rows, whose text becomes the sheet's own.
    void appendRows(Batch& batch, std::int64_t sheetId, PackedRows&& rows);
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
    // The same from packed rows, whose text becomes the sheet's own.
    void replaceRows(Batch& batch, std::int64_t sheetId, PackedRows&& rows);
    void moveColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, bool right);
    void deleteColumn(Batch& batch, std::int64_t sheetId, std::int64_t column);
    void insertColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, const Cells& values);
    // Finds a row by key; nullopt when absent.
    std::optional<Cells> rowByKey(std::int64_t sheetId, const std::string& key);

    // Stamps every touched sheet with the batch's revision and a new version and writes the log.
    void finish(Batch& batch);
    // The transaction was rolled back: the mirrors of touched sheets are reloaded on next use.
    void abort(Batch& batch);
    void forget(std::int64_t sheetId);

    // The sync answer. A delta when `lastKnown` is a version the log still covers, else every
    // non-empty cell.
    SyncAnswer sync(std::int64_t sheetId, std::optional<std::int64_t> lastKnown,
                    const std::optional<std::string>& metadatasCode);
    std::string cellChecksum(std::int64_t sheetId);
    static std::string encodeCells(const Cells& cells);
    static Cells decodeCells(const std::string& text);

    // The change log of a sheet keeps at most this many changes, none older than that age.
    std::size_t changeLogLimit = 100000;
    std::int64_t changeLogMaxAgeMicros = std::int64_t(30) * 24 * 3600 * 1000000;

private:
    friend struct SheetSlot;
    friend class SheetHold;
    // A row's part of the cell checksum that does not depend on where the row stands: the row at
    // position i adds hash(digits of i) * scale + rest, so rows that move are summed again
    // without reading a text.
    struct RowSums {
        std::uint32_t scale = 0;
        std::uint32_t rest = 0;
    };
    // Each key's first row, found by the row's place in the order. A slot holds the key's hash
    // and that place, never the key: the row holds it already, and is read when a hash matches
    // (a text per row took some seventy bytes a row, more than most rows themselves).
    class KeyIndex {
    public:
        // The key of the row at an order; nullopt when no row is there or it has no such cell.
        using KeyAt = std::function<std::optional<std::string_view>(double ord)>;
        std::size_t size() const { return count_; }
        void clear();
        void reserve(std::size_t count);
        // The order of the key's row, nullopt when absent.
        std::optional<double> find(std::string_view key, const KeyAt& keyAt) const;
        // False (and nothing added) when the key is held already.
        bool add(std::string_view key, double ord, const KeyAt& keyAt);
        // Forgets the key held by the row at `ord`, when that row is the one it holds.
        void remove(std::string_view key, double ord);

    private:
        static std::uint32_t hashOf(std::string_view key);
        std::size_t home(std::uint32_t hash) const { return std::size_t(hash) & (hashes_.size() - 1); }
        void grow(std::size_t places);
        std::vector<std::uint32_t> hashes_;  // 0: a free slot
        std::vector<double> ords_;
        std::size_t count_ = 0;
    };
    struct Row {
        std::int64_t id;
        double ord;  // strictly increasing down the sheet
        RowSums sums;
        std::uint64_t at;  // where its cells are in the mirror's texts (Mirror::cellsAt)
    };
    static_assert(sizeof(Row) <= kSheetRowBytes, "a body's rows are counted at this size");
    // A sheet's rows in memory: each row's cells packed (PackedCells) in one of a few large texts,
    // not a text per cell: a sheet of short cells took some twenty times its size as strings.
    struct Mirror {
        std::vector<Row> rows;
        // The texts the rows' cells are in; a row's `at` is its text's place (high bits) and its
        // offset there. Rows written one by one go to the last; a large append brings its own.
        std::vector<ByteBuffer> texts;
        std::vector<std::uint64_t> liveBytes;  // per text, the bytes of rows that still use it
        std::uint64_t deadBytes = 0;           // left behind by rows rewritten or removed
        // Each key's first row, by its place in the order: it stays right when other rows are
        // removed or inserted.
        KeyIndex keyIndex;
        int keyIndexColumn = -1;  // -1: index not built
        bool keysRepeat = false;  // a key of the index is held by more than one row
        // The cell checksum kept up to date through cell writes; summed again after rows move.
        bool checksumValid = false;
        std::uint32_t checksum = 0;
        // The sheet's version in the database these rows are; changed by this process's batch
        // under way while `pending`. Checked against the database at `checkedAt` (a mark of
        // RowStorage::othersWroteMark).
        std::int64_t version = 0;
        bool pending = false;
        std::uint64_t checkedAt = 0;

        const char* cellsAt(std::uint64_t at) const { return texts[at >> kOffsetBits].data() + (at & kOffsetMask); }
        PackedCells cells(const Row& row) const { return PackedCells(cellsAt(row.at)); }
        // The cell of `column` of the row at an order, as the key index reads its keys.
        KeyIndex::KeyAt keysIn(int column) const;
        Cells unpack(const Row& row) const;
        // The cell of a column; nullopt past the row's end.
        std::optional<std::string_view> cell(const Row& row, std::size_t column) const;
        // Keeps a row's packed cells; returns its `at`.
        std::uint64_t keep(std::string_view packed);
        // A row's cells are no longer used (the row went or was written again).
        void release(const Row& row);
        // Takes a large text of packed rows as it is; returns where it starts.
        std::uint64_t adopt(ByteBuffer&& text);
        // Writes every row's cells again, in order, into one text, once rows left more bytes behind
        // than they use.
        void compactIfWasteful();
    };
    static constexpr int kOffsetBits = 44;
    static constexpr std::uint64_t kOffsetMask = (std::uint64_t(1) << kOffsetBits) - 1;

    // The mirror of a sheet held by this thread, checked against the database's version of it first.
    Mirror& mirror(SheetSlot& slot, std::int64_t sheetId);
    // The sheet's slot, nullptr when none is kept; takes no hold.
    std::shared_ptr<SheetSlot> slotOf(std::int64_t sheetId);
    // The sheet held by the batch (held from now on until the batch ends).
    SheetSlot& held(Batch& batch, std::int64_t sheetId);
    // Forgets a held sheet's copy for good: a new one stands for the sheet from now on.
    void detach(SheetSlot& slot, std::int64_t sheetId);
    // Ends a hold; a slot that holds no copy and that nobody else has goes with it.
    void letGo(SheetHold& hold);
    void countEdit(std::int64_t sheetId);
    Mirror load(std::int64_t sheetId);
    // Brings a copy up to date from the sheet's change log, the versions after its own in order;
    // false when the log does not reach back to it or holds what it cannot follow (the copy is
    // then left half changed: it is loaded again).
    bool catchUp(std::int64_t sheetId, Mirror& m, std::int64_t storedVersion);
    // The mirror of a sheet a batch writes: touched, and no longer checked until it is stamped.
    Mirror& writable(Batch& batch, std::int64_t sheetId);
    // The position of the first row whose cell in `column` holds the key.
    std::optional<std::size_t> findKey(Mirror& m, int column, std::string_view key);
    void touch(Batch& batch, std::int64_t sheetId);
    // Logs one cell change: `type` 'I', 'U' or 'D', each value absent when null.
    void logChange(Batch& batch, std::int64_t sheetId, std::int64_t row, std::int64_t col, char type,
                   const std::optional<std::string_view>& oldValue, const std::optional<std::string_view>& newValue);
    // Appends rows given packed, the sheet's from then on (`text` is taken when it is large).
    void appendPacked(Batch& batch, std::int64_t sheetId, ByteBuffer&& text, std::size_t count);
    void logInsertedCells(Batch& batch, std::int64_t sheetId, std::size_t position, PackedCells cells);
    // Logs an item that sync answers leave out, for the copies of the sheet in other processes.
    void logForCopies(Batch& batch, std::int64_t sheetId, std::int64_t first, std::int64_t second, char type,
                      std::optional<std::int64_t> id = std::nullopt, std::optional<double> ord = std::nullopt);
    void prune(Batch& batch, std::int64_t sheetId);
    // A change of columns made row by row: `edit` changes the cells of the row at a position and
    // tells whether it changed them.
    void editColumns(Batch& batch, std::int64_t sheetId, const std::function<bool(std::size_t, Cells&)>& edit);
    void logDifferences(Batch& batch, std::int64_t sheetId, std::size_t position, const Cells& before,
                        const Cells& after);
    static RowSums sumsOf(PackedCells cells);
    static RowSums sumsOf(const Cells& cells);
    static std::uint32_t rowHash(std::size_t position, const RowSums& sums);
    static std::string packed(const Cells& cells);
    void dropKeyIndex(Mirror& m);
    // Drops the rows marked in `gone` from `first` on, the others kept in order; a dropped row's key
    // leaves the index when `keepIndex` (every key held once), the index goes otherwise. Returns
    // the rows left.
    std::size_t dropMarkedRows(Mirror& m, const std::vector<bool>& gone, std::size_t first, bool keepIndex);
    std::int64_t insertRow(std::int64_t sheetId, double ord, const Cells& cells);
    // The key column of a sheet, read from its spreadsheet's outline, which `batch` holds (if any)
    // until it ends.
    int keyColumn(Batch* batch, std::int64_t sheetId);
    // The key column of each sheet the outline declares; throws when it cannot be read, or when
    // its SHEET levels hold more rows than any spreadsheet's schema would.
    static std::map<std::string, int> sheetOutlineKeyColumns(const Mirror& outline);
    static constexpr std::size_t kOutlineSheetRows = 50000;  // in one SHEET level
    static constexpr std::size_t kOutlineRowsRead = 500000;  // in them all

    std::unique_ptr<RowStorage> storage_;
    // Guards the three maps below (each sheet's copy is its slot's holder's).
    std::mutex slotsLock_;
    std::unordered_map<std::int64_t, std::shared_ptr<SheetSlot>> slots_;
    // Per sheet: how many writes changed it in this process (rolled back ones included), and
    // mirrors loaded again after another process wrote. Counted by the sheet's holder.
    std::unordered_map<std::int64_t, std::uint64_t> edits_;
    // Per spreadsheet: the key columns, with the schema sheet's count of writes they were read at.
    std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::shared_ptr<const std::map<std::string, int>>>>
        keyColumns_;
    // A copy was found behind what another process wrote to its sheet: this process is not alone.
    std::atomic<bool> othersWrote_{false};
};

}  // namespace gridlark::server
