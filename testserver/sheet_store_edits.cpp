#include "sheet_store_parts.h"

#include <algorithm>
#include <future>
#include <string_view>

namespace gridlark::server {

using namespace sheet_store_parts;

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

}  // namespace gridlark::server
