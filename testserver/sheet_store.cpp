#include "sheet_store.h"

#include "service.h"

#include "parser/parser.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <string_view>

namespace gridlark::server {

namespace {

// The places of a sequence still free, as a Fenwick tree: the place with a given number of free
// places before it is found and taken in log time, so positions that each count the places left
// by the ones before cost no shifting of rows.
class SheetStoreFreePlaces {
public:
    explicit SheetStoreFreePlaces(std::size_t count) : free_(count + 1), count_(count) {
        for (std::size_t i = 1; i <= count; ++i) free_[i] = std::uint32_t(i & (~i + 1));
        while (step_ * 2 <= count) step_ *= 2;
    }
    // Takes the free place that has `before` free places ahead of it and returns its index.
    std::size_t take(std::size_t before) {
        std::size_t at = 0, rank = before + 1;
        for (std::size_t s = step_; s; s /= 2)
            if (at + s <= count_ && free_[at + s] < rank) {
                at += s;
                rank -= free_[at];
            }
        for (std::size_t i = at + 1; i <= count_; i += i & (~i + 1)) --free_[i];
        return at;
    }

private:
    std::vector<std::uint32_t> free_;
    std::size_t count_;
    std::size_t step_ = 1;
};

// Changes of one batch beyond this many are not logged: the sheet's log restarts instead, and
// older copies synchronise whole, which is cheaper than replaying them.
constexpr std::size_t kMaxLoggedChangesPerBatch = 20000;

constexpr std::string_view kRowInsertedMarker = "row_inserted";

// Items of a log entry that only this store reads (sync answers leave them out): what a copy of
// the sheet in another process needs beyond the changed cells to follow the entry exactly.
//   [position, width, "a", id, ord]  a row is added there, `width` empty cells, its cells follow
//   [position, width, "w"]           the row just changed has that many cells
//   [0, 0, "o"]                      the rows were numbered again (ords 1, 2, 3 ...)
//   [0, 0, "x"]                      a change of columns: a copy reads the rows again
//   [rows, version, "="]             the entry's end: the version it made and the rows then
constexpr char kRowAddedItem = 'a';
constexpr char kRowWidthItem = 'w';
constexpr char kRenumberedItem = 'o';
constexpr char kColumnsItem = 'x';
constexpr char kEntryEndItem = '=';

// Packed rows in a text at least this large become a text of the sheet's mirror as they are;
// smaller ones are copied into the text rows written one by one go to.
constexpr std::size_t kAdoptedTextBytes = 64 * 1024;
// That text is started anew past this size: growing it further would copy it.
constexpr std::size_t kTailTextBytes = 1 << 20;
// Rows handed to the database at once, at most so many or, once encoded, so many bytes: a call
// can be a round trip to a database server, and a large write made of small calls waited for each.
constexpr std::size_t kRowsPerCall = 4096;
constexpr std::size_t kBytesPerCall = 1 << 20;
// An append of more rows than this drops a key index larger than it holds rows.
constexpr std::size_t kIndexGrownRows = 256;

template <typename Out>
void appendEscaped(Out& out, std::string_view text) {
    out += '"';
    // Runs of bytes that need no escape are copied whole.
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
        out.append(run, std::size_t(p - run));
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        }
    }
    out += '"';
}

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2, cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, cp = b & 0x07u;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// A text as a JSON string; bytes that are not UTF-8 are replaced as the library replaces them.
template <typename Out>
void sheetAppendJsonText(Out& out, std::string_view text) {
    if (validUtf8(text))
        appendEscaped(out, text);
    else
        out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void appendChange(std::string& out, std::int64_t row, std::int64_t col, char type,
                  const std::optional<std::string_view>& oldValue, const std::optional<std::string_view>& newValue) {
    out += "{\"row\":";
    out += std::to_string(row);
    out += ",\"col\":";
    out += std::to_string(col);
    if (oldValue) {
        out += ",\"oldValue\":";
        appendEscaped(out, *oldValue);
    }
    if (newValue) {
        out += ",\"newValue\":";
        appendEscaped(out, *newValue);
    }
    out += type == 'I' ? ",\"type\":\"INSERT\"}" : type == 'U' ? ",\"type\":\"UPDATE\"}" : ",\"type\":\"DELETE\"}";
}

// Feeds the UTF-16 code units of a text, as the client reads it, to `feed`.
template <typename Feed>
void feedText(std::string_view text, Feed&& feed) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::uint32_t cp;
        const unsigned char b = p[i];
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if ((b >> 5) == 6 && i + 1 < n) {
            cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            i += 2;
        } else if ((b >> 4) == 14 && i + 2 < n) {
            cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            i += 3;
        } else if ((b >> 3) == 30 && i + 3 < n) {
            cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            i += 4;
        } else {
            cp = 0xFFFD;
            i += 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            feed(0xD800 + (cp >> 10));
            feed(0xDC00 + (cp & 0x3FF));
        } else {
            feed(cp);
        }
    }
}

template <typename Feed>
void feedNumber(std::size_t value, Feed&& feed) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) feed(std::uint8_t(digits[--n]));
}

// The hash of a row number's digits, the first part of each of its cells' hashes.
std::uint32_t numberHash(std::size_t value) {
    std::uint32_t hash = 0;
    feedNumber(value, [&hash](std::uint32_t unit) { hash = hash * 31u + unit; });
    return hash;
}

// A cell's hash is the client's: over the UTF-16 code units of "row:col:text", modulo 2^32,
// which is the hash of the row number's digits times 31^n plus the hash of the n units of
// ":col:text" that follow them.
void sheetAddCellSums(std::uint32_t& scaleSum, std::uint32_t& restSum, std::size_t column, std::string_view cell) {
    std::uint32_t hash = 0, scale = 1;
    auto feed = [&hash, &scale](std::uint32_t unit) {
        hash = hash * 31u + unit;
        scale *= 31u;
    };
    feed(':');
    feedNumber(column, feed);
    feed(':');
    feedText(cell, feed);
    scaleSum += scale;
    restSum += hash;
}

template <typename Out>
void sheetPackCell(Out& out, std::string_view text) {
    std::uint64_t length = std::uint64_t(text.size()) + 1;
    while (length >= 0x80) {
        out.push_back(char(0x80 | (length & 0x7F)));
        length >>= 7;
    }
    out.push_back(char(length));
    out.append(text);
}

// The bytes of one packed row, its end included.
std::size_t sheetPackedRowBytes(const char* at) {
    PackedCells cells(at);
    std::string_view cell;
    while (cells.next(cell)) {
    }
    return std::size_t(cells.position() - at);
}

// A row's cells as the database keeps them: a JSON list of texts.
std::string sheetEncodePacked(PackedCells cells) {
    std::string out = "[";
    std::string_view cell;
    bool first = true;
    for (PackedCells check = cells; check.next(cell);)
        if (!validUtf8(cell)) {
            Cells all;
            while (cells.next(cell)) all.emplace_back(cell);
            return SheetStore::encodeCells(all);
        }
    while (cells.next(cell)) {
        if (!first) out += ',';
        first = false;
        appendEscaped(out, cell);
    }
    out += ']';
    return out;
}

// Packs the cells of a row as the database keeps them (a JSON list of texts; anything else is
// no cell).
void sheetPackEncoded(ByteBuffer& out, std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (value.is_array())
        for (const auto& cell : value)
            sheetPackCell(out,
                          cell.is_string() ? std::string_view(cell.get_ref<const std::string&>()) : std::string_view());
    out.push_back('\0');
}

}  // namespace

// ---- packed rows

void PackedRows::addCell(std::string_view text) { sheetPackCell(bytes_, text); }

void PackedRows::endRow() {
    bytes_.push_back('\0');
    ++count_;
}

void PackedRows::clear() {
    bytes_.clear();
    count_ = 0;
}

void PackedRows::forEach(const std::function<void(Cells&&)>& take) const {
    const char* p = bytes_.data();
    const char* end = p + bytes_.size();
    Cells cells;
    while (p < end) {
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*p++);
            length |= std::uint64_t(byte & 0x7F) << shift;
            if (byte < 0x80) break;
        }
        if (length == 0) {
            take(std::move(cells));
            cells = Cells();
            continue;
        }
        cells.emplace_back(p, std::size_t(length - 1));
        p += length - 1;
    }
}

ByteBuffer PackedRows::release() {
    count_ = 0;
    return std::move(bytes_);
}

std::vector<Cells> PackedRows::unpack() const {
    std::vector<Cells> rows;
    rows.reserve(count_);
    forEach([&rows](Cells&& cells) { rows.push_back(std::move(cells)); });
    return rows;
}

std::string SheetStore::encodeCells(const Cells& cells) {
    // Written directly (a whole sheet's rows are written again when its columns change); a text
    // that is not valid UTF-8 goes through the library, which replaces the bad bytes.
    std::size_t size = 2;
    for (const auto& cell : cells) size += cell.size() + 3;
    std::string out;
    out.reserve(size + size / 8);
    out += '[';
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!validUtf8(cells[i])) return json(cells).dump(-1, ' ', false, json::error_handler_t::replace);
        if (i) out += ',';
        appendEscaped(out, cells[i]);
    }
    out += ']';
    return out;
}

Cells SheetStore::decodeCells(const std::string& text) {
    Cells cells;
    const json value = json::parse(text, nullptr, false);
    if (!value.is_array()) return cells;
    cells.reserve(value.size());
    for (const auto& cell : value) cells.push_back(cell.is_string() ? cell.get<std::string>() : std::string());
    return cells;
}

SheetStore::RowSums SheetStore::sumsOf(PackedCells cells) {
    RowSums sums;
    std::string_view cell;
    for (std::size_t j = 0; cells.next(cell); ++j)
        if (!cell.empty()) sheetAddCellSums(sums.scale, sums.rest, j, cell);
    return sums;
}

SheetStore::RowSums SheetStore::sumsOf(const Cells& cells) {
    RowSums sums;
    for (std::size_t j = 0; j < cells.size(); ++j)
        if (!cells[j].empty()) sheetAddCellSums(sums.scale, sums.rest, j, cells[j]);
    return sums;
}

std::uint32_t SheetStore::rowHash(std::size_t position, const RowSums& sums) {
    return numberHash(position) * sums.scale + sums.rest;
}

std::string SheetStore::packed(const Cells& cells) {
    std::string out;
    for (const auto& cell : cells) sheetPackCell(out, cell);
    out.push_back('\0');
    return out;
}

// ---- the key index

std::uint32_t SheetStore::KeyIndex::hashOf(std::string_view key) {
    const std::uint64_t full = std::hash<std::string_view>{}(key);
    const auto hash = std::uint32_t(full ^ (full >> 32));
    return hash ? hash : 1;
}

void SheetStore::KeyIndex::clear() {
    std::vector<std::uint32_t>().swap(hashes_);
    std::vector<double>().swap(ords_);
    count_ = 0;
}

void SheetStore::KeyIndex::reserve(std::size_t count) {
    std::size_t places = 16;
    while (places * 3 < count * 4 + 4) places *= 2;
    if (places > hashes_.size()) grow(places);
}

void SheetStore::KeyIndex::grow(std::size_t places) {
    std::vector<std::uint32_t> hashes(places, 0);
    std::vector<double> ords(places, 0.0);
    hashes.swap(hashes_);
    ords.swap(ords_);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (!hashes[i]) continue;
        std::size_t slot = home(hashes[i]);
        while (hashes_[slot]) slot = (slot + 1) & (hashes_.size() - 1);
        hashes_[slot] = hashes[i];
        ords_[slot] = ords[i];
    }
}

std::optional<double> SheetStore::KeyIndex::find(std::string_view key, const KeyAt& keyAt) const {
    if (!count_) return std::nullopt;
    const std::uint32_t hash = hashOf(key);
    for (std::size_t slot = home(hash); hashes_[slot]; slot = (slot + 1) & (hashes_.size() - 1))
        if (hashes_[slot] == hash && keyAt(ords_[slot]) == key) return ords_[slot];
    return std::nullopt;
}

bool SheetStore::KeyIndex::add(std::string_view key, double ord, const KeyAt& keyAt) {
    if ((count_ + 1) * 4 > hashes_.size() * 3) grow(hashes_.empty() ? 16 : hashes_.size() * 2);
    const std::uint32_t hash = hashOf(key);
    std::size_t slot = home(hash);
    for (; hashes_[slot]; slot = (slot + 1) & (hashes_.size() - 1))
        if (hashes_[slot] == hash && keyAt(ords_[slot]) == key) return false;
    hashes_[slot] = hash;
    ords_[slot] = ord;
    ++count_;
    return true;
}

void SheetStore::KeyIndex::remove(std::string_view key, double ord) {
    if (!count_) return;
    const std::size_t mask = hashes_.size() - 1;
    const std::uint32_t hash = hashOf(key);
    std::size_t slot = home(hash);
    for (; hashes_[slot]; slot = (slot + 1) & mask)
        if (hashes_[slot] == hash && ords_[slot] == ord) break;
    if (!hashes_[slot]) return;
    // The places after it that would no longer be reached from their home move back into the gap.
    for (std::size_t next = (slot + 1) & mask; hashes_[next]; next = (next + 1) & mask) {
        const std::size_t wanted = home(hashes_[next]);
        const bool reachable = slot <= next ? (wanted > slot && wanted <= next) : (wanted > slot || wanted <= next);
        if (reachable) continue;
        hashes_[slot] = hashes_[next];
        ords_[slot] = ords_[next];
        slot = next;
    }
    hashes_[slot] = 0;
    --count_;
}

SheetStore::KeyIndex::KeyAt SheetStore::Mirror::keysIn(int column) const {
    return [this, column](double ord) -> std::optional<std::string_view> {
        const auto row =
            std::lower_bound(rows.begin(), rows.end(), ord, [](const Row& r, double at) { return r.ord < at; });
        if (row == rows.end() || row->ord != ord) return std::nullopt;
        return cell(*row, std::size_t(column));
    };
}

// ---- the mirror's texts

Cells SheetStore::Mirror::unpack(const Row& row) const {
    Cells out;
    PackedCells each = cells(row);
    std::string_view cell;
    while (each.next(cell)) out.emplace_back(cell);
    return out;
}

std::optional<std::string_view> SheetStore::Mirror::cell(const Row& row, std::size_t column) const {
    PackedCells each = cells(row);
    std::string_view cell;
    for (std::size_t j = 0; each.next(cell); ++j)
        if (j == column) return cell;
    return std::nullopt;
}

std::uint64_t SheetStore::Mirror::keep(std::string_view bytes) {
    if (texts.empty() || (!texts.back().empty() && texts.back().size() + bytes.size() > kTailTextBytes)) {
        texts.emplace_back();
        liveBytes.push_back(0);
    }
    const std::uint64_t at = (std::uint64_t(texts.size() - 1) << kOffsetBits) | texts.back().size();
    texts.back().append(bytes);
    liveBytes.back() += bytes.size();
    return at;
}

std::uint64_t SheetStore::Mirror::adopt(ByteBuffer&& text) {
    texts.push_back(std::move(text));
    liveBytes.push_back(texts.back().size());
    const std::uint64_t at = std::uint64_t(texts.size() - 1) << kOffsetBits;
    // Rows written later go to a text of their own: this one is not grown.
    texts.emplace_back();
    liveBytes.push_back(0);
    return at;
}

void SheetStore::Mirror::release(const Row& row) {
    const std::size_t bytes = sheetPackedRowBytes(cellsAt(row.at));
    const std::size_t text = std::size_t(row.at >> kOffsetBits);
    liveBytes[text] -= bytes;
    deadBytes += bytes;
    // A text no row uses any more is given back at once (the last one is still written to).
    if (liveBytes[text] == 0 && text + 1 < texts.size()) {
        deadBytes -= texts[text].size();
        texts[text].clear();
    }
}

void SheetStore::Mirror::compactIfWasteful() {
    std::uint64_t live = 0;
    for (const auto bytes : liveBytes) live += bytes;
    if (deadBytes <= live + kTailTextBytes) return;
    ByteBuffer all;
    all.reserve(live);
    for (auto& row : rows) {
        const char* at = cellsAt(row.at);
        const std::uint64_t offset = all.size();
        all.append(at, sheetPackedRowBytes(at));
        row.at = offset;
    }
    texts.clear();
    texts.push_back(std::move(all));
    liveBytes.assign(1, texts.back().size());
    deadBytes = 0;
}

// ---- holding sheets

// A sheet's copy and the lock of whoever holds it.
struct SheetSlot {
    std::recursive_mutex lock;
    std::optional<SheetStore::Mirror> mirror;  // none: read from the database when next needed
    // Let go of by the store: whoever still waits for it takes the sheet's new slot instead.
    bool detached = false;
};

SheetHold::SheetHold() = default;
SheetHold::SheetHold(SheetHold&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      sheetId_(other.sheetId_),
      slot_(std::move(other.slot_)),
      lock_(std::move(other.lock_)) {}
SheetHold& SheetHold::operator=(SheetHold&& other) noexcept {
    if (this != &other) {
        if (store_) store_->letGo(*this);
        store_ = std::exchange(other.store_, nullptr);
        sheetId_ = other.sheetId_;
        slot_ = std::move(other.slot_);
        lock_ = std::move(other.lock_);
    }
    return *this;
}
SheetHold::~SheetHold() {
    if (store_) store_->letGo(*this);
}

SheetHold SheetStore::hold(std::int64_t sheetId) {
    for (;;) {
        SheetHold hold;
        hold.store_ = this;
        hold.sheetId_ = sheetId;
        {
            std::lock_guard guard(slotsLock_);
            auto& slot = slots_[sheetId];
            if (!slot) slot = std::make_shared<SheetSlot>();
            hold.slot_ = slot;
        }
        hold.lock_ = std::unique_lock(hold.slot_->lock);
        if (!hold.slot_->detached) return hold;
    }
}

void SheetStore::expectWrites(std::span<const std::int64_t> sheetIds) {
    if (!othersWrote_.load(std::memory_order_relaxed)) return;
    for (const auto sheetId : sheetIds) {
        std::shared_ptr<SheetSlot> slot;
        {
            std::lock_guard guard(slotsLock_);
            const auto it = slots_.find(sheetId);
            if (it == slots_.end()) continue;
            slot = it->second;
        }
        // Never waits: a copy another request holds may be the one that catches up.
        const std::unique_lock lock(slot->lock, std::try_to_lock);
        if (!lock.owns_lock() || slot->detached || !slot->mirror || slot->mirror->pending) continue;
        storage_->expectLog(sheetId, slot->mirror->version);
    }
}

void SheetStore::letGo(SheetHold& hold) {
    hold.store_ = nullptr;
    if (!hold.slot_) return;
    // A sheet asked for and never read (an id that names no sheet, most often) keeps no slot: the
    // ids a client names cost nothing once answered.
    if (hold.lock_.owns_lock() && !hold.slot_->detached && !hold.slot_->mirror) {
        std::lock_guard guard(slotsLock_);
        const auto it = slots_.find(hold.sheetId_);
        // Taken from the map under this lock only: nobody else has it when the map and this hold
        // are its only owners.
        if (it != slots_.end() && it->second == hold.slot_ && hold.slot_.use_count() == 2) {
            hold.slot_->detached = true;
            slots_.erase(it);
        }
    }
    if (hold.lock_.owns_lock()) hold.lock_.unlock();
    hold.slot_.reset();
}

void SheetStore::detach(SheetSlot& slot, std::int64_t sheetId) {
    slot.mirror.reset();
    slot.detached = true;
    std::lock_guard guard(slotsLock_);
    if (const auto it = slots_.find(sheetId); it != slots_.end() && it->second.get() == &slot) slots_.erase(it);
}

SheetSlot& SheetStore::held(Batch& batch, std::int64_t sheetId) {
    auto it = batch.holds.find(sheetId);
    if (it == batch.holds.end()) it = batch.holds.emplace(sheetId, hold(sheetId)).first;
    return *it->second.slot_;
}

void SheetStore::countEdit(std::int64_t sheetId) {
    std::lock_guard guard(slotsLock_);
    ++edits_[sheetId];
}

// ---- sheets

SheetStore::SheetStore(std::unique_ptr<RowStorage> storage) : storage_(std::move(storage)) {}
SheetStore::~SheetStore() = default;

std::vector<SheetInfo> SheetStore::sheetsOf(std::int64_t spreadsheetId) { return storage_->sheetsOf(spreadsheetId); }

std::optional<SheetInfo> SheetStore::sheet(std::int64_t sheetId) { return storage_->sheet(sheetId); }

std::optional<SheetInfo> SheetStore::sheetByName(std::int64_t spreadsheetId, const std::string& name) {
    const auto id = storage_->sheetIdByName(spreadsheetId, name);
    if (!id) return std::nullopt;
    return sheet(*id);
}

SheetStore::Mirror SheetStore::load(std::int64_t sheetId) {
    Mirror m;
    // Marked before it is read: a write after the read changes the mark.
    m.checkedAt = storage_->othersWroteMark();
    ByteBuffer text;
    m.version = storage_->loadRows(sheetId, [&](std::int64_t id, double ord, std::string_view cells) {
        const std::uint64_t at = text.size();
        sheetPackEncoded(text, cells);
        m.rows.push_back({id, ord, sumsOf(PackedCells(text.data() + at)), at});
    });
    if (!text.empty()) {
        text.shrinkToFit();
        const std::uint64_t base = m.adopt(std::move(text));
        for (auto& row : m.rows) row.at += base;
    }
    m.rows.shrink_to_fit();
    return m;
}

SheetStore::Mirror& SheetStore::mirror(SheetSlot& slot, std::int64_t sheetId) {
    if (!slot.mirror) return slot.mirror.emplace(load(sheetId));
    Mirror& m = *slot.mirror;
    // A batch of this process is writing it: the database has not been told yet.
    if (m.pending) return m;
    const std::uint64_t mark = storage_->othersWroteMark();
    if (m.checkedAt == mark) return m;
    const auto stored = storage_->sheetVersion(sheetId);
    if (stored == m.version) {
        m.checkedAt = mark;
        return m;
    }
    // Another process wrote the sheet since, and what was learnt from its rows (its key columns,
    // for the schema sheet) goes with them. The changes it logged bring the copy up to date; its
    // rows are read again only when the log no longer reaches back to the copy's version or holds
    // a change the copy cannot follow.
    countEdit(sheetId);
    othersWrote_.store(true, std::memory_order_relaxed);
    if (stored && *stored > m.version && catchUp(sheetId, m, *stored)) {
        m.checkedAt = mark;
        return m;
    }
    // A copy the log could not bring up to date may be half changed: it is no longer kept, even
    // when reading the rows again fails.
    slot.mirror.reset();
    return slot.mirror.emplace(load(sheetId));
}

bool SheetStore::catchUp(std::int64_t sheetId, Mirror& m, std::int64_t storedVersion) {
    bool followed = true;
    std::int64_t version = m.version;
    // The row that consecutive cell changes edit, unpacked until they are over.
    std::optional<std::size_t> editing;
    Cells cells;
    // A run of row removals, each position as it was logged (past the ones removed before it).
    std::vector<std::size_t> removals;
    auto endEdit = [&] {
        if (!editing) return;
        Row& row = m.rows[*editing];
        const RowSums sums = sumsOf(cells);
        if (m.checksumValid) m.checksum += rowHash(*editing, sums) - rowHash(*editing, row.sums);
        m.release(row);
        row.at = m.keep(packed(cells));
        row.sums = sums;
        editing.reset();
    };
    auto edit = [&](std::int64_t position) {
        if (position < 0 || std::size_t(position) >= m.rows.size()) return false;
        if (editing != std::size_t(position)) {
            endEdit();
            cells = m.unpack(m.rows[std::size_t(position)]);
            editing = std::size_t(position);
        }
        return true;
    };
    auto endRemovals = [&] {
        if (removals.empty()) return true;
        // Each logged position counts the rows left: a tree of the rows still there finds the
        // row it names in the sheet as it was, with one pass at the end for them all.
        const std::size_t count = m.rows.size();
        SheetStoreFreePlaces left(count);
        std::vector<bool> gone(count, false);
        std::size_t remaining = count;
        for (const std::size_t position : removals) {
            if (position >= remaining) return false;
            gone[left.take(position)] = true;
            --remaining;
        }
        dropMarkedRows(m, gone, 0, m.keyIndexColumn >= 0 && !m.keysRepeat);
        m.checksumValid = false;
        removals.clear();
        return true;
    };
    auto follow = [&](const json& item, bool& ended) {
        if (ended || !item.is_array() || item.size() < 3 || !item[0].is_number_integer() ||
            !item[1].is_number_integer() || !item[2].is_string())
            return false;
        const std::int64_t first = item[0].get<std::int64_t>(), second = item[1].get<std::int64_t>();
        const std::string& type = item[2].get_ref<const std::string&>();
        if (type.size() != 1) return false;
        if (type[0] == 'D' && second == -1) {
            endEdit();
            if (first < 0) return false;
            removals.push_back(std::size_t(first));
            return true;
        }
        if (!endRemovals()) return false;
        switch (type[0]) {
        case 'I':
        case 'U':
        case 'D': {
            if (item.size() < 5 || second < 0) return false;
            const bool marker = type[0] == 'I' && second == 0 && item[3].is_null() && item[4].is_string() &&
                                item[4].get_ref<const std::string&>() == kRowInsertedMarker;
            // The new row itself is the added-row item that follows the marker.
            if (marker) return true;
            if (!item[4].is_null() && !item[4].is_string()) return false;
            if (!edit(first)) return false;
            if (std::size_t(second) >= cells.size()) cells.resize(std::size_t(second) + 1);
            cells[std::size_t(second)] = item[4].is_null() ? std::string() : item[4].get<std::string>();
            // The index would have to learn which row now comes first with each key.
            if (second == m.keyIndexColumn) dropKeyIndex(m);
            return true;
        }
        case kRowWidthItem:
            if (second < 0 || !edit(first)) return false;
            cells.resize(std::size_t(second));
            if (m.keyIndexColumn >= second) dropKeyIndex(m);
            return true;
        case kRowAddedItem: {
            endEdit();
            if (item.size() < 5 || !item[3].is_number_integer() || !item[4].is_number() || first < 0 ||
                std::size_t(first) > m.rows.size() || second < 0)
                return false;
            const Cells empty(static_cast<std::size_t>(second));
            m.rows.insert(m.rows.begin() + std::ptrdiff_t(first),
                          Row{item[3].get<std::int64_t>(), item[4].get<double>(), RowSums{}, m.keep(packed(empty))});
            m.checksumValid = false;
            dropKeyIndex(m);
            return true;
        }
        case kRenumberedItem:
            endEdit();
            for (std::size_t i = 0; i < m.rows.size(); ++i) m.rows[i].ord = double(i + 1);
            dropKeyIndex(m);
            return true;
        case kEntryEndItem:
            endEdit();
            if (std::size_t(first) != m.rows.size() || second != version + 1) return false;
            version = second;
            ended = true;
            return true;
        default: return false;  // a change of columns, or an item this build does not know
        }
    };
    try {
        storage_->readLog(sheetId, m.version, [&](std::string_view text) {
            if (!followed) return;
            const json data = json::parse(text, nullptr, false);
            bool ended = false;
            if (data.is_array())
                for (const auto& item : data)
                    if (!follow(item, ended)) {
                        followed = false;
                        return;
                    }
            // An entry without its end (written before copies followed the log) is not followed.
            if (!ended) followed = false;
        });
    } catch (const std::exception& error) {
        logLine(std::string("change log not followed, sheet read again: ") + error.what());
        return false;
    }
    // The log must reach the version found before it was read.
    if (!followed || version < storedVersion) return false;
    m.version = version;
    m.compactIfWasteful();
    return true;
}

std::vector<Cells> SheetStore::rowsCopy(std::int64_t sheetId) {
    const SheetHold holding = hold(sheetId);
    const Mirror& m = mirror(*holding.slot_, sheetId);
    std::vector<Cells> rows;
    rows.reserve(m.rows.size());
    for (const auto& row : m.rows) rows.push_back(m.unpack(row));
    return rows;
}

std::size_t SheetStore::rowCount(std::int64_t sheetId) {
    const SheetHold holding = hold(sheetId);
    return mirror(*holding.slot_, sheetId).rows.size();
}

void SheetStore::forget(std::int64_t sheetId) {
    const SheetHold holding = hold(sheetId);
    detach(*holding.slot_, sheetId);
    countEdit(sheetId);
}

void SheetStore::abort(Batch& batch) {
    for (const auto& ids : {batch.touched, batch.removed})
        for (const auto id : ids) {
            detach(held(batch, id), id);
            countEdit(id);
        }
}

void SheetStore::touch(Batch& batch, std::int64_t sheetId) {
    // Every write calls this before it changes the sheet.
    held(batch, sheetId);
    countEdit(sheetId);
    if (batch.touched.insert(sheetId).second) {
        if (auto info = sheet(sheetId)) batch.spreadsheets.insert(info->spreadsheetId);
    }
}

SheetStore::Mirror& SheetStore::writable(Batch& batch, std::int64_t sheetId) {
    Mirror& m = mirror(held(batch, sheetId), sheetId);
    touch(batch, sheetId);
    m.pending = true;
    return m;
}

void SheetStore::logChange(Batch& batch, std::int64_t sheetId, std::int64_t row, std::int64_t col, char type,
                           const std::optional<std::string_view>& oldValue,
                           const std::optional<std::string_view>& newValue) {
    if (batch.pruned.count(sheetId)) return;
    auto& log = batch.changes[sheetId];
    if (log.count >= kMaxLoggedChangesPerBatch) {
        prune(batch, sheetId);
        return;
    }
    // Written as the log keeps it: [row, col, type, old or null, new or null].
    ByteBuffer& out = log.text;
    out += out.empty() ? "[[" : ",[";
    ++log.count;
    out += std::to_string(row);
    out += ',';
    out += std::to_string(col);
    out += ",\"";
    out += type;
    out += "\",";
    if (oldValue)
        sheetAppendJsonText(out, *oldValue);
    else
        out += "null";
    out += ',';
    if (newValue)
        sheetAppendJsonText(out, *newValue);
    else
        out += "null";
    out += ']';
}

void SheetStore::logForCopies(Batch& batch, std::int64_t sheetId, std::int64_t first, std::int64_t second, char type,
                              std::optional<std::int64_t> id, std::optional<double> ord) {
    if (batch.pruned.count(sheetId)) return;
    ByteBuffer& out = batch.changes[sheetId].text;
    out += out.empty() ? "[[" : ",[";
    out += std::to_string(first);
    out += ',';
    out += std::to_string(second);
    out += ",\"";
    out += type;
    out += '"';
    if (id) {
        out += ',';
        out += std::to_string(*id);
    }
    if (ord) {
        // The shortest text that reads back as the same number.
        char digits[32];
        const auto written = std::to_chars(digits, digits + sizeof digits, *ord);
        out += ',';
        out.append(digits, std::size_t(written.ptr - digits));
    }
    out += ']';
}

void SheetStore::prune(Batch& batch, std::int64_t sheetId) {
    batch.pruned.insert(sheetId);
    batch.changes.erase(sheetId);
}

std::int64_t SheetStore::insertRow(std::int64_t sheetId, double ord, const Cells& cells) {
    const std::string encoded = encodeCells(cells);
    const NewRow row{ord, encoded};
    std::int64_t id = 0;
    storage_->insertRows(sheetId, std::span(&row, 1), std::span(&id, 1));
    return id;
}

std::int64_t SheetStore::createSheet(Batch& batch, std::int64_t spreadsheetId, const std::string& name) {
    const std::int64_t id = storage_->createSheet(spreadsheetId, name, batch.revision);
    held(batch, id).mirror.emplace().pending = true;
    touch(batch, id);
    return id;
}

void SheetStore::deleteSheet(Batch& batch, std::int64_t sheetId) {
    touch(batch, sheetId);
    storage_->deleteSheet(sheetId);
    // The slot goes once the batch is over: until then, whoever asks for the sheet waits for it.
    held(batch, sheetId).mirror.reset();
    batch.touched.erase(sheetId);
    batch.changes.erase(sheetId);
    batch.pruned.erase(sheetId);
    batch.removed.insert(sheetId);
}

void SheetStore::appendRows(Batch& batch, std::int64_t sheetId, std::vector<Cells> rows) {
    // Packed first, each row given back as soon as it is: the rows are never held twice.
    ByteBuffer text;
    const std::size_t count = rows.size();
    for (auto& cells : rows) {
        for (const auto& cell : cells) sheetPackCell(text, cell);
        text.push_back('\0');
        Cells().swap(cells);
    }
    std::vector<Cells>().swap(rows);
    appendPacked(batch, sheetId, std::move(text), count);
}

void SheetStore::appendRows(Batch& batch, std::int64_t sheetId, PackedRows&& rows) {
    const std::size_t count = rows.size();
    appendPacked(batch, sheetId, rows.release(), count);
}

void SheetStore::appendPacked(Batch& batch, std::int64_t sheetId, ByteBuffer&& text, std::size_t count) {
    Mirror& m = writable(batch, sheetId);
    // Made room for at once: grown by doubling, the rows would be moved and held twice over.
    m.rows.reserve(m.rows.size() + count);
    // An index smaller than the rows added is built again, at its size, when a key is next looked
    // for: grown through a large append, it would be moved and held twice over, and the write
    // itself needs none.
    if (m.keyIndexColumn >= 0 && count > std::max<std::size_t>(m.keyIndex.size(), kIndexGrownRows)) dropKeyIndex(m);
    const KeyIndex::KeyAt keys = m.keysIn(m.keyIndexColumn);
    // A large text of rows becomes the mirror's as it is; a small one is copied row by row.
    const bool adopted = text.size() >= kAdoptedTextBytes;
    std::uint64_t base = 0;
    ByteBuffer small;
    if (adopted)
        base = m.adopt(std::move(text));
    else
        small = std::move(text);
    const char* const start = adopted ? m.cellsAt(base) : small.data();
    const char* const end = start + (adopted ? m.texts[std::size_t(base >> kOffsetBits)].size() : small.size());
    const bool logging = !batch.pruned.count(sheetId);
    std::vector<std::string> encoded;
    std::vector<NewRow> stored;
    std::vector<std::int64_t> ids;
    std::size_t pending = 0;  // bytes of the rows encoded and not yet stored
    const std::size_t firstNew = m.rows.size();
    auto flush = [&] {
        ids.resize(stored.size());
        storage_->insertRows(sheetId, stored, ids);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::size_t position = m.rows.size() - ids.size() + k;
            Row& row = m.rows[position];
            row.id = ids[k];
            // Logged once the row has its id, which a copy in another process takes with it.
            if (logging && !batch.pruned.count(sheetId)) {
                std::int64_t width = 0;
                PackedCells count = m.cells(row);
                for (std::string_view cell; count.next(cell);) ++width;
                logForCopies(batch, sheetId, std::int64_t(position), width, kRowAddedItem, row.id, row.ord);
                logInsertedCells(batch, sheetId, position, m.cells(row));
            }
        }
        encoded.clear();
        stored.clear();
        pending = 0;
    };
    encoded.reserve(kRowsPerCall);
    for (const char* p = start; p < end;) {
        const std::size_t bytes = sheetPackedRowBytes(p);
        const std::uint64_t at = adopted ? base + std::uint64_t(p - start) : m.keep(std::string_view(p, bytes));
        const double ord = m.rows.empty() ? 1.0 : m.rows.back().ord + 1.0;
        const std::size_t position = m.rows.size();
        const RowSums sums = sumsOf(PackedCells(p));
        if (m.checksumValid) m.checksum += rowHash(position, sums);
        // An appended row comes after every other: a key already held keeps its first row.
        if (m.keyIndexColumn >= 0) {
            PackedCells cells(p);
            std::string_view cell;
            for (int j = 0; cells.next(cell); ++j)
                if (j == m.keyIndexColumn) {
                    if (!m.keyIndex.add(cell, ord, keys)) m.keysRepeat = true;
                    break;
                }
        }
        m.rows.push_back({0, ord, sums, at});
        encoded.push_back(sheetEncodePacked(PackedCells(p)));
        stored.push_back({ord, encoded.back()});
        pending += encoded.back().size();
        if (stored.size() == kRowsPerCall || pending >= kBytesPerCall) flush();
        p += bytes;
    }
    if (!stored.empty()) flush();
    (void)firstNew;
}

void SheetStore::logInsertedCells(Batch& batch, std::int64_t sheetId, std::size_t position, PackedCells cells) {
    std::string_view cell;
    for (std::size_t j = 0; cells.next(cell); ++j) {
        if (cell.empty()) continue;
        if (batch.pruned.count(sheetId)) return;
        // An inserted text that reads like the row marker would insert a row on a client that
        // follows by delta: such a text is set as an update, which a client stores as it is.
        const char type = cell == kRowInsertedMarker ? 'U' : 'I';
        logChange(batch, sheetId, std::int64_t(position), std::int64_t(j), type, std::nullopt, cell);
    }
}

std::size_t SheetStore::dropMarkedRows(Mirror& m, const std::vector<bool>& gone, std::size_t first, bool keepIndex) {
    std::size_t kept = first;
    for (std::size_t i = first; i < m.rows.size(); ++i) {
        if (gone[i]) {
            if (keepIndex)
                if (const auto key = m.cell(m.rows[i], std::size_t(m.keyIndexColumn)))
                    m.keyIndex.remove(*key, m.rows[i].ord);
            m.release(m.rows[i]);
            continue;
        }
        if (kept != i) m.rows[kept] = m.rows[i];
        ++kept;
    }
    m.rows.resize(kept);
    if (!keepIndex) dropKeyIndex(m);
    return kept;
}

void SheetStore::dropKeyIndex(Mirror& m) {
    m.keyIndex.clear();
    m.keyIndexColumn = -1;
    m.keysRepeat = false;
}

std::optional<std::size_t> SheetStore::findKey(Mirror& m, int column, std::string_view key) {
    for (bool rebuilt = false;; rebuilt = true) {
        if (m.keyIndexColumn != column) {
            dropKeyIndex(m);
            m.keyIndex.reserve(m.rows.size());
            const KeyIndex::KeyAt keys = m.keysIn(column);
            for (const auto& row : m.rows) {
                PackedCells cells = m.cells(row);
                std::string_view cell;
                for (int j = 0; cells.next(cell); ++j)
                    if (j == column) {
                        if (!m.keyIndex.add(cell, row.ord, keys)) m.keysRepeat = true;
                        break;
                    }
            }
            m.keyIndexColumn = column;
        }
        const auto ord = m.keyIndex.find(key, m.keysIn(column));
        if (!ord) return std::nullopt;
        const auto row =
            std::lower_bound(m.rows.begin(), m.rows.end(), *ord, [](const Row& r, double at) { return r.ord < at; });
        // The row found must hold the key; should the order ever disagree, the index is built again.
        if (row != m.rows.end() && row->ord == *ord && m.cell(*row, std::size_t(column)) == key)
            return std::size_t(row - m.rows.begin());
        if (rebuilt) return std::nullopt;
        dropKeyIndex(m);
    }
}

std::optional<Cells> SheetStore::rowByKey(std::int64_t sheetId, const std::string& key) {
    const int column = keyColumn(nullptr, sheetId);
    const SheetHold holding = hold(sheetId);
    Mirror& m = mirror(*holding.slot_, sheetId);
    const auto position = findKey(m, column, key);
    if (!position) return std::nullopt;
    return m.unpack(m.rows[*position]);
}

bool SheetStore::updateRow(Batch& batch, std::int64_t sheetId, const Cells& values) {
    const int column = keyColumn(&batch, sheetId);
    Mirror& m = mirror(held(batch, sheetId), sheetId);
    if (std::size_t(column) >= values.size()) return false;
    const auto position = findKey(m, column, values[std::size_t(column)]);
    if (!position) return false;
    writable(batch, sheetId);
    Row& row = m.rows[*position];
    const Cells before = m.unpack(row);
    static const std::string empty;
    const std::size_t width = std::max(before.size(), values.size());
    for (std::size_t j = 0; j < width; ++j) {
        const std::string& old = j < before.size() ? before[j] : empty;
        const std::string& now = j < values.size() ? values[j] : empty;
        if (old != now)
            logChange(batch, sheetId, std::int64_t(*position), std::int64_t(j), 'U', std::string_view(old),
                      std::string_view(now));
    }
    if (values.size() != before.size())
        logForCopies(batch, sheetId, std::int64_t(*position), std::int64_t(values.size()), kRowWidthItem);
    const RowSums sums = sumsOf(values);
    if (m.checksumValid) m.checksum += rowHash(*position, sums) - rowHash(*position, row.sums);
    m.release(row);
    row.at = m.keep(packed(values));
    row.sums = sums;
    const std::string encoded = encodeCells(values);
    const RowCellsUpdate update{row.id, encoded};
    storage_->updateCells(std::span(&update, 1));
    m.compactIfWasteful();
    return true;
}

bool SheetStore::deleteRow(Batch& batch, std::int64_t sheetId, const std::string& key) {
    return deleteRows(batch, sheetId, {key}) == 1;
}

std::size_t SheetStore::deleteRows(Batch& batch, std::int64_t sheetId, const std::vector<std::string>& keys) {
    const int column = keyColumn(&batch, sheetId);
    Mirror& m = mirror(held(batch, sheetId), sheetId);
    const std::size_t count = m.rows.size();
    // Positions are those of the sheet before this call; a Fenwick tree counts the rows already
    // deleted before each one, which gives its position at its turn, the one the log records.
    std::vector<bool> gone(count, false);
    std::vector<std::uint32_t> tree(count + 1, 0);
    auto goneBefore = [&tree](std::size_t position) {
        std::uint32_t sum = 0;
        for (std::size_t i = position; i > 0; i -= i & (~i + 1)) sum += tree[i];
        return sum;
    };
    std::vector<std::int64_t> removed;
    for (const auto& key : keys) {
        auto position = findKey(m, column, key);
        // The index holds a key's first row; a key given again means the next row with it.
        while (position && gone[*position]) {
            std::optional<std::size_t> next;
            for (std::size_t i = *position + 1; i < count && !next; ++i)
                if (!gone[i] && m.cell(m.rows[i], std::size_t(column)) == key) next = i;
            position = next;
        }
        if (!position) continue;
        if (removed.empty()) writable(batch, sheetId);
        removed.push_back(m.rows[*position].id);
        logChange(batch, sheetId, std::int64_t(*position - goneBefore(*position)), -1, 'D', std::nullopt, std::nullopt);
        gone[*position] = true;
        for (std::size_t i = *position + 1; i <= count; i += i & (~i + 1)) ++tree[i];
    }
    if (removed.empty()) return 0;
    storage_->deleteRows(removed);
    // Rows before the first one removed keep their places and their part of the checksum; those
    // after it move up and are summed again from their kept sums. With every key held once, the
    // removed keys leave the index and the others still find their rows by their order.
    const std::size_t first = std::size_t(std::find(gone.begin(), gone.end(), true) - gone.begin());
    if (m.checksumValid)
        for (std::size_t i = first; i < count; ++i) m.checksum -= rowHash(i, m.rows[i].sums);
    const std::size_t kept = dropMarkedRows(m, gone, first, m.keyIndexColumn == column && !m.keysRepeat);
    if (m.checksumValid)
        for (std::size_t i = first; i < kept; ++i) m.checksum += rowHash(i, m.rows[i].sums);
    m.compactIfWasteful();
    return removed.size();
}

void SheetStore::insertRows(Batch& batch, std::int64_t sheetId, std::vector<std::pair<std::int64_t, Cells>> rows) {
    Mirror& m = writable(batch, sheetId);
    if (rows.empty()) return;
    // The rows go in by their index, lowest first (given order among equal ones), each at its
    // index in the sheet as the ones before it left it, or at its end. Where each one ends up is
    // found first, in one pass over the rows from the last: the last one's place is its index, and
    // each earlier one takes the free place of its index among those the later ones left. The
    // sheet's rows are then moved once, and the database told once, whatever the count.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t count = m.rows.size(), added = rows.size(), total = count + added;
    std::vector<std::size_t> place(added);
    {
        // The places of the sheet once the rows are in, every one free at first.
        SheetStoreFreePlaces free(total);
        for (std::size_t j = added; j-- > 0;) {
            const std::size_t wanted =
                std::min<std::size_t>(std::size_t(std::max<std::int64_t>(rows[j].first, 0)), count + j);
            place[j] = free.take(wanted);
        }
    }
    // The new rows by their places; each run of them between two of the sheet's rows shares that
    // gap's orders evenly, or, when the gap has no room left between its numbers, every row is
    // numbered again.
    std::vector<std::size_t> byPlace(added);
    for (std::size_t j = 0; j < added; ++j) byPlace[j] = j;
    std::sort(byPlace.begin(), byPlace.end(), [&place](std::size_t a, std::size_t b) { return place[a] < place[b]; });
    std::vector<double> ords(added);
    bool renumbered = false;
    for (std::size_t r = 0; r < added && !renumbered;) {
        const std::size_t gap = place[byPlace[r]] - r;  // the sheet's rows before this run
        std::size_t end = r;
        while (end < added && place[byPlace[end]] - end == gap) ++end;
        const double low = gap == 0 ? 0.0 : m.rows[gap - 1].ord;
        const std::size_t run = end - r;
        double last = low;
        for (std::size_t t = 1; t <= run; ++t) {
            const double ord =
                gap == count ? low + double(t) : low + (m.rows[gap].ord - low) * double(t) / double(run + 1);
            if (!(ord > last) || (gap < count && !(ord < m.rows[gap].ord))) {
                renumbered = true;
                break;
            }
            ords[byPlace[r + t - 1]] = last = ord;
        }
        r = end;
    }
    if (renumbered)
        for (std::size_t j = 0; j < added; ++j) ords[j] = double(place[j] + 1);
    // Stored in the order they were taken, each call a slice of them.
    std::vector<std::int64_t> ids(added);
    std::vector<std::uint64_t> kept(added);
    std::vector<RowSums> sums(added);
    {
        std::vector<std::string> encoded;
        std::vector<NewRow> stored;
        std::size_t pending = 0;
        encoded.reserve(kRowsPerCall);
        stored.reserve(kRowsPerCall);
        for (std::size_t j = 0; j < added; ++j) {
            const Cells& cells = rows[j].second;
            kept[j] = m.keep(packed(cells));
            sums[j] = sumsOf(cells);
            encoded.push_back(encodeCells(cells));
            stored.push_back({ords[j], encoded.back()});
            pending += encoded.back().size();
            if (stored.size() == kRowsPerCall || pending >= kBytesPerCall || j + 1 == added) {
                const std::size_t first = j + 1 - stored.size();
                storage_->insertRows(sheetId, stored, std::span(ids).subspan(first, stored.size()));
                stored.clear();
                encoded.clear();
                pending = 0;
            }
        }
    }
    // The sheet's rows move once, from the last, each to its place.
    m.rows.resize(total);
    {
        std::size_t from = count, next = added;
        for (std::size_t at = total; at-- > 0;) {
            if (next > 0 && place[byPlace[next - 1]] == at) {
                const std::size_t j = byPlace[--next];
                m.rows[at] = Row{ids[j], ords[j], sums[j], kept[j]};
            } else {
                m.rows[at] = m.rows[--from];
            }
        }
    }
    if (renumbered) {
        std::vector<RowOrderUpdate> orders;
        for (std::size_t i = 0; i < total; ++i) {
            if (m.rows[i].ord == double(i + 1)) continue;
            m.rows[i].ord = double(i + 1);
            orders.push_back({m.rows[i].id, m.rows[i].ord});
            if (orders.size() == kRowsPerCall) {
                storage_->updateOrders(orders);
                orders.clear();
            }
        }
        storage_->updateOrders(orders);
        dropKeyIndex(m);
    }
    // Logged in the order of their places: a copy that adds them in turn, each at its place,
    // ends with the same rows.
    for (std::size_t r = 0; r < added; ++r) {
        const std::size_t j = byPlace[r];
        const std::size_t position = place[j];
        const Row& row = m.rows[position];
        logChange(batch, sheetId, std::int64_t(position), 0, 'I', std::nullopt, kRowInsertedMarker);
        logForCopies(batch, sheetId, std::int64_t(position), std::int64_t(rows[j].second.size()), kRowAddedItem, row.id,
                     row.ord);
        logInsertedCells(batch, sheetId, position, m.cells(row));
    }
    if (renumbered) logForCopies(batch, sheetId, 0, 0, kRenumberedItem);
    // The index finds rows by their order, which an insertion keeps, unless a new row's key is
    // already held (which row comes first is then unknown to it) or the rows were numbered again.
    if (m.keyIndexColumn >= 0) {
        const std::size_t column = std::size_t(m.keyIndexColumn);
        const KeyIndex::KeyAt keys = m.keysIn(m.keyIndexColumn);
        for (std::size_t j = 0; j < added && m.keyIndexColumn >= 0; ++j)
            if (column < rows[j].second.size() && !m.keyIndex.add(rows[j].second[column], ords[j], keys))
                dropKeyIndex(m);
    }
    m.checksumValid = false;
}

void SheetStore::clearSheet(Batch& batch, std::int64_t sheetId) {
    touch(batch, sheetId);
    storage_->clearRows(sheetId);
    held(batch, sheetId).mirror.emplace().pending = true;
    prune(batch, sheetId);
}

void SheetStore::replaceRows(Batch& batch, std::int64_t sheetId, const std::vector<Cells>& rows) {
    clearSheet(batch, sheetId);
    ByteBuffer text;
    for (const auto& cells : rows) {
        for (const auto& cell : cells) sheetPackCell(text, cell);
        text.push_back('\0');
    }
    appendPacked(batch, sheetId, std::move(text), rows.size());
    prune(batch, sheetId);
}

void SheetStore::replaceRows(Batch& batch, std::int64_t sheetId, PackedRows&& rows) {
    clearSheet(batch, sheetId);
    const std::size_t count = rows.size();
    appendPacked(batch, sheetId, rows.release(), count);
    prune(batch, sheetId);
}

void SheetStore::editColumns(Batch& batch, std::int64_t sheetId, const std::function<bool(std::size_t, Cells&)>& edit) {
    Mirror& m = writable(batch, sheetId);
    logForCopies(batch, sheetId, 0, 0, kColumnsItem);
    // The cells move in memory first, every row written again in order into one text; those that
    // now read differently are logged while the batch's log has room, so that copies of the
    // sheet follow the change by delta.
    std::vector<std::size_t> changed;
    std::uint64_t live = 0;
    for (const auto bytes : m.liveBytes) live += bytes;
    ByteBuffer rebuilt;
    rebuilt.reserve(live + live / 8);
    Cells cells, before;
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        Row& row = m.rows[i];
        cells = m.unpack(row);
        const bool logging = !batch.pruned.count(sheetId);
        if (logging) before = cells;
        const std::uint64_t at = rebuilt.size();
        if (edit(i, cells)) {
            if (logging) logDifferences(batch, sheetId, i, before, cells);
            for (const auto& cell : cells) sheetPackCell(rebuilt, cell);
            rebuilt.push_back('\0');
            changed.push_back(i);
        } else {
            const char* bytes = m.cellsAt(row.at);
            rebuilt.append(bytes, sheetPackedRowBytes(bytes));
        }
        row.at = at;
    }
    m.texts.clear();
    m.liveBytes.clear();
    m.deadBytes = 0;
    if (!rebuilt.empty()) m.adopt(std::move(rebuilt));
    dropKeyIndex(m);
    m.checksumValid = false;
    // Every cell may have moved: the rows changed are summed again on another thread while they
    // are written, so the read that follows need not sum them.
    Mirror& moved = m;
    auto summing = std::async(std::launch::async, [&moved, &changed] {
        for (const std::size_t i : changed) moved.rows[i].sums = sumsOf(moved.cells(moved.rows[i]));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < moved.rows.size(); ++i) sum += rowHash(i, moved.rows[i].sums);
        return sum;
    });
    std::vector<std::string> encoded;
    std::vector<RowCellsUpdate> updates;
    std::size_t pending = 0;
    encoded.reserve(kRowsPerCall);
    for (std::size_t k = 0; k < changed.size(); ++k) {
        const Row& row = m.rows[changed[k]];
        encoded.push_back(sheetEncodePacked(m.cells(row)));
        updates.push_back({row.id, encoded.back()});
        pending += encoded.back().size();
        if (updates.size() == kRowsPerCall || pending >= kBytesPerCall || k + 1 == changed.size()) {
            storage_->updateCells(updates);
            updates.clear();
            encoded.clear();
            pending = 0;
        }
    }
    m.checksum = summing.get();
    m.checksumValid = true;
}

void SheetStore::logDifferences(Batch& batch, std::int64_t sheetId, std::size_t position, const Cells& before,
                                const Cells& after) {
    static const std::string empty;
    const std::size_t width = std::max(before.size(), after.size());
    for (std::size_t j = 0; j < width; ++j) {
        const std::string& old = j < before.size() ? before[j] : empty;
        const std::string& now = j < after.size() ? after[j] : empty;
        if (old == now) continue;
        // An update, never an insert, sets a text: an inserted text reading like the row marker
        // would insert a row on the client.
        logChange(batch, sheetId, std::int64_t(position), std::int64_t(j), now.empty() ? 'D' : 'U',
                  old.empty() ? std::nullopt : std::optional<std::string_view>(old),
                  now.empty() ? std::nullopt : std::optional<std::string_view>(now));
    }
}

void SheetStore::moveColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, bool right) {
    const std::int64_t other = right ? column + 1 : column - 1;
    if (column < 0 || other < 0) fail(400, "columnIndex out of range");
    const std::size_t low = std::size_t(std::min(column, other)), high = std::size_t(std::max(column, other));
    editColumns(batch, sheetId, [low, high](std::size_t, Cells& cells) {
        if (cells.size() <= low) return false;
        // Two equal texts (two empty cells most often) swap into the same row.
        if (cells[low] == (high < cells.size() ? cells[high] : std::string())) return false;
        if (cells.size() <= high) cells.resize(high + 1);
        std::swap(cells[low], cells[high]);
        return true;
    });
}

void SheetStore::deleteColumn(Batch& batch, std::int64_t sheetId, std::int64_t column) {
    if (column < 0) fail(400, "columnIndex out of range");
    editColumns(batch, sheetId, [column](std::size_t, Cells& cells) {
        if (cells.size() <= std::size_t(column)) return false;
        cells.erase(cells.begin() + column);
        return true;
    });
}

void SheetStore::insertColumn(Batch& batch, std::int64_t sheetId, std::int64_t column, const Cells& values) {
    // Every row is padded out to the new column: an index far past any real sheet's width would
    // let one editor fill the service's memory.
    constexpr std::int64_t kWidestColumnIndex = 10'000;
    if (column < 0 || column > kWidestColumnIndex) fail(400, "columnIndex out of range");
    const std::size_t at = std::size_t(column);
    editColumns(batch, sheetId, [at, &values](std::size_t i, Cells& cells) {
        const bool given = i < values.size() && !values[i].empty();
        // An empty cell past a row's end changes nothing in it.
        if (!given && cells.size() <= at) return false;
        if (cells.size() < at) cells.resize(at);
        cells.insert(cells.begin() + std::ptrdiff_t(at), given ? values[i] : std::string());
        return true;
    });
    // Values beyond the last row make rows of their own.
    Mirror& m = writable(batch, sheetId);
    for (std::size_t i = m.rows.size(); i < values.size(); ++i) {
        Cells cells(at + 1);
        cells[at] = values[i];
        const double ord = m.rows.empty() ? 1.0 : m.rows.back().ord + 1.0;
        const RowSums sums = sumsOf(cells);
        const std::int64_t id = insertRow(sheetId, ord, cells);
        m.rows.push_back({id, ord, sums, m.keep(packed(cells))});
        if (m.checksumValid) m.checksum += rowHash(i, sums);
        if (!values[i].empty())
            logChange(batch, sheetId, std::int64_t(i), column, 'U', std::nullopt, std::string_view(values[i]));
    }
}

std::map<std::string, int> SheetStore::sheetOutlineKeyColumns(const Mirror& outline) {
    // Only the outline's SHEET levels say where keys are, and the reading of the outline looks at
    // two cells of a row (its first and last non-empty ones): each SHEET level is read alone, from
    // those cells only, so that what the outline holds besides (rows of any kind, cells past its
    // depth) costs a pass over its bytes and no text of its own. A text per cell of every row
    // took some thirty times the outline's size, and an outline is the spreadsheet's editors'
    // to write.
    struct Shape {
        int depth = -1;  // -1: no non-empty cell
        std::string_view key, value;
    };
    auto shapeOf = [&outline](const Row& row) {
        Shape shape;
        PackedCells each = outline.cells(row);
        std::string_view cell;
        for (int j = 0; each.next(cell); ++j) {
            if (cell.empty()) continue;
            if (shape.depth < 0) {
                shape.depth = j;
                shape.key = cell;
            } else {
                shape.value = cell;
            }
        }
        return shape;
    };
    auto text = [](std::string_view cell) { return QString::fromUtf8(cell.data(), qsizetype(cell.size())); };
    std::map<std::string, int> columns;
    std::size_t read = 0;
    const std::size_t count = outline.rows.size();
    // The top level of the outline as the reading goes through it: a level ends at an empty row
    // that closes its last open level, or before a row no deeper than it.
    for (std::size_t start = 0; start < count;) {
        const Shape first = shapeOf(outline.rows[start]);
        std::size_t end = start + 1;
        if (first.depth >= 0 && first.value.empty()) {
            std::vector<int> open{first.depth};
            while (end < count) {
                const Shape row = shapeOf(outline.rows[end]);
                if (row.depth < 0) {
                    ++end;
                    open.pop_back();
                    if (open.empty()) break;
                    continue;
                }
                while (!open.empty() && open.back() >= row.depth) open.pop_back();
                if (open.empty()) break;
                if (row.value.empty()) open.push_back(row.depth);
                ++end;
            }
        }
        if (first.depth >= 0 && first.value.empty() && first.key == "SHEET") {
            read += end - start;
            if (end - start > kOutlineSheetRows || read > kOutlineRowsRead)
                throw std::length_error("its SHEET levels hold too many rows");
            Grid grid;
            grid.reserve(qsizetype(end - start));
            for (std::size_t i = start; i < end; ++i) {
                const Shape row = shapeOf(outline.rows[i]);
                QStringList cells;
                if (row.depth >= 0) {
                    cells.resize(row.depth);
                    cells.append(text(row.key));
                    if (!row.value.empty()) cells.append(text(row.value));
                }
                grid.append(std::move(cells));
            }
            const SheetDescriptorMap descriptors = Parser().parseDescriptors(grid);
            for (const auto& [code, descriptor] : descriptors) {
                int index = 0, found = 0;
                for (const auto& [columnCode, column] : descriptor.columns) {
                    if (columnCode == descriptor.primaryKeyColumn) found = index;
                    ++index;
                }
                // A code named again keeps its first level's key, as a reading of the whole does.
                columns.emplace(code.toStdString(), found);
            }
        }
        start = end;
    }
    return columns;
}

int SheetStore::keyColumn(Batch* batch, std::int64_t sheetId) {
    const auto info = sheet(sheetId);
    if (!info) return 0;
    const auto meta = sheetByName(info->spreadsheetId, kMetadatasSheet);
    if (!meta) return 0;
    SheetHold own;
    if (!batch) own = hold(meta->id);
    SheetSlot& slot = batch ? held(*batch, meta->id) : *own.slot_;
    // Read again only after the outline sheet changed, in this batch, another or another process:
    // its count of edits moves only while it is held, as it is here.
    const Mirror& outline = mirror(slot, meta->id);
    std::shared_ptr<const std::map<std::string, int>> columns;
    std::uint64_t edits = 0;
    {
        std::lock_guard guard(slotsLock_);
        edits = edits_[meta->id];
        const auto cached = keyColumns_.find(info->spreadsheetId);
        if (cached != keyColumns_.end() && cached->second.first == edits) columns = cached->second.second;
    }
    if (!columns) {
        std::map<std::string, int> read;
        try {
            read = sheetOutlineKeyColumns(outline);
        } catch (const std::exception& error) {
            read.clear();
            logLine(std::string("schema outline unreadable, key column 0 assumed: ") + error.what());
        }
        columns = std::make_shared<const std::map<std::string, int>>(std::move(read));
        std::lock_guard guard(slotsLock_);
        keyColumns_[info->spreadsheetId] = {edits, columns};
    }
    const auto it = columns->find(info->name);
    return it == columns->end() ? 0 : it->second;
}

void SheetStore::finish(Batch& batch) {
    const std::uint64_t mark = storage_->othersWroteMark();
    const std::int64_t cutoff = batch.revision - changeLogMaxAgeMicros;
    for (const auto sheetId : batch.touched) {
        const bool pruned = batch.pruned.count(sheetId) > 0;
        const auto logged = batch.changes.find(sheetId);
        const std::int64_t added = pruned || logged == batch.changes.end() ? 0 : std::int64_t(logged->second.count);
        // A log that is started again is not counted; another is, with the stamp where it can be.
        const auto [version, counted] = pruned ? std::make_pair(storage_->stampSheet(sheetId, batch.revision), false)
                                               : storage_->stampSheetCountingLog(sheetId, batch.revision, added,
                                                                                 std::int64_t(changeLogLimit), cutoff);
        auto& copy = held(batch, sheetId).mirror;
        if (copy) {
            copy->version = version;
            copy->pending = false;
            copy->checkedAt = mark;
        }
        if (batch.pruned.count(sheetId)) {
            storage_->restartLog(sheetId);
            continue;
        }
        auto& log = batch.changes[sheetId];
        // Ended by the rows the sheet then has and its version, which a copy that follows the log
        // checks. A sheet without a copy here (none is kept) has none: such an entry is not followed.
        if (copy) logForCopies(batch, sheetId, std::int64_t(copy->rows.size()), version, kEntryEndItem);
        log.text += log.text.empty() ? "[]" : "]";
        storage_->appendLog(sheetId, version, log.text.view(), std::int64_t(log.count), batch.revision);
        log.text.clear();
        if (!counted) storage_->trimLog(sheetId, std::int64_t(log.count), std::int64_t(changeLogLimit), cutoff);
    }
    for (const auto sheetId : batch.removed) detach(held(batch, sheetId), sheetId);
}

std::string SheetStore::cellChecksum(std::int64_t sheetId) {
    const SheetHold holding = hold(sheetId);
    Mirror& m = mirror(*holding.slot_, sheetId);
    if (!m.checksumValid) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < m.rows.size(); ++i) sum += rowHash(i, m.rows[i].sums);
        m.checksum = sum;
        m.checksumValid = true;
    }
    return std::to_string(m.checksum);
}

std::string SyncAnswer::text() && {
    if (!full) return std::move(head);
    std::string out = std::move(head);
    const std::string_view packedRows = rows.text();
    const char* const end = packedRows.data() + packedRows.size();
    std::size_t total = 0, size = out.size() + tail.size() + 64;
    std::string_view cell;
    for (const char* p = packedRows.data(); p < end;) {
        PackedCells cells(p);
        while (cells.next(cell)) size += cell.empty() ? 0 : cell.size() + 48;
        p = cells.position();
    }
    out.reserve(size);
    std::int64_t i = 0;
    for (const char* p = packedRows.data(); p < end; ++i) {
        PackedCells cells(p);
        for (std::int64_t j = 0; cells.next(cell); ++j) {
            if (cell.empty()) continue;
            if (total++) out += ',';
            appendChange(out, i, j, 'I', std::nullopt, cell);
        }
        p = cells.position();
    }
    rows.clear();
    out += "],\"isFullSync\":true,\"totalChanges\":" + std::to_string(total);
    out += tail;
    return out;
}

SyncAnswer SheetStore::sync(std::int64_t sheetId, std::optional<std::int64_t> lastKnown,
                            const std::optional<std::string>& metadatasCode) {
    const auto info = sheet(sheetId);
    if (!info) fail(404, "sheet not found");
    const SheetHold holding = hold(sheetId);
    const bool delta = lastKnown && *lastKnown >= info->minVersion && *lastKnown <= info->version;
    SyncAnswer answer;
    std::string& out = answer.head;
    out +=
        "{\"sheetId\":" + std::to_string(sheetId) + ",\"version\":" + std::to_string(info->version) + ",\"changes\":[";
    std::string tail;
    if (delta) tail += ",\"previousVersion\":" + std::to_string(*lastKnown);
    tail += delta ? ",\"syncType\":\"INCREMENTAL\"" : ",\"syncType\":\"FULL\"";
    tail += ",\"checksum\":\"" + cellChecksum(sheetId) + "\"";
    if (metadatasCode) {
        tail += ",\"metadatasCode\":";
        appendEscaped(tail, *metadatasCode);
    }
    tail += "}";
    if (!delta) {
        // A copy of the rows as packed, no larger than the sheet's own.
        answer.full = true;
        const Mirror& m = mirror(*holding.slot_, sheetId);
        for (const auto& row : m.rows) {
            const char* at = m.cellsAt(row.at);
            answer.rows.addPacked(std::string_view(at, sheetPackedRowBytes(at)));
        }
        answer.tail = std::move(tail);
        return answer;
    }
    std::size_t total = 0;
    storage_->readLog(sheetId, *lastKnown, [&](std::string_view text) {
        const json data = json::parse(text, nullptr, false);
        if (!data.is_array()) return;
        for (const auto& item : data) {
            const std::string& type = item[2].get_ref<const std::string&>();
            if (type != "I" && type != "U" && type != "D") continue;
            const auto text3 = item[3].is_null()
                                   ? std::nullopt
                                   : std::optional<std::string_view>(item[3].get_ref<const std::string&>());
            const auto text4 = item[4].is_null()
                                   ? std::nullopt
                                   : std::optional<std::string_view>(item[4].get_ref<const std::string&>());
            if (total++) out += ',';
            appendChange(out, item[0].get<std::int64_t>(), item[1].get<std::int64_t>(), type[0], text3, text4);
        }
    });
    out += "],\"isFullSync\":false,\"totalChanges\":" + std::to_string(total);
    out += tail;
    return answer;
}

}  // namespace gridlark::server
