/*
 * Keeps a sheet's cell texts compactly in memory and turns them into the other forms the store
 * needs: JSON lists, change records, row checksums and key lookups. A row is packed into bytes,
 * then keep or adopt gives it a 64-bit address that its Row carries; release counts its bytes as
 * dead, and compactIfWasteful later rewrites the live rows. The key index holds hashes and row
 * orders but no key texts, so it reads a key back through keysIn, which needs the mirror's rows
 * sorted by order. Texts and liveBytes grow and shrink together, one count for each text.
 */
#include "sheet_store_parts.h"

#include <string_view>

namespace gridlark::server {

namespace sheet_store_parts {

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
        // 0xC0 and 0xC1 are left out because they could only begin an overlong form, and a stray
        // continuation byte (0x80 to 0xBF) falls through to the refusal below.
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
        // The lead byte alone does not rule these out: E0 80 80 decodes to 0, which is overlong,
        // and ED A0 80 decodes to 0xD800, a surrogate.
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// An absent old or new value leaves its field out altogether, which a reader can tell from an
// empty text. Every type other than 'I' and 'U' is written as DELETE.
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
    // For column 0 and text "A" the units are 58, 48, 58 and 65, so hash becomes 1775869 and scale
    // 31^4 = 923521. In row 2, whose digit hashes to 50, the cell's hash is 50 * 923521 + 1775869
    // = 47951919. The row number is not needed here, so the sums outlive a move of the row.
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
    // The check runs on a copy of the cursor, so cells still stands at the row's start for
    // whichever loop follows. One bad text sends the whole row through encodeCells.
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
    // With exceptions turned off, malformed text gives a value that is no array, and the row is
    // packed as its end byte alone. An element that is not a string becomes an empty cell, so the
    // cells after it keep their columns.
    const json value = json::parse(text, nullptr, false);
    if (value.is_array())
        for (const auto& cell : value)
            sheetPackCell(out,
                          cell.is_string() ? std::string_view(cell.get_ref<const std::string&>()) : std::string_view());
    out.push_back('\0');
}

}  // namespace sheet_store_parts

using namespace sheet_store_parts;

// ---- packed rows

void PackedRows::addCell(std::string_view text) { sheetPackCell(bytes_, text); }

// The zero byte cannot be mistaken for a cell, since a cell's length is stored plus one: an empty
// cell is the byte 1, and a row without cells is just this zero.
void PackedRows::endRow() {
    bytes_.push_back('\0');
    ++count_;
}

void PackedRows::clear() {
    bytes_.clear();
    count_ = 0;
}

// Cells that no endRow has closed are not handed over, because take runs when a row's zero byte is
// met.
void PackedRows::forEach(const std::function<void(Cells&&)>& take) const {
    const char* p = bytes_.data();
    const char* end = p + bytes_.size();
    Cells cells;
    while (p < end) {
        // The length comes seven bits at a time, lowest first, and a byte below 0x80 ends it. A
        // text of 200 bytes is stored as 201, the bytes C9 01: 0x49 + (1 << 7) = 201.
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*p++);
            length |= std::uint64_t(byte & 0x7F) << shift;
            if (byte < 0x80) break;
        }
        if (length == 0) {
            take(std::move(cells));
            // The callee may or may not have moved the cells out, so the next row starts from a
            // fresh list.
            cells = Cells();
            continue;
        }
        cells.emplace_back(p, std::size_t(length - 1));
        p += length - 1;
    }
}

// The count is zeroed here, so a caller that needs the number of rows reads it before releasing,
// as appendRows does.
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
    // Three bytes a cell cover its quotes and comma; the eighth added below leaves room for
    // escapes. It is an estimate to avoid regrowth, not a limit.
    for (const auto& cell : cells) size += cell.size() + 3;
    std::string out;
    out.reserve(size + size / 8);
    out += '[';
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Whatever was written so far is dropped and the full list encoded again, so a row never
        // mixes the two ways of writing.
        if (!validUtf8(cells[i])) return json(cells).dump(-1, ' ', false, json::error_handler_t::replace);
        if (i) out += ',';
        appendEscaped(out, cells[i]);
    }
    out += ']';
    return out;
}

Cells SheetStore::decodeCells(const std::string& text) {
    Cells cells;
    // Reads as leniently as sheetPackEncoded: text that is no list gives no cells, and ["a",5,"b"]
    // gives "a", an empty text and "b".
    const json value = json::parse(text, nullptr, false);
    if (!value.is_array()) return cells;
    cells.reserve(value.size());
    for (const auto& cell : value) cells.push_back(cell.is_string() ? cell.get<std::string>() : std::string());
    return cells;
}

SheetStore::RowSums SheetStore::sumsOf(PackedCells cells) {
    RowSums sums;
    std::string_view cell;
    // Empty cells add nothing but still advance the column, so padding a row with empty cells
    // leaves its checksum as it was.
    for (std::size_t j = 0; cells.next(cell); ++j)
        if (!cell.empty()) sheetAddCellSums(sums.scale, sums.rest, j, cell);
    return sums;
}

// Must agree with the packed overload for equal cells: updateRow takes a row's sums from here and
// appendPacked from the other, and both feed one checksum.
SheetStore::RowSums SheetStore::sumsOf(const Cells& cells) {
    RowSums sums;
    for (std::size_t j = 0; j < cells.size(); ++j)
        if (!cells[j].empty()) sheetAddCellSums(sums.scale, sums.rest, j, cells[j]);
    return sums;
}

// Moving a row changes just the position factor, so deleteRows can subtract the hash at the old
// place and add it at the new one without reading cells. Unsigned wraparound makes that
// subtraction exact.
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
    // Zero marks a free place in the table, so a key that hashes to it is filed under 1. Sharing a
    // hash does no harm, as lookups compare the key itself.
    return hash ? hash : 1;
}

void SheetStore::KeyIndex::clear() {
    // Swapping with a temporary gives the memory back, which clearing the vectors would not.
    std::vector<std::uint32_t>().swap(hashes_);
    std::vector<double>().swap(ords_);
    count_ = 0;
}

void SheetStore::KeyIndex::reserve(std::size_t count) {
    // Finds a power of two, which the probes' masking needs, large enough that add will not grow
    // the table while count entries go in. reserve(11) settles for 16 places and reserve(12) takes
    // 32.
    std::size_t places = 16;
    while (places * 3 < count * 4 + 4) places *= 2;
    if (places > hashes_.size()) grow(places);
}

void SheetStore::KeyIndex::grow(std::size_t places) {
    std::vector<std::uint32_t> hashes(places, 0);
    std::vector<double> ords(places, 0.0);
    hashes.swap(hashes_);
    ords.swap(ords_);
    // After the swap the local vectors hold the old entries. Their stored hashes suffice to place
    // them again, and no key is compared because the entries are already distinct.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (!hashes[i]) continue;
        std::size_t slot = home(hashes[i]);
        while (hashes_[slot]) slot = (slot + 1) & (hashes_.size() - 1);
        hashes_[slot] = hashes[i];
        ords_[slot] = ords[i];
    }
}

std::optional<double> SheetStore::KeyIndex::find(std::string_view key, const KeyAt& keyAt) const {
    // Also covers a table with no places at all, where the probe below would have nothing to read.
    if (!count_) return std::nullopt;
    const std::uint32_t hash = hashOf(key);
    // The probe ends at a free place, which exists because add keeps at least a quarter of them
    // free. An order whose row is gone yields no key and so does not match.
    for (std::size_t slot = home(hash); hashes_[slot]; slot = (slot + 1) & (hashes_.size() - 1))
        if (hashes_[slot] == hash && keyAt(ords_[slot]) == key) return ords_[slot];
    return std::nullopt;
}

bool SheetStore::KeyIndex::add(std::string_view key, double ord, const KeyAt& keyAt) {
    // At 16 places the thirteenth entry triggers the doubling, since 13 * 4 exceeds 16 * 3.
    if ((count_ + 1) * 4 > hashes_.size() * 3) grow(hashes_.empty() ? 16 : hashes_.size() * 2);
    const std::uint32_t hash = hashOf(key);
    std::size_t slot = home(hash);
    // A key already held keeps its first order; the false result tells the caller that the index
    // no longer stands for every row.
    for (; hashes_[slot]; slot = (slot + 1) & (hashes_.size() - 1))
        if (hashes_[slot] == hash && keyAt(ords_[slot]) == key) return false;
    hashes_[slot] = hash;
    ords_[slot] = ord;
    ++count_;
    return true;
}

// The entry is recognised by hash and order, without reading the key back from its row. If the
// index holds another row's order for this key, nothing is removed.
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
        // An entry may stay if its home lies after the gap, up to its own place. With the gap at
        // 5, an entry at 7 stays if its home is 6 and moves if it is 5. The second form handles
        // wrapping: gap 14 and entry at 1 of 16 places keeps homes 15, 0 and 1.
        const bool reachable = slot <= next ? (wanted > slot && wanted <= next) : (wanted > slot || wanted <= next);
        if (reachable) continue;
        hashes_[slot] = hashes_[next];
        ords_[slot] = ords_[next];
        slot = next;
    }
    hashes_[slot] = 0;
    --count_;
}

// The function returned holds this mirror's address and searches the rows as they are at each
// call, so it sees rows added later but must not outlive the mirror.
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

// Walks the row from its first cell. No value means the row is shorter than the column, unlike an
// empty cell; the view points into the mirror's text and lasts no longer than those bytes.
std::optional<std::string_view> SheetStore::Mirror::cell(const Row& row, std::size_t column) const {
    PackedCells each = cells(row);
    std::string_view cell;
    for (std::size_t j = 0; each.next(cell); ++j)
        if (j == column) return cell;
    return std::nullopt;
}

std::uint64_t SheetStore::Mirror::keep(std::string_view bytes) {
    // An empty last text takes a row of whatever size, so one larger than the limit still finds a
    // place.
    if (texts.empty() || (!texts.back().empty() && texts.back().size() + bytes.size() > kTailTextBytes)) {
        texts.emplace_back();
        liveBytes.push_back(0);
    }
    // The text's number goes in the high bits and the offset in the low ones; it is computed
    // before the append, while the size is still the row's start.
    const std::uint64_t at = (std::uint64_t(texts.size() - 1) << kOffsetBits) | texts.back().size();
    texts.back().append(bytes);
    liveBytes.back() += bytes.size();
    return at;
}

// Returns the address of the text's first byte; the caller adds each row's offset within it to get
// that row's address.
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
    // Measured from the stored bytes, so a row must be released before its address is overwritten.
    const std::size_t bytes = sheetPackedRowBytes(cellsAt(row.at));
    const std::size_t text = std::size_t(row.at >> kOffsetBits);
    liveBytes[text] -= bytes;
    deadBytes += bytes;
    // A text no row uses any more is given back at once (the last one is still written to).
    if (liveBytes[text] == 0 && text + 1 < texts.size()) {
        // With no live bytes left, all of this text's bytes had been counted as dead. The emptied
        // entry keeps its slot, because removing it would shift the text numbers inside other
        // rows' addresses.
        deadBytes -= texts[text].size();
        texts[text].clear();
    }
}

void SheetStore::Mirror::compactIfWasteful() {
    std::uint64_t live = 0;
    for (const auto bytes : liveBytes) live += bytes;
    // Waiting until dead bytes outweigh the live ones by a fixed margin keeps small sheets from
    // being copied at every edit.
    if (deadBytes <= live + kTailTextBytes) return;
    ByteBuffer all;
    all.reserve(live);
    for (auto& row : rows) {
        const char* at = cellsAt(row.at);
        const std::uint64_t offset = all.size();
        all.append(at, sheetPackedRowBytes(at));
        // A bare offset is a full address here, since the new text will be number 0. The old texts
        // must stay until the loop ends, as later rows are still read from them.
        row.at = offset;
    }
    texts.clear();
    texts.push_back(std::move(all));
    liveBytes.assign(1, texts.back().size());
    deadBytes = 0;
}

}  // namespace gridlark::server
