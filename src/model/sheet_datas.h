#pragma once
// The loaded rows of one sheet with their key indexes. The store builds one per loaded sheet,
// replaces it whole when the sheet reloads and edits it on a write only while no reader holds
// it (else it edits a copy): readers keep the instance they were given, unchanged.
#include "model/eval_value.h"
#include "platform/memory.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/key_index.h"
#include "model/reference_index.h"
#include "model/custom_file_state.h"
#include "model/ui_value.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUtf8StringView>
#include <QVarLengthArray>
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace gridlark {

class TextPool;

// Cells as a map: column code -> cell, in column order. Kept in a vector rather than the default
// deque: a row holds few cells, and a deque allocates a large block for each.
using SheetCells =
    tsl::ordered_map<QString, UIValue, QStringHasher, std::equal_to<QString>,
                     std::allocator<std::pair<QString, UIValue>>, std::vector<std::pair<QString, UIValue>>>;

// The cell texts of a loaded sheet's rows, held compactly: one buffer in which each row's cells
// follow one another, each as its length and its UTF-8 bytes, and where each row starts. Every
// row has every column. A cell's value object is made when a caller asks for it, from one value
// per column that carries the column's kind and format.
class CompactCells {
public:
    // `prototypes` holds one empty value per column, made for that column.
    CompactCells(QStringList codes, std::vector<UIValue> prototypes);

    int columnCount() const { return int(codes_.size()); }
    const QStringList& codes() const { return codes_; }
    // The position of a column, -1 when there is none of that code.
    int position(const QString& code) const { return positions_.value(code, -1); }
    // The position when `hint` is the column's position, else a lookup.
    int position(const QString& code, std::ptrdiff_t hint) const {
        if (hint >= 0 && hint < codes_.size()) {
            const QString& known = codes_.at(hint);
            if (known.size() == code.size() && (known.constData() == code.constData() || known == code))
                return int(hint);
        }
        return position(code);
    }

    // A new row with every cell empty; returns its number.
    int appendRow();
    // A new row holding the texts in column order (missing ones empty, extra ones ignored);
    // returns its number.
    int appendRow(const QStringList& texts);
    // Appends the rows of a sheet file's text (an array of rows, each an array of cell texts in
    // column order) as the grid it parses to would be read: cells past the last column are
    // ignored, missing ones are empty, and a row whose cell at `keyPosition` (-1: none) is
    // missing or empty is left out. False, with nothing appended, when the text is anything
    // else.
    bool appendJsonRows(const QByteArray& text, int keyPosition);
    // Reads a text's next bytes into `into` (at most `room`): how many, 0 at its end, -1 when it
    // cannot be read.
    using TextSource = std::function<qint64(char* into, qint64 room)>;
    static constexpr qsizetype kJsonPieceBytes = qsizetype(1) << 20;
    // The same for a text read from `source` a piece at a time and never held whole: a row that a
    // piece ends in is read again with the next piece. `expectedSize` (the file's size) sizes
    // the room kept for the cells. False as well when the source cannot be read.
    bool appendJsonRows(const TextSource& source, qint64 expectedSize, int keyPosition,
                        qsizetype pieceBytes = kJsonPieceBytes);
    int rowCount() const { return int(starts_.size()); }
    // Has the next appendJsonRows calls hash the cells of these columns (KeyIndex::hashOf of their
    // text) as each piece's rows are read, while their bytes are still at hand: the key index
    // built next reads each row's hash in turn instead of its cells, which lie all over the
    // sheet's memory. At most kMaxHashedColumns columns; the others are not hashed.
    void hashWhileReading(const std::vector<int>& columns);
    static constexpr size_t kMaxHashedColumns = 16;
    // The hashes of a column's cells by row, as made while reading; null when that column's were
    // not made for every row, or when the cells were added to or changed since in any other way.
    const quint32* readHashes(int column) const;
    // Lets the hashes go once the indexes are built.
    void dropReadHashes() { readHashes_.held.reset(); }
    // A hint: the memory of a row's cells is asked for ahead of its reading.
    void prefetchRow(int row) const { prefetchMemory(bytes_.data() + starts_[size_t(row)]); }
    // The step before it: the memory that tells where the row's cells are.
    void prefetchRowStart(int row) const { prefetchMemory(&starts_[size_t(row)]); }
    void setText(int row, int column, QStringView text);
    QUtf8StringView utf8(int row, int column) const {
        const char* at = bytes_.data() + starts_[size_t(row)];
        for (int c = 0; c < column; ++c) {
            const size_t size = readLength(at);
            at += size;
        }
        const size_t size = readLength(at);
        return QUtf8StringView(at, qsizetype(size));
    }
    // The texts of every cell of a row, in column order, into `cells` (room for columnCount()):
    // one pass over the row, where utf8() reads past every cell before the one asked for.
    void utf8Row(int row, QUtf8StringView* cells) const {
        const char* at = bytes_.data() + starts_[size_t(row)];
        for (int c = 0, n = columnCount(); c < n; ++c) {
            const size_t size = readLength(at);
            cells[c] = QUtf8StringView(at, qsizetype(size));
            at += size;
        }
    }
    QString text(int row, int column) const { return QString::fromUtf8(utf8(row, column)); }
    UIValue value(int row, int column) const;
    // The empty value made for a column, which carries its kind and format.
    const UIValue& prototype(int column) const { return prototypes_[size_t(column)]; }
    SheetCells cells(int row) const;
    // The texts of a row's cells in column order.
    QStringList texts(int row) const;
    // Frees the room kept for further rows and texts.
    void squeeze();
    // The bytes held for the texts and the row starts, room kept included.
    size_t heldBytes() const { return bytes_.capacity() + starts_.capacity() * sizeof(quint64); }

private:
    // A growable buffer of plain values that gives back what it does not use without copying
    // what it keeps, and whose room, reserved and not yet written, costs no memory.
    template <typename T>
    class Buffer {
    public:
        Buffer() = default;
        Buffer(const Buffer& other);
        Buffer& operator=(const Buffer& other);
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer();
        const T* data() const { return data_; }
        T* data() { return data_; }
        size_t size() const { return size_; }
        size_t capacity() const { return capacity_; }
        const T& operator[](size_t at) const { return data_[at]; }
        T& operator[](size_t at) { return data_[at]; }
        void reserve(size_t capacity);
        // Room for `extra` more values; returns where they go. resize() then keeps them.
        T* grow(size_t extra) {
            if (size_ + extra > capacity_) reserve(std::max(size_ + extra, capacity_ + capacity_ / 2 + 64));
            return data_ + size_;
        }
        void resize(size_t size) { size_ = size; }
        void push_back(T value) {
            *grow(1) = value;
            ++size_;
        }
        void append(const T* values, size_t size);
        void squeeze();

    private:
        T* data_ = nullptr;
        size_t size_ = 0;
        size_t capacity_ = 0;
    };
    using Bytes = Buffer<char>;

    // A length is written 7 bits a byte, the lowest first, the high bit set on all but the last.
    static size_t readLength(const char*& at) {
        size_t size = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at++);
            size |= size_t(byte & 0x7F) << shift;
            if (byte < 0x80) return size;
        }
    }
    static char* writeLength(char* at, size_t size) {
        while (size >= 0x80) {
            *at++ = char(0x80 | (size & 0x7F));
            size >>= 7;
        }
        *at++ = char(size);
        return at;
    }
    static constexpr size_t kMaxLengthBytes = 10;
    // The size of a row's cells in the buffer.
    size_t rowSize(int row) const;
    // Writes the buffer again with the rows in use only, once edits left most of it unused.
    void compactIfWasteful();
    // Where a sheet file's text read in pieces stands between two pieces.
    enum class JsonPlace { beforeArray, beforeFirstRow, afterRow, beforeRow, afterArray };
    // Room for the rows of a sheet file's text of `size` bytes.
    void reserveForJson(qint64 size);
    // Appends the whole rows of [at, end), a part of a sheet file's text that follows what
    // earlier calls with the same `place` read, and returns how many bytes it read: a row that
    // `end` cuts is left for the next call. With `last` the text must end at `end`. -1 for a
    // text that is not a sheet file's (the rows it appended are then still there). The
    // kJsonPadding bytes after `end` must be readable: strings are scanned 16 bytes at a time.
    qsizetype appendJsonPiece(const char* at, const char* end, int keyPosition, JsonPlace& place, bool last);
    static constexpr size_t kJsonPadding = 16;
    // Appends the row at `at` (its opening bracket) and moves `at` past it; false, with nothing
    // appended, when [at, end) does not start with a whole row.
    bool appendJsonRow(const char*& at, const char* end, int keyPosition);

    // The hashes made while reading (hashWhileReading): one buffer a hashed column, a hash a row.
    struct ReadHashes {
        std::vector<int> slotOf;  // by column: the place of its buffer, -1 when not hashed
        std::vector<Buffer<quint32>> byColumn;
        int lastColumn = -1;
    };
    // Hashes the hashed cells of the rows read since the last call.
    void hashReadRows();
    // Held only by the cells they were made for: a copy of the cells starts without.
    struct ReadHashesHolder {
        std::unique_ptr<ReadHashes> held;
        ReadHashesHolder() = default;
        ReadHashesHolder(const ReadHashesHolder&) {}
        ReadHashesHolder& operator=(const ReadHashesHolder&) {
            held.reset();
            return *this;
        }
        ReadHashesHolder(ReadHashesHolder&&) noexcept = default;
        ReadHashesHolder& operator=(ReadHashesHolder&&) noexcept = default;
    };

    QStringList codes_;
    QHash<QString, int> positions_;
    std::vector<UIValue> prototypes_;
    ReadHashesHolder readHashes_;
    // Where each row's cells start in `bytes_`.
    Buffer<quint64> starts_;
    Bytes bytes_;
    // Bytes no row uses any more, left by edits.
    size_t unused_ = 0;
};

// The computed cells of the lines of a list that read a sheet's compact cells, held in one block
// for many lines rather than in small allocations of each line's own: a list of a million lines
// would otherwise take hundreds of megabytes of fresh memory from the system a few bytes at a
// time, and on some machines each first write to a page costs more than the work itself. Every
// line of a block has the same computed columns, in the same order (none: the block only keeps
// the compact cells alive). A walk over a list's rows makes one for the lines it writes on one
// thread, fills each line's slot, and hands the slots to the lines, which share the block: the
// last one lets go of it. A line changed afterwards copies its computed cells out first. A few
// lines copied from a long list keep the whole block: never more than the list itself held.
// A cell keeps its raw text only: its kind and format are its column's (the column's shape),
// held once for the block, which also spares each cell a count on the format shared by every
// thread of the walk. The rare cell of another kind or format is kept whole, apart.
class ListComputedCells {
public:
    struct Release {
        void operator()(ListComputedCells* cells) const { cells->release(); }
    };
    // The maker's hold on a block.
    using Held = std::unique_ptr<ListComputedCells, Release>;
    // Room for `lines` lines of the computed columns `codes`, held by the caller; `shapes` gives
    // each column's value without text (its kind and format; plain for a column not given).
    static Held make(std::shared_ptr<const CompactCells> cells, QStringList codes, qsizetype lines,
                     std::vector<UIValue> shapes = {});
    ListComputedCells(const ListComputedCells&) = delete;
    ListComputedCells& operator=(const ListComputedCells&) = delete;

    const QStringList& codes() const { return codes_; }
    // The position of a computed column, -1 when the block has none of that code.
    int position(const QString& code) const {
        for (qsizetype c = 0; c < codes_.size(); ++c)
            if (codes_[c] == code) return int(c);
        return -1;
    }
    // The slot of a new line, every cell of it empty; at most the room the block was made with.
    int addLine();
    // Sets a cell of a line, on the thread that fills the block.
    void set(int slot, int column, UIValue value);
    // The same for a value of the column's shape with that raw text.
    void setRaw(int slot, int column, QString raw) {
        // Cells are set in order: one past the last kept apart is not among them.
        if (!others_.empty() && others_.back().first >= at(slot, column)) {
            set(slot, column, shapes_[size_t(column)].withRawValue(std::move(raw)));
            return;
        }
        raws_[at(slot, column)] = std::move(raw);
    }
    const QString& raw(int slot, int column) const { return raws_[at(slot, column)]; }
    // A value of the cell's kind and format, whose own raw text is not the cell's (read raw()).
    const UIValue& shape(int slot, int column) const {
        if (!others_.empty()) {
            if (const UIValue* other = otherAt(at(slot, column))) return *other;
        }
        return shapes_[size_t(column)];
    }
    // The cell as a value.
    UIValue value(int slot, int column) const { return shape(slot, column).withRawValue(raw(slot, column)); }
    void hold() { users_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    friend class SheetRow;
    ListComputedCells(std::shared_ptr<const CompactCells> cells, QStringList codes, qsizetype lines,
                      std::vector<UIValue> shapes);
    ~ListComputedCells();
    size_t at(int slot, int column) const { return size_t(slot) * size_t(codes_.size()) + size_t(column); }
    const UIValue* otherAt(size_t cell) const;

    std::shared_ptr<const CompactCells> owner_;
    QStringList codes_;
    std::vector<UIValue> shapes_;  // by column
    QString* raws_ = nullptr;      // by line, then column
    size_t bytes_ = 0;
    // The cells whose kind or format is not their column's, by cell, in order.
    std::vector<std::pair<size_t, UIValue>> others_;
    int room_ = 0;
    int used_ = 0;
    std::atomic<int> users_ = 1;
};

// A cell a row holds as a value (see SheetRow::heldCell): its raw text, and a value of its kind
// and format whose own raw text may be another's (a list's computed cells share one per column):
// what the cell shows is that value's with the raw text `raw`.
struct HeldCell {
    const UIValue* shape = nullptr;
    const QString* raw = nullptr;

    explicit operator bool() const { return shape != nullptr; }
    UIValue value() const { return shape->withRawValue(*raw); }
};

// One row: column code -> cell, in column order, with the interface of an ordered map. A row of a
// loaded sheet reads its cells in place from the sheet's compact cells; its cell map is made the
// first time a caller reads it as a map, and kept. Reading one cell's text (text()) makes nothing.
// A row of a list may also hold the compact cells alive and carry computed cells after the
// stored ones (addCell); a copy of such a row shares both (the computed cells are copied before
// one of the rows changes them), so that a list's lines copy in a blink. A copy of any other row,
// or a row changed through a non-const member, holds its own cells. Readers on several threads
// may read one row at once.
class SheetRow {
public:
    using Map = SheetCells;
    using key_type = QString;
    using mapped_type = UIValue;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    SheetRow() = default;
    SheetRow(std::initializer_list<value_type> cells) : map_(cells.size() ? new Map(cells) : nullptr) {}
    template <typename It>
    SheetRow(It first, It last) : map_(new Map(first, last)) {}
    SheetRow(const CompactCells* cells, int row) : source_(reinterpret_cast<quintptr>(cells)), row_(row) {}
    // A row that reads the given compact cells in place and keeps them alive.
    SheetRow(std::shared_ptr<const CompactCells> cells, int row)
        : source_(reinterpret_cast<quintptr>(new Extra{std::move(cells), {}}) | kExtraTag), row_(row) {}
    // A row of a list that reads the compact cells of `block` in place, its computed cells in the
    // block's slot `slot`; it shares the block.
    SheetRow(ListComputedCells* block, int row, int slot)
        : source_(reinterpret_cast<quintptr>(block) | kBlockTag), row_(row), slot_(slot) {
        block->hold();
    }
    SheetRow(const SheetRow& other)
        : source_(other.sharedSource()),
          map_(source_ ? nullptr : other.ownedCopy()),
          row_(other.row_),
          slot_(other.slot_) {}
    SheetRow(SheetRow&& other) noexcept
        : source_(std::exchange(other.source_, 0)),
          map_(other.map_.exchange(nullptr)),
          row_(other.row_),
          slot_(other.slot_) {}
    SheetRow& operator=(const SheetRow& other) {
        if (this != &other) {
            const quintptr shared = other.sharedSource();
            Map* copy = shared ? nullptr : other.ownedCopy();
            delete map_.exchange(copy);
            dropSource();
            source_ = shared;
            row_ = other.row_;
            slot_ = other.slot_;
        }
        return *this;
    }
    SheetRow& operator=(SheetRow&& other) noexcept {
        if (this != &other) {
            delete map_.exchange(other.map_.exchange(nullptr));
            dropSource();
            source_ = std::exchange(other.source_, 0);
            row_ = other.row_;
            slot_ = other.slot_;
        }
        return *this;
    }
    ~SheetRow() {
        delete map_.load(std::memory_order_relaxed);
        dropSource();
    }

    // Whether the row reads its cells from a sheet's compact cells, and where.
    const CompactCells* compactCells() const {
        if (source_ & kExtraTag) return extra()->owner.get();
        if (source_ & kBlockTag) return block()->owner_.get();
        return reinterpret_cast<const CompactCells*>(source_);
    }
    int compactRow() const { return row_; }
    // The raw text of a cell, none when the row has no such cell; `position` (-1 when unknown)
    // is tried first as the column's place in the row.
    std::optional<QString> text(const QString& code, std::ptrdiff_t position = -1) const;
    std::optional<QString> text(const QString& code, size_t hash, std::ptrdiff_t position) const;
    // The value of a cell, made on the spot for a compact row; none when the row has no such cell.
    std::optional<UIValue> value(const QString& code) const;
    // The cell texts in the row's column order.
    QStringList texts() const;
    // The column codes in the row's order.
    QStringList codes() const;
    // Forgets the cell map made for reading after the compact cells changed.
    void forgetCells() { delete map_.exchange(nullptr); }
    // Adds a cell after the others (a computed value); a row that reads compact cells keeps
    // reading them. A code the row has already gets the value.
    void addCell(const QString& code, UIValue value);
    // A cell the row holds as a value (its own cells, or the cells added to a row that reads
    // compact cells); none for a compact cell, read with compactCells() instead, and for a
    // missing one.
    HeldCell heldCell(const QString& code) const;

    size_type size() const {
        const CompactCells* cells = compactCells();
        return cells ? size_type(cells->columnCount()) + addedCount() : map_.load() ? map_.load()->size() : 0;
    }
    bool empty() const { return size() == 0; }
    bool contains(const QString& code) const {
        const CompactCells* cells = compactCells();
        return cells ? cells->position(code) >= 0 || bool(addedCell(code)) : map_.load() && map_.load()->contains(code);
    }
    size_type count(const QString& code) const { return contains(code) ? 1 : 0; }
    const_iterator find(const QString& code) const { return view().find(code); }
    const_iterator find(const QString& code, size_t hash) const { return view().find(code, hash); }
    const UIValue& at(const QString& code) const { return view().at(code); }
    const_iterator begin() const { return view().begin(); }
    const_iterator end() const { return view().end(); }
    const_iterator cbegin() const { return view().cbegin(); }
    const_iterator cend() const { return view().cend(); }
    const_iterator nth(size_type i) const { return view().nth(i); }
    const value_type& front() const { return view().front(); }
    const value_type& back() const { return view().back(); }
    // The cells as a map.
    const Map& cellsMap() const { return view(); }

    iterator find(const QString& code) { return own().find(code); }
    iterator find(const QString& code, size_t hash) { return own().find(code, hash); }
    UIValue& at(const QString& code) { return own().at(code); }
    UIValue& operator[](const QString& code) { return own()[code]; }
    iterator begin() { return own().begin(); }
    iterator end() { return own().end(); }
    iterator nth(size_type i) { return own().nth(i); }
    std::pair<iterator, bool> insert(const value_type& cell) { return own().insert(cell); }
    std::pair<iterator, bool> insert(value_type&& cell) { return own().insert(std::move(cell)); }
    template <typename It>
    void insert(It first, It last) {
        own().insert(first, last);
    }
    template <typename... Args>
    auto insert_or_assign(Args&&... args) {
        return own().insert_or_assign(std::forward<Args>(args)...);
    }
    template <typename... Args>
    auto emplace(Args&&... args) {
        return own().emplace(std::forward<Args>(args)...);
    }
    template <typename... Args>
    auto try_emplace(Args&&... args) {
        return own().try_emplace(std::forward<Args>(args)...);
    }
    template <typename... Args>
    auto erase(Args&&... args) {
        return own().erase(std::forward<Args>(args)...);
    }
    void reserve(size_type n) { own().reserve(n); }
    void clear() {
        delete map_.exchange(nullptr);
        dropSource();
    }
    void swap(SheetRow& other) noexcept {
        if (this == &other) return;
        std::swap(source_, other.source_);
        std::swap(row_, other.row_);
        std::swap(slot_, other.slot_);
        Map* mine = map_.exchange(nullptr);
        map_.store(other.map_.exchange(mine));
    }
    friend void swap(SheetRow& a, SheetRow& b) noexcept { a.swap(b); }

private:
    // What a row of a list that reads compact cells adds: the handle that keeps the cells alive
    // and the computed cells that follow the stored ones.
    struct Extra {
        std::shared_ptr<const CompactCells> owner;
        std::vector<value_type> cells;
        // The rows that share it: it goes with the last one.
        std::atomic<int> users = 1;
    };

    const Map& view() const;
    Map& own();
    Map* ownedCopy() const;
    // Every cell of a row that reads compact cells, as a map.
    Map compactMap() const;
    // The computed cell of that code added to a row that reads compact cells; none when none.
    HeldCell addedCell(const QString& code) const;
    // How many cells were added to a row that reads compact cells.
    size_type addedCount() const {
        if (const Extra* own = extra()) return own->cells.size();
        if (const ListComputedCells* shared = block()) return size_type(shared->codes_.size());
        return 0;
    }
    // Calls use(code, cell) for each cell added to a row that reads compact cells, in order.
    template <typename Use>
    void forEachAdded(Use use) const {
        if (const Extra* own = extra()) {
            for (const value_type& cell : own->cells) use(cell.first, HeldCell{&cell.second, &cell.second.rawValue()});
        } else if (const ListComputedCells* shared = block()) {
            for (int c = 0; c < shared->codes_.size(); ++c)
                use(shared->codes_[c], HeldCell{&shared->shape(slot_, c), &shared->raw(slot_, c)});
        }
    }

    // The tags of `source_`.
    static constexpr quintptr kExtraTag = 1;
    static constexpr quintptr kBlockTag = 2;
    static constexpr quintptr kTags = kExtraTag | kBlockTag;
    // Only for a row of a list that reads compact cells with cells of its own; null for the others.
    Extra* extra() const { return source_ & kExtraTag ? reinterpret_cast<Extra*>(source_ & ~kTags) : nullptr; }
    // Only for a row of a list whose computed cells are in a block; null for the others.
    ListComputedCells* block() const {
        return source_ & kBlockTag ? reinterpret_cast<ListComputedCells*>(source_ & ~kTags) : nullptr;
    }
    // The source a copy shares: the Extra or the block of a row of a list that keeps compact
    // cells alive, one more user counted; 0 for any other row, whose copy holds its own cells.
    quintptr sharedSource() const {
        if (Extra* shared = extra()) {
            shared->users.fetch_add(1, std::memory_order_relaxed);
            return source_;
        }
        if (ListComputedCells* shared = block()) {
            shared->hold();
            return source_;
        }
        return 0;
    }
    static void release(Extra* extra) {
        if (extra && extra->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete extra;
    }
    // The Extra this row alone uses, copied first when it is shared.
    Extra* ownExtra();
    void dropSource() {
        release(extra());
        if (ListComputedCells* shared = block()) shared->release();
        source_ = 0;
    }

    // What the row reads its cells from, in one word as a sheet holds many rows: the compact
    // cells (a `const CompactCells*`); for a row of a list that keeps them alive, its Extra
    // tagged kExtraTag or its block tagged kBlockTag; 0 for a row that holds its own cells.
    quintptr source_ = 0;
    // The row's own cells, or the map made from its compact cells when first read; null when
    // neither is there.
    mutable std::atomic<Map*> map_ = nullptr;
    int row_ = 0;
    // The row's slot in its block (a row of a list whose computed cells are in a block).
    int slot_ = 0;
};

// A column code held once for every row and line that carries a value of that column: they
// keep its address, which also makes comparing their codes a comparison of addresses. Codes are
// kept for the process's life (a few hundred column codes at most).
const QString* sharedColumnCode(const QString& code);

// Entries by column code, in the order added, each an `Entry` whose first member is a shared
// code (`const QString* sharedCode`). A row or a line seldom holds more than `kInPlace`: those
// are kept in place, so that a list of a million lines asks for no block of memory a line; with
// more, they all go to a block of their own, whose address (tagged) takes the first in-place
// code's. In place, the entries fill the first places; the others have no code.
template <typename Entry, size_t kInPlace>
class CodedEntries {
public:
    using value_type = Entry;
    using iterator = Entry*;
    using const_iterator = const Entry*;

    CodedEntries() = default;
    CodedEntries(const CodedEntries& other) { *this = other; }
    CodedEntries(CodedEntries&& other) noexcept { swap(other); }
    CodedEntries& operator=(const CodedEntries& other) {
        if (this == &other) return *this;
        clear();
        reserve(other.size());
        for (const Entry& entry : other) append(entry);
        return *this;
    }
    CodedEntries& operator=(CodedEntries&& other) noexcept {
        CodedEntries moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~CodedEntries() { delete more(); }

    size_t size() const {
        if (const Block* block = more()) return block->size();
        size_t count = 0;
        while (count < kInPlace && inPlace_[count].sharedCode) ++count;
        return count;
    }
    bool empty() const { return size() == 0; }
    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    iterator nth(size_t n) { return data() + n; }
    const_iterator nth(size_t n) const { return data() + n; }

    // The entry of the code; end() when none.
    const_iterator find(QStringView code) const {
        const_iterator entry = begin();
        for (const const_iterator last = end(); entry != last; ++entry) {
            const QString& held = *entry->sharedCode;
            if (held.size() == code.size() && (held.constData() == code.data() || held == code)) break;
        }
        return entry;
    }
    iterator find(QStringView code) { return const_cast<iterator>(std::as_const(*this).find(code)); }
    // The entry of a shared code, compared by address only; null when none.
    const Entry* entryOf(const QString* sharedCode) const {
        for (const Entry& entry : *this) {
            if (entry.sharedCode == sharedCode) return &entry;
        }
        return nullptr;
    }
    bool contains(QStringView code) const { return find(code) != end(); }

    // Room for `count` entries without another block.
    void reserve(size_t count) {
        if (count <= kInPlace && !more()) return;
        spill(count);
    }
    void clear() {
        delete more();
        for (Entry& entry : inPlace_) entry = Entry();
    }
    void swap(CodedEntries& other) noexcept {
        for (size_t k = 0; k < kInPlace; ++k) std::swap(inPlace_[k], other.inPlace_[k]);
    }
    friend bool operator==(const CodedEntries& a, const CodedEntries& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

protected:
    iterator append(Entry entry) {
        if (Block* block = more()) {
            block->push_back(std::move(entry));
            return &block->back();
        }
        const size_t count = size();
        if (count == kInPlace) {
            spill(kInPlace * 2);
            more()->push_back(std::move(entry));
            return &more()->back();
        }
        inPlace_[count] = std::move(entry);
        return &inPlace_[count];
    }

private:
    using Block = std::vector<Entry>;
    static constexpr quintptr kBlockTag = 1;  // codes and blocks are aligned: the low bit is free

    Block* more() const {
        const quintptr bits = reinterpret_cast<quintptr>(inPlace_[0].sharedCode);
        return (bits & kBlockTag) ? reinterpret_cast<Block*>(bits & ~kBlockTag) : nullptr;
    }
    Entry* data() {
        if (Block* block = more()) return block->data();
        return inPlace_.data();
    }
    const Entry* data() const {
        if (const Block* block = more()) return block->data();
        return inPlace_.data();
    }
    // Moves the entries into a block of their own with room for `count`.
    void spill(size_t count) {
        Block* block = more();
        if (!block) {
            auto made = std::make_unique<Block>();
            made->reserve(std::max(count, kInPlace + 1));
            for (Entry& entry : inPlace_) {
                if (!entry.sharedCode) break;
                made->push_back(std::exchange(entry, Entry()));
            }
            block = made.release();
            inPlace_[0].sharedCode = reinterpret_cast<const QString*>(reinterpret_cast<quintptr>(block) | kBlockTag);
        }
        block->reserve(count);
    }

    // The entries in place, or in the first one's code the address of the block (tagged) that
    // holds them all.
    std::array<Entry, kInPlace> inPlace_;
};

// One computed value of a row.
struct RowVirtualValue {
    const QString* sharedCode = nullptr;
    EvalValue value;

    const QString& code() const { return *sharedCode; }
    friend bool operator==(const RowVirtualValue& a, const RowVirtualValue& b) {
        return (a.sharedCode == b.sharedCode || *a.sharedCode == *b.sharedCode) && a.value == b.value;
    }
};

// The computed virtual values of one row, by column code, in the order computed. Many rows have
// none; a large sheet's rows with one computed column each take no memory of their own (a
// list's walk fills a million of them at once).
class RowVirtualValues : public CodedEntries<RowVirtualValue, 1> {
public:
    // Adds the value of a code that has none; a code already there keeps its value.
    void insert(const QString* sharedCode, EvalValue value) {
        if (!entryOf(sharedCode) && !contains(*sharedCode)) append({sharedCode, std::move(value)});
    }
    void insert(const QString& code, EvalValue value) { insert(sharedColumnCode(code), std::move(value)); }
    bool isEmpty() const { return empty(); }
};

class SheetDatas;

// A loaded sheet as one reader saw it: the instance and its generation, which changes with every
// edit (a new instance has a generation no other had). None for a sheet that was not loaded.
struct SheetGeneration {
    const SheetDatas* sheet = nullptr;
    quint64 generation = 0;
    bool operator==(const SheetGeneration&) const = default;
};

// The rows of a sheet that a view list's condition kept (before any search), with what decided
// them: the request (condition, context, computed columns), the schema, and every loaded sheet.
struct KeptListRows {
    QString request;
    std::shared_ptr<const void> metadatas;
    std::vector<SheetGeneration> sheets;
    QList<int> rows;
};

// What lists derive from a sheet and the sheets it reads (the labels of the rows its references
// name), kept for the next list while none of them changes: each kind is kept once, with the
// schema and every loaded sheet it was made from, and is given only for those very ones; the
// sheet's own edits drop everything. Read and kept from any thread (lists are made on workers
// over the sheets they hold); never copied.
class KeptForLists {
public:
    KeptForLists() = default;
    KeptForLists(const KeptForLists&) {}
    KeptForLists& operator=(const KeptForLists&) {
        clear();
        return *this;
    }
    KeptForLists(KeptForLists&&) noexcept {}
    KeptForLists& operator=(KeptForLists&&) noexcept {
        clear();
        return *this;
    }

    // What was kept of that kind for the schema and the sheets given; null when nothing was, or
    // for others.
    std::shared_ptr<const void> find(const char* kind, const std::shared_ptr<const void>& metadatas,
                                     const std::vector<SheetGeneration>& sheets) const;
    // Keeps `made` for that kind, in place of what was kept for it.
    void keep(const char* kind, std::shared_ptr<const void> metadatas, std::vector<SheetGeneration> sheets,
              std::shared_ptr<const void> made);
    void clear();

private:
    struct Kept {
        const char* kind = nullptr;
        std::shared_ptr<const void> metadatas;
        std::vector<SheetGeneration> sheets;
        std::shared_ptr<const void> made;
    };
    mutable std::mutex lock_;
    std::vector<Kept> kept_;
};

class SheetDatas {
public:
    // Stores the rows and builds the primary-key index and, for every reference column, the
    // index from referenced key to the keys of the rows that reference it.
    SheetDatas(QList<SheetRow> datas, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
               QString primaryKeyColumn, QStringList refDisplayName);
    // The same over rows of which some read the given compact cells, which the instance keeps.
    SheetDatas(std::unique_ptr<CompactCells> cells, QList<SheetRow> datas, PersistentColumnMap columns,
               VirtualColumnMap virtualColumns, QString primaryKeyColumn, QStringList refDisplayName);
    // A copy reads its own copy of the compact cells.
    SheetDatas(const SheetDatas& other);
    SheetDatas& operator=(const SheetDatas&) = delete;
    SheetDatas(SheetDatas&&) = default;
    SheetDatas& operator=(SheetDatas&&) = default;
    ~SheetDatas();

    QList<SheetRow> datas;
    // Computed virtual column values, index-aligned with `datas`; starts empty. A cache that
    // the view lists grow and fill and the store empties, also through a shared const sheet.
    mutable QList<RowVirtualValues> virtualValues;
    // The rows recent view lists kept, for the next identical list; emptied with the computed
    // values and by every edit, and never copied.
    mutable QList<KeptListRows> keptListRows;
    // What lists derived from this sheet and those it reads; emptied by every edit.
    mutable KeptForLists keptForLists;
    PersistentColumnMap columns;
    VirtualColumnMap virtualColumns;
    QString primaryKeyColumn;
    QStringList refDisplayName;

    // Changes with every edit below; no other instance ever had it.
    quint64 generation() const { return _generation; }
    // The compact cells that rows read in place, for lists to read them too (an edit then
    // leaves those unchanged and edits a copy); null when every row holds its own cells.
    std::shared_ptr<const CompactCells> compactCells() const { return _compact; }

    // The position of the row with that key; a repeated key names its last row.
    std::optional<int> getIndiceByPrimaryKey(const QString& key) const;
    // The same for a key given as UTF-8, as compact cells hold it, without making a text.
    std::optional<int> indiceOfUtf8Key(QUtf8StringView key) const;
    // Hints for a walk that looks keys up a few ahead of their use: asks for the memory a lookup
    // of the key reads at step 0 (its place in the index), 1 (the row filed there) and 2 (that
    // row's cells), each step some keys after the one before.
    void prefetchKeyLookup(QStringView key, int step) const;
    // How many different keys the rows hold.
    qsizetype keyCount() const { return _keyIndex.size(); }
    // Key text -> the position getIndiceByPrimaryKey gives, for every key: made on the spot.
    QHash<QString, int> keyPositions() const;
    // The bytes the key and reference indexes hold.
    size_t indexBytes() const;
    // The number a key stands for when it is written as a 64-bit integer in its one decimal form
    // (digits, a minus sign before a number other than 0, no leading zero, no plus sign or
    // space), else none: two keys with the same number are then the same text.
    static std::optional<qint64> integerKeyOf(QStringView key);
    static std::optional<qint64> integerKeyOf(QUtf8StringView key);
    // The row with that key, or null. Valid as long as `datas` is not changed.
    const SheetRow* getDataByPrimaryKey(const QString& key) const;
    // The rows whose cell in `column` holds `key`, in sheet order: from the index for a
    // reference column (a row referencing twice under a repeated key is listed twice), by a
    // scan for any other column.
    QList<const SheetRow*> getDatasByForeignKey(const QString& column, const QString& key) const;
    // Whether the column is a reference column, whose rows are found through its index.
    bool hasReferenceIndex(const QString& column) const { return _referenceIndexes.contains(column); }
    // The positions of the rows whose cell in the reference column is `key`, in sheet order
    // (under a repeated key, the position its key index gives); empty when no row references the
    // key, none when the column is no reference column. Valid until the sheet is edited.
    std::optional<std::span<const int>> referencingPositions(const QString& column, QStringView key) const;
    // What referencingPositions gives for each of `keys`, written into `into` (as many): the keys
    // looked up one after the other, the memory of each lookup asked for a few keys ahead, as the
    // folds of a long list look up every row's key; waiting for each in turn costs more than the
    // rest of the work. False, with nothing written, for a column without an index.
    bool referencingPositionsOfEach(const QString& column, std::span<const QStringView> keys,
                                    std::span<std::span<const int>> into) const;
    // Calls `visit` with each key the rows reference in the reference column and the positions
    // referencingPositions gives for it, keys in no order.
    void forEachReferencedKey(
        const QString& column,
        const std::function<void(const QString& key, std::span<const int> positions)>& visit) const;
    // The same in parts, each key at a place of its own among referencedKeyPlaces(column) (a key
    // no row references any more may leave its place unvisited): the keys whose place lies in
    // [from, to), in the order of their places, their texts made in `pool` (one thread's) rather
    // than each in an allocation of its own. No places for a column without an index.
    qsizetype referencedKeyPlaces(const QString& column) const;
    void forEachReferencedKeyIn(
        const QString& column, qsizetype from, qsizetype to, TextPool& pool,
        const std::function<void(qsizetype place, const QString& key, std::span<const int> positions)>& visit) const;
    // The rows of `referenced` that the keys of places [from, to) of referencedKeyPlaces(column)
    // name, in the order of their places, a batch at a time: `visit(rows, positions, places)`
    // gets, for each of those keys that is the key of a row of `referenced`, that row, the
    // positions referencingPositions gives for the key and the key's place. The keys are read
    // where the referencing rows hold
    // them, each looked up in `referenced` with its memory asked for a few keys ahead: the rows of
    // a sheet that many rows reference are found in one pass over the referenced keys, not one
    // key at a time. False, with no visit, for a column without an index.
    bool forEachReferencedRowIn(
        const QString& column, const SheetDatas& referenced, qsizetype from, qsizetype to,
        const std::function<void(std::span<const int> rows, std::span<const std::span<const int>> positions,
                                 std::span<const int> places)>& visit) const;
    // Reference column -> referenced key -> the positions referencingPositions gives, for every
    // reference column: made on the spot.
    OrderedMap<QString, QHash<QString, QList<int>>> referencePositions() const;
    // The positions, ascending, of the rows whose cell in the reference column equals `key` as
    // expressions compare texts (letter case aside); none when the index cannot tell (not a
    // reference column, or keys missing or repeated).
    std::optional<QList<int>> rowsReferencingIgnoringCase(const QString& column, const QString& key) const;

    // Edits that leave `datas` and both indexes as a fresh build over the edited rows would.
    // Only for a sheet whose keys are all different, and only on an instance no reader holds.
    // The cell of an existing column of a row.
    void setCell(int row, const QString& column, UIValue value);
    void appendRow(SheetRow row);
    // Drops the rows at those positions (ascending, each once).
    void removeRows(const QList<int>& rows);

private:
    void buildIndexes();
    // Every reference index; `distinct` when every key names one row (each referencing row then
    // files its own position, else the position its key names).
    void buildReferenceIndexes(bool distinct);
    ReferenceIndex referenceIndexOf(const QString& column, bool distinct) const;
    // After an edit: a new generation, and nothing remembered of the rows before.
    void edited();
    static quint64 nextGeneration();
    // Before the compact cells are edited: a copy when lists read them.
    void detachCompactCells();

    quint64 _generation = nextGeneration();

    // The texts of the rows that read them in place; null when every row holds its own cells.
    std::shared_ptr<CompactCells> _compact;
    // Key -> row position, reading the keys in the rows.
    KeyIndex _keyIndex;
    // The key column's place in the compact cells, -1 when they have none.
    int _keyPosition = -1;
    // Reference column -> referenced key -> positions of the referencing rows.
    OrderedMap<QString, ReferenceIndex> _referenceIndexes;
    // Reference column -> upper-cased referenced key -> the groups of its reference index whose
    // keys are written that way; built on first need and dropped on every edit.
    mutable QHash<QString, QHash<QString, QList<int>>> _caseFoldedKeys;
    // Rows without a key cell, or with a key another row also has.
    bool keysAllDistinct() const;
    // Calls `use` with the row's key text (as UTF-8 for a row that reads the compact cells);
    // false, without a call, when the row has no key cell.
    template <typename Use>
    bool withKeyOf(int row, Use use) const;
    // Whether the row's key is `key`.
    template <typename Key>
    bool keyIs(int row, Key key) const;
    // Calls `use` with the row's cell in the column (as UTF-8 for a row that reads the compact
    // cells, at `position` there); false, without a call, when the row has no such cell.
    template <typename Use>
    bool withCellOf(int row, const QString& column, int position, Use use) const;
    // Whether the row's cell in the column (at `position` in the compact cells) is `key`.
    template <typename Key>
    bool cellIs(int row, const QString& column, int position, Key key) const;
    // The positions filed for the key in the column's index; none when the key is not there.
    template <typename Key>
    std::optional<std::span<const int>> referencedBy(const QString& column, const ReferenceIndex& index, Key key) const;
    // Files the row in, or takes it out of, the column's index under its cell's text `cell`.
    void fileReference(const QString& column, ReferenceIndex& index, const QString& cell, int row);
    bool forgetReference(const QString& column, ReferenceIndex& index, const QString& cell, int row);
    template <typename Key>
    std::optional<int> rowOfKey(Key key) const;
    // Files the row under its key (named by the caller, the row not yet in place), and forgets it.
    void fileKey(const QString& key, int row);
    void forgetKey(const QString& key);
};

// One row prepared for the row form: its cells (for a new row those fixed by the opening
// context, the initial values and the proposed sequence values) with what the form needs of
// the sheet's schema.
struct DatasRow {
    SheetRow values;
    QString primaryKeyColumn;
    PersistentColumnMap columns;
    // Pictures and documents chosen in the form and not yet saved, by column code; empty when
    // loaded.
    OrderedMap<QString, CustomFileState> files;
    // Reference column -> label of the row its cell points to.
    OrderedMap<QString, QString> referenceLabels;
    QList<FormDescriptor> formDescriptors;
    // Columns the form must not change.
    QStringList fixedColumns;
    QString doneColumn;
    QStringList formVirtualColumns;
    QList<ActionDescriptor> actions;
    VirtualColumnMap virtualColumns;

    DatasRow(SheetRow values, QString primaryKeyColumn, PersistentColumnMap columns,
             OrderedMap<QString, CustomFileState> files, OrderedMap<QString, QString> referenceLabels,
             QList<FormDescriptor> formDescriptors, QStringList fixedColumns, QString doneColumn,
             QStringList formVirtualColumns, QList<ActionDescriptor> actions, VirtualColumnMap virtualColumns)
        : values(std::move(values)),
          primaryKeyColumn(std::move(primaryKeyColumn)),
          columns(std::move(columns)),
          files(std::move(files)),
          referenceLabels(std::move(referenceLabels)),
          formDescriptors(std::move(formDescriptors)),
          fixedColumns(std::move(fixedColumns)),
          doneColumn(std::move(doneColumn)),
          formVirtualColumns(std::move(formVirtualColumns)),
          actions(std::move(actions)),
          virtualColumns(std::move(virtualColumns)) {}
};

}  // namespace gridlark
