#include "sheet_store.h"

#include "service.h"

#include "parser/parser.h"

#include <algorithm>
#include <future>
#include <string_view>

namespace gridlark::server {

namespace {

// Changes of one batch beyond this many are not logged: the sheet's log restarts instead, and
// older copies synchronise whole, which is cheaper than replaying them.
constexpr std::size_t kMaxLoggedChangesPerBatch = 20000;

void appendEscaped(std::string& out, const std::string& text) {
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
bool validUtf8(const std::string& text) {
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
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

void appendChange(std::string& out, const CellChange& change) {
    out += "{\"row\":";
    out += std::to_string(change.row);
    out += ",\"col\":";
    out += std::to_string(change.col);
    if (change.oldValue) {
        out += ",\"oldValue\":";
        appendEscaped(out, *change.oldValue);
    }
    if (change.newValue) {
        out += ",\"newValue\":";
        appendEscaped(out, *change.newValue);
    }
    out += change.type == 'I' ? ",\"type\":\"INSERT\"}" : change.type == 'U' ? ",\"type\":\"UPDATE\"}" : ",\"type\":\"DELETE\"}";
}

// Feeds the UTF-16 code units of a text, as the client reads it, to `feed`.
template <typename Feed>
void feedText(const std::string& text, Feed&& feed) {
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

}  // namespace

// ---- packed rows

void PackedRows::addCell(std::string_view text) {
    std::uint64_t length = std::uint64_t(text.size()) + 1;
    while (length >= 0x80) {
        bytes_.push_back(char(0x80 | (length & 0x7F)));
        length >>= 7;
    }
    bytes_.push_back(char(length));
    bytes_.append(text);
}

void PackedRows::endRow() {
    bytes_.push_back('\0');
    ++count_;
}

void PackedRows::clear() {
    std::string().swap(bytes_);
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

SheetStore::RowSums SheetStore::sumsOf(const Cells& cells) {
    // A cell's hash is the client's: over the UTF-16 code units of "row:col:text", modulo 2^32,
    // which is the hash of the row number's digits times 31^n plus the hash of the n units of
    // ":col:text" that follow them.
    RowSums sums;
    for (std::size_t j = 0; j < cells.size(); ++j) {
        if (cells[j].empty()) continue;
        std::uint32_t hash = 0, scale = 1;
        auto feed = [&hash, &scale](std::uint32_t unit) {
            hash = hash * 31u + unit;
            scale *= 31u;
        };
        feed(':');
        feedNumber(j, feed);
        feed(':');
        feedText(cells[j], feed);
        sums.scale += scale;
        sums.rest += hash;
    }
    return sums;
}

std::uint32_t SheetStore::rowHash(std::size_t position, const RowSums& sums) { return numberHash(position) * sums.scale + sums.rest; }

std::vector<SheetInfo> SheetStore::sheetsOf(std::int64_t spreadsheetId) {
    std::vector<SheetInfo> result;
    Stmt s = db_.prepare(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets "
        "WHERE spreadsheet_id = ? ORDER BY order_index, id");
    s.bind(1, spreadsheetId);
    while (s.step())
        result.push_back({s.integer(0), s.integer(1), s.text(2), int(s.integer(3)), s.integer(4), s.integer(5), s.integer(6)});
    return result;
}

std::optional<SheetInfo> SheetStore::sheet(std::int64_t sheetId) {
    Stmt s = db_.prepare(
        "SELECT id, spreadsheet_id, name, order_index, updated_at, version, min_version FROM sheets WHERE id = ?");
    s.bind(1, sheetId);
    if (!s.step()) return std::nullopt;
    return SheetInfo{s.integer(0), s.integer(1), s.text(2), int(s.integer(3)), s.integer(4), s.integer(5), s.integer(6)};
}

std::optional<SheetInfo> SheetStore::sheetByName(std::int64_t spreadsheetId, const std::string& name) {
    const auto id = db_.queryInt("SELECT id FROM sheets WHERE spreadsheet_id = ? AND name = ?", spreadsheetId, name);
    if (!id) return std::nullopt;
    return sheet(*id);
}

SheetStore::Mirror& SheetStore::mirror(std::int64_t sheetId) {
    auto it = mirrors_.find(sheetId);
    if (it != mirrors_.end()) return it->second;
    Mirror m;
    Stmt s = db_.prepare("SELECT id, ord, cells FROM rows WHERE sheet_id = ? ORDER BY ord");
    s.bind(1, sheetId);
    while (s.step()) {
        Cells cells = decodeCells(s.text(2));
        const RowSums sums = sumsOf(cells);
        m.rows.push_back({s.integer(0), s.real(1), std::move(cells), sums});
    }
    return mirrors_.emplace(sheetId, std::move(m)).first->second;
}

std::vector<Cells> SheetStore::rowsCopy(std::int64_t sheetId) {
    const Mirror& m = mirror(sheetId);
    std::vector<Cells> rows;
    rows.reserve(m.rows.size());
    for (const auto& row : m.rows) rows.push_back(row.cells);
    return rows;
}

std::size_t SheetStore::rowCount(std::int64_t sheetId) { return mirror(sheetId).rows.size(); }

void SheetStore::forget(std::int64_t sheetId) {
    mirrors_.erase(sheetId);
    ++edits_[sheetId];
}

void SheetStore::abort(const Batch& batch) {
    for (auto id : batch.touched) {
        mirrors_.erase(id);
        ++edits_[id];
    }
}

void SheetStore::touch(Batch& batch, std::int64_t sheetId) {
    // Every write calls this before it changes the sheet.
    ++edits_[sheetId];
    if (batch.touched.insert(sheetId).second) {
        if (auto info = sheet(sheetId)) batch.spreadsheets.insert(info->spreadsheetId);
    }
}

namespace {
constexpr std::string_view kRowInsertedMarker = "row_inserted";
}  // namespace

void SheetStore::logChange(Batch& batch, std::int64_t sheetId, CellChange change) {
    if (batch.pruned.count(sheetId)) return;
    auto& list = batch.changes[sheetId];
    if (list.size() >= kMaxLoggedChangesPerBatch) {
        prune(batch, sheetId);
        return;
    }
    list.push_back(std::move(change));
}

void SheetStore::prune(Batch& batch, std::int64_t sheetId) {
    batch.pruned.insert(sheetId);
    batch.changes.erase(sheetId);
}

std::int64_t SheetStore::insertRow(std::int64_t sheetId, double ord, const Cells& cells) {
    Stmt s = db_.prepare("INSERT INTO rows(sheet_id, ord, cells) VALUES (?, ?, ?)");
    s.bindAll(sheetId, ord, encodeCells(cells));
    s.run();
    return db_.lastId();
}

void SheetStore::writeCells(const Row& row) { db_.run("UPDATE rows SET cells = ? WHERE id = ?", encodeCells(row.cells), row.id); }

std::int64_t SheetStore::createSheet(Batch& batch, std::int64_t spreadsheetId, const std::string& name) {
    const auto order = db_.queryInt("SELECT COALESCE(MAX(order_index) + 1, 0) FROM sheets WHERE spreadsheet_id = ?", spreadsheetId);
    db_.run("INSERT INTO sheets(spreadsheet_id, name, order_index, updated_at, version, min_version) VALUES (?, ?, ?, ?, 0, 0)",
            spreadsheetId, name, order.value_or(0), batch.revision);
    const std::int64_t id = db_.lastId();
    mirrors_[id] = Mirror{};
    touch(batch, id);
    return id;
}

void SheetStore::deleteSheet(Batch& batch, std::int64_t sheetId) {
    touch(batch, sheetId);
    db_.run("DELETE FROM rows WHERE sheet_id = ?", sheetId);
    db_.run("DELETE FROM changes WHERE sheet_id = ?", sheetId);
    db_.run("DELETE FROM sheets WHERE id = ?", sheetId);
    mirrors_.erase(sheetId);
    batch.touched.erase(sheetId);
    batch.changes.erase(sheetId);
    batch.pruned.erase(sheetId);
}

void SheetStore::appendRows(Batch& batch, std::int64_t sheetId, std::vector<Cells> rows) {
    appendEach(batch, sheetId, rows.size(), [&rows](const std::function<void(Cells&&)>& take) {
        for (auto& cells : rows) take(std::move(cells));
    });
}

void SheetStore::appendRows(Batch& batch, std::int64_t sheetId, const PackedRows& rows) {
    appendEach(batch, sheetId, rows.size(), [&rows](const std::function<void(Cells&&)>& take) { rows.forEach(take); });
}

void SheetStore::appendEach(Batch& batch, std::int64_t sheetId, std::size_t count,
                            const std::function<void(const std::function<void(Cells&&)>&)>& each) {
    touch(batch, sheetId);
    Mirror& m = mirror(sheetId);
    // Made room for at once: grown by doubling, the rows would be moved and held twice over.
    m.rows.reserve(m.rows.size() + count);
    Stmt s = db_.prepare("INSERT INTO rows(sheet_id, ord, cells) VALUES (?, ?, ?)");
    each([&](Cells&& cells) {
        const double ord = m.rows.empty() ? 1.0 : m.rows.back().ord + 1.0;
        s.reset();
        s.bindAll(sheetId, ord, encodeCells(cells));
        s.run();
        const std::size_t position = m.rows.size();
        const RowSums sums = sumsOf(cells);
        if (m.checksumValid) m.checksum += rowHash(position, sums);
        // An appended row comes after every other: a key already held keeps its first row.
        if (m.keyIndexColumn >= 0 && std::size_t(m.keyIndexColumn) < cells.size() &&
            !m.keyIndex.emplace(cells[std::size_t(m.keyIndexColumn)], ord).second)
            m.keysRepeat = true;
        logInsertedCells(batch, sheetId, position, cells);
        // The rows given are the mirror's from here on: a large append is not held twice.
        m.rows.push_back({db_.lastId(), ord, std::move(cells), sums});
    });
}

void SheetStore::logInsertedCells(Batch& batch, std::int64_t sheetId, std::size_t position, const Cells& cells) {
    for (std::size_t j = 0; j < cells.size(); ++j) {
        if (cells[j].empty()) continue;
        // An inserted text that reads like the row marker would insert a row on a client that
        // follows by delta: such a text is set as an update, which a client stores as it is.
        const char type = cells[j] == kRowInsertedMarker ? 'U' : 'I';
        logChange(batch, sheetId, {std::int64_t(position), std::int64_t(j), type, std::nullopt, cells[j]});
    }
}

void SheetStore::dropKeyIndex(Mirror& m) {
    m.keyIndex.clear();
    m.keyIndexColumn = -1;
    m.keysRepeat = false;
}

std::optional<std::size_t> SheetStore::findKey(Mirror& m, int column, const std::string& key) {
    for (bool rebuilt = false;; rebuilt = true) {
        if (m.keyIndexColumn != column) {
            dropKeyIndex(m);
            m.keyIndex.reserve(m.rows.size());
            for (const auto& row : m.rows)
                if (std::size_t(column) < row.cells.size() && !m.keyIndex.emplace(row.cells[std::size_t(column)], row.ord).second)
                    m.keysRepeat = true;
            m.keyIndexColumn = column;
        }
        auto it = m.keyIndex.find(key);
        if (it == m.keyIndex.end()) return std::nullopt;
        const auto row = std::lower_bound(m.rows.begin(), m.rows.end(), it->second,
                                          [](const Row& r, double ord) { return r.ord < ord; });
        // The row found must hold the key; should the order ever disagree, the index is built again.
        if (row != m.rows.end() && row->ord == it->second && std::size_t(column) < row->cells.size() &&
            row->cells[std::size_t(column)] == key)
            return std::size_t(row - m.rows.begin());
        if (rebuilt) return std::nullopt;
        dropKeyIndex(m);
    }
}

std::optional<Cells> SheetStore::rowByKey(std::int64_t sheetId, const std::string& key) {
    Mirror& m = mirror(sheetId);
    const auto position = findKey(m, keyColumn(sheetId), key);
    if (!position) return std::nullopt;
    return m.rows[*position].cells;
}

bool SheetStore::updateRow(Batch& batch, std::int64_t sheetId, const Cells& values) {
    Mirror& m = mirror(sheetId);
    const int column = keyColumn(sheetId);
    if (std::size_t(column) >= values.size()) return false;
    const auto position = findKey(m, column, values[std::size_t(column)]);
    if (!position) return false;
    touch(batch, sheetId);
    Row& row = m.rows[*position];
    static const std::string empty;
    const std::size_t width = std::max(row.cells.size(), values.size());
    for (std::size_t j = 0; j < width; ++j) {
        const std::string& before = j < row.cells.size() ? row.cells[j] : empty;
        const std::string& after = j < values.size() ? values[j] : empty;
        if (before != after) logChange(batch, sheetId, {std::int64_t(*position), std::int64_t(j), 'U', before, after});
    }
    const RowSums sums = sumsOf(values);
    if (m.checksumValid) m.checksum += rowHash(*position, sums) - rowHash(*position, row.sums);
    row.cells = values;
    row.sums = sums;
    writeCells(row);
    return true;
}

bool SheetStore::deleteRow(Batch& batch, std::int64_t sheetId, const std::string& key) {
    return deleteRows(batch, sheetId, {key}) == 1;
}

std::size_t SheetStore::deleteRows(Batch& batch, std::int64_t sheetId, const std::vector<std::string>& keys) {
    Mirror& m = mirror(sheetId);
    const std::size_t count = m.rows.size();
    const int column = keyColumn(sheetId);
    // Positions are those of the sheet before this call; a Fenwick tree counts the rows already
    // deleted before each one, which gives its position at its turn, the one the log records.
    std::vector<bool> gone(count, false);
    std::vector<std::uint32_t> tree(count + 1, 0);
    auto goneBefore = [&tree](std::size_t position) {
        std::uint32_t sum = 0;
        for (std::size_t i = position; i > 0; i -= i & (~i + 1)) sum += tree[i];
        return sum;
    };
    Stmt remove = db_.prepare("DELETE FROM rows WHERE id = ?");
    std::size_t deleted = 0;
    for (const auto& key : keys) {
        auto position = findKey(m, column, key);
        // The index holds a key's first row; a key given again means the next row with it.
        while (position && gone[*position]) {
            std::optional<std::size_t> next;
            for (std::size_t i = *position + 1; i < count && !next; ++i) {
                const auto& cells = m.rows[i].cells;
                if (!gone[i] && std::size_t(column) < cells.size() && cells[std::size_t(column)] == key) next = i;
            }
            position = next;
        }
        if (!position) continue;
        if (deleted == 0) touch(batch, sheetId);
        remove.reset();
        remove.bind(1, m.rows[*position].id);
        remove.run();
        logChange(batch, sheetId, {std::int64_t(*position - goneBefore(*position)), -1, 'D', std::nullopt, std::nullopt});
        gone[*position] = true;
        for (std::size_t i = *position + 1; i <= count; i += i & (~i + 1)) ++tree[i];
        ++deleted;
    }
    if (deleted == 0) return 0;
    // Rows before the first one removed keep their places and their part of the checksum; those
    // after it move up and are summed again from their kept sums. With every key held once, the
    // removed keys leave the index and the others still find their rows by their order.
    const std::size_t first = std::size_t(std::find(gone.begin(), gone.end(), true) - gone.begin());
    if (m.checksumValid)
        for (std::size_t i = first; i < count; ++i) m.checksum -= rowHash(i, m.rows[i].sums);
    const bool keepIndex = m.keyIndexColumn == column && !m.keysRepeat;
    std::size_t kept = first;
    for (std::size_t i = first; i < count; ++i) {
        if (gone[i]) {
            if (keepIndex && std::size_t(column) < m.rows[i].cells.size()) m.keyIndex.erase(m.rows[i].cells[std::size_t(column)]);
            continue;
        }
        // Never onto itself: a vector moved onto itself ends empty.
        if (kept != i) m.rows[kept] = std::move(m.rows[i]);
        ++kept;
    }
    m.rows.resize(kept);
    if (!keepIndex) dropKeyIndex(m);
    if (m.checksumValid)
        for (std::size_t i = first; i < kept; ++i) m.checksum += rowHash(i, m.rows[i].sums);
    return deleted;
}

void SheetStore::renumber(std::int64_t sheetId, Mirror& m) {
    (void)sheetId;
    Stmt s = db_.prepare("UPDATE rows SET ord = ? WHERE id = ?");
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        m.rows[i].ord = double(i + 1);
        s.reset();
        s.bindAll(double(i + 1), m.rows[i].id);
        s.run();
    }
}

void SheetStore::insertRows(Batch& batch, std::int64_t sheetId, std::vector<std::pair<std::int64_t, Cells>> rows) {
    touch(batch, sheetId);
    Mirror& m = mirror(sheetId);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, cells] : rows) {
        const std::size_t position = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(index, 0)), m.rows.size());
        double before = position == 0 ? 0.0 : m.rows[position - 1].ord;
        double after = position == m.rows.size() ? before + 2.0 : m.rows[position].ord;
        double ord = (before + after) / 2;
        if (!(ord > before && ord < after)) {
            renumber(sheetId, m);
            dropKeyIndex(m);
            before = position == 0 ? 0.0 : m.rows[position - 1].ord;
            after = position == m.rows.size() ? before + 2.0 : m.rows[position].ord;
            ord = (before + after) / 2;
        }
        const std::int64_t id = insertRow(sheetId, ord, cells);
        m.rows.insert(m.rows.begin() + std::ptrdiff_t(position), Row{id, ord, cells, sumsOf(cells)});
        logChange(batch, sheetId, {std::int64_t(position), 0, 'I', std::nullopt, std::string(kRowInsertedMarker)});
        logInsertedCells(batch, sheetId, position, cells);
        // The index finds rows by their order, which an insertion keeps, unless the new row's key
        // is already held (which row comes first is then unknown to it) or the rows were renumbered.
        const std::size_t at = std::size_t(m.keyIndexColumn);
        if (m.keyIndexColumn >= 0 && at < cells.size() && !m.keyIndex.emplace(cells[at], ord).second) dropKeyIndex(m);
    }
    m.checksumValid = false;
}

void SheetStore::clearSheet(Batch& batch, std::int64_t sheetId) {
    touch(batch, sheetId);
    db_.run("DELETE FROM rows WHERE sheet_id = ?", sheetId);
    mirrors_[sheetId] = Mirror{};
    prune(batch, sheetId);
}

void SheetStore::replaceRows(Batch& batch, std::int64_t sheetId, const std::vector<Cells>& rows) {
    clearSheet(batch, sheetId);
    appendRows(batch, sheetId, rows);
    prune(batch, sheetId);
}

void SheetStore::editColumns(Batch& batch, std::int64_t sheetId, const std::function<bool(std::size_t, Cells&)>& edit) {
    touch(batch, sheetId);
    Mirror& m = mirror(sheetId);
    // The cells move in memory first; those that now read differently are logged while the
    // batch's log has room, so that copies of the sheet follow the change by delta.
    std::vector<std::size_t> changed;
    Cells before;
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        Row& row = m.rows[i];
        const bool logging = !batch.pruned.count(sheetId);
        if (logging) before = row.cells;
        if (!edit(i, row.cells)) continue;
        if (logging) logDifferences(batch, sheetId, i, before, row.cells);
        changed.push_back(i);
    }
    dropKeyIndex(m);
    m.checksumValid = false;
    // Every cell may have moved: the rows changed are summed again on another thread while they
    // are written, one pass through one statement, so the read that follows need not sum them.
    Mirror& moved = m;
    auto summing = std::async(std::launch::async, [&moved, &changed] {
        for (const std::size_t i : changed) moved.rows[i].sums = sumsOf(moved.rows[i].cells);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < moved.rows.size(); ++i) sum += rowHash(i, moved.rows[i].sums);
        return sum;
    });
    Stmt write = db_.prepare("UPDATE rows SET cells = ? WHERE id = ?");
    for (const std::size_t i : changed) {
        write.reset();
        write.bindAll(encodeCells(m.rows[i].cells), m.rows[i].id);
        write.run();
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
        logChange(batch, sheetId,
                  {std::int64_t(position), std::int64_t(j), now.empty() ? 'D' : 'U',
                   old.empty() ? std::nullopt : std::optional<std::string>(old),
                   now.empty() ? std::nullopt : std::optional<std::string>(now)});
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
    Mirror& m = mirror(sheetId);
    for (std::size_t i = m.rows.size(); i < values.size(); ++i) {
        Cells cells(at + 1);
        cells[at] = values[i];
        const double ord = m.rows.empty() ? 1.0 : m.rows.back().ord + 1.0;
        const RowSums sums = sumsOf(cells);
        m.rows.push_back({insertRow(sheetId, ord, cells), ord, cells, sums});
        if (m.checksumValid) m.checksum += rowHash(i, sums);
        if (!values[i].empty()) logChange(batch, sheetId, {std::int64_t(i), column, 'U', std::nullopt, values[i]});
    }
}

const std::map<std::string, int>& SheetStore::keyColumnsOf(std::int64_t spreadsheetId) {
    static const std::map<std::string, int> none;
    const auto meta = sheetByName(spreadsheetId, kMetadatasSheet);
    if (!meta) return none;
    // Read again only after the outline sheet changed, in this batch or another.
    const std::uint64_t edits = edits_[meta->id];
    auto cached = keyColumns_.find(spreadsheetId);
    if (cached != keyColumns_.end() && cached->second.first == edits) return cached->second.second;
    std::map<std::string, int> columns;
    Grid grid;
    for (const auto& row : mirror(meta->id).rows) {
        QStringList cells;
        for (const auto& cell : row.cells) cells.append(QString::fromStdString(cell));
        grid.append(cells);
    }
    try {
        const SheetDescriptorMap descriptors = Parser().parseDescriptors(grid);
        for (const auto& [code, descriptor] : descriptors) {
            int index = 0, found = 0;
            for (const auto& [columnCode, column] : descriptor.columns) {
                if (columnCode == descriptor.primaryKeyColumn) found = index;
                ++index;
            }
            columns[code.toStdString()] = found;
        }
    } catch (const std::exception& error) {
        logLine(std::string("schema outline unreadable, key column 0 assumed: ") + error.what());
    }
    auto& entry = keyColumns_[spreadsheetId];
    entry = {edits, std::move(columns)};
    return entry.second;
}

int SheetStore::keyColumn(std::int64_t sheetId) {
    const auto info = sheet(sheetId);
    if (!info) return 0;
    const auto& columns = keyColumnsOf(info->spreadsheetId);
    auto it = columns.find(info->name);
    return it == columns.end() ? 0 : it->second;
}

void SheetStore::finish(Batch& batch) {
    Stmt stamp = db_.prepare("UPDATE sheets SET updated_at = ?, version = version + 1 WHERE id = ?");
    Stmt restart = db_.prepare("UPDATE sheets SET min_version = version, log_count = 0 WHERE id = ?");
    Stmt log = db_.prepare(
        "INSERT INTO changes(sheet_id, version, data, change_count, created_at) "
        "VALUES (?, (SELECT version FROM sheets WHERE id = ?), ?, ?, ?)");
    for (const auto sheetId : batch.touched) {
        stamp.reset();
        stamp.bindAll(batch.revision, sheetId);
        stamp.run();
        if (batch.pruned.count(sheetId)) {
            db_.run("DELETE FROM changes WHERE sheet_id = ?", sheetId);
            restart.reset();
            restart.bind(1, sheetId);
            restart.run();
            continue;
        }
        const auto& list = batch.changes[sheetId];
        json data = json::array();
        for (const auto& c : list)
            data.push_back({c.row, c.col, std::string(1, c.type), c.oldValue ? json(*c.oldValue) : json(nullptr),
                            c.newValue ? json(*c.newValue) : json(nullptr)});
        log.reset();
        log.bindAll(sheetId, sheetId, data.dump(-1, ' ', false, json::error_handler_t::replace), std::int64_t(list.size()),
                    batch.revision);
        log.run();
        const auto count = db_.queryInt("SELECT log_count FROM sheets WHERE id = ?", sheetId).value_or(0) + std::int64_t(list.size());
        trimLog(sheetId, count, batch.revision);
    }
}

void SheetStore::trimLog(std::int64_t sheetId, std::int64_t count, std::int64_t now) {
    // The oldest versions go first, while the log holds more changes than its limit or they are
    // older than its age limit; a copy from a version before the first one kept gets the whole
    // sheet, every later copy still a delta.
    const std::int64_t cutoff = now - changeLogMaxAgeMicros;
    std::optional<std::int64_t> lastDropped;
    {
        Stmt oldestFirst = db_.prepare("SELECT version, change_count, created_at FROM changes WHERE sheet_id = ? ORDER BY version");
        oldestFirst.bind(1, sheetId);
        while (oldestFirst.step()) {
            if (count <= std::int64_t(changeLogLimit) && oldestFirst.integer(2) >= cutoff) break;
            lastDropped = oldestFirst.integer(0);
            count -= oldestFirst.integer(1);
        }
    }
    if (lastDropped) {
        db_.run("DELETE FROM changes WHERE sheet_id = ? AND version <= ?", sheetId, *lastDropped);
        db_.run("UPDATE sheets SET min_version = MAX(min_version, ?) WHERE id = ?", *lastDropped, sheetId);
    }
    db_.run("UPDATE sheets SET log_count = ? WHERE id = ?", std::max<std::int64_t>(count, 0), sheetId);
}

std::string SheetStore::cellChecksum(std::int64_t sheetId) {
    Mirror& m = mirror(sheetId);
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
    std::size_t total = 0, size = out.size() + tail.size() + 64;
    for (const auto& row : rows)
        for (const auto& cell : row) size += cell.empty() ? 0 : cell.size() + 48;
    out.reserve(size);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            if (rows[i][j].empty()) continue;
            if (total++) out += ',';
            appendChange(out, {std::int64_t(i), std::int64_t(j), 'I', std::nullopt, rows[i][j]});
        }
    out += "],\"isFullSync\":true,\"totalChanges\":" + std::to_string(total);
    out += tail;
    return out;
}

SyncAnswer SheetStore::sync(std::int64_t sheetId, std::optional<std::int64_t> lastKnown,
                            const std::optional<std::string>& metadatasCode) {
    const auto info = sheet(sheetId);
    if (!info) fail(404, "sheet not found");
    const bool delta = lastKnown && *lastKnown >= info->minVersion && *lastKnown <= info->version;
    SyncAnswer answer;
    std::string& out = answer.head;
    out += "{\"sheetId\":" + std::to_string(sheetId) + ",\"version\":" + std::to_string(info->version) + ",\"changes\":[";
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
        answer.full = true;
        answer.rows = rowsCopy(sheetId);
        answer.tail = std::move(tail);
        return answer;
    }
    std::size_t total = 0;
    Stmt s = db_.prepare("SELECT data FROM changes WHERE sheet_id = ? AND version > ? ORDER BY version");
    s.bindAll(sheetId, *lastKnown);
    while (s.step()) {
        const json data = json::parse(s.text(0), nullptr, false);
        if (!data.is_array()) continue;
        for (const auto& item : data) {
            CellChange c{item[0].get<std::int64_t>(), item[1].get<std::int64_t>(), item[2].get<std::string>()[0],
                         item[3].is_null() ? std::nullopt : std::optional<std::string>(item[3].get<std::string>()),
                         item[4].is_null() ? std::nullopt : std::optional<std::string>(item[4].get<std::string>())};
            if (total++) out += ',';
            appendChange(out, c);
        }
    }
    out += "],\"isFullSync\":false,\"totalChanges\":" + std::to_string(total);
    out += tail;
    return answer;
}

}  // namespace gridlark::server
