#include "sheet_store.h"

#include "sheet_store_parts.h"
#include "service.h"

#include "parser/parser.h"
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <string_view>

namespace gridlark::server {

using namespace sheet_store_parts;

// ---- holding sheets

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
        const auto slot = slotOf(sheetId);
        if (!slot) continue;
        // Never waits: a copy another request holds may be the one that catches up.
        const std::unique_lock lock(slot->lock, std::try_to_lock);
        if (!lock.owns_lock() || slot->detached || !slot->mirror || slot->mirror->pending) continue;
        storage_->expectLog(sheetId, slot->mirror->version);
    }
}

void SheetStore::expectSpreadsheetRead(std::int64_t spreadsheetId) {
    if (!othersWrote_.load(std::memory_order_relaxed)) return;
    for (const auto sheetId : storage_->readSheetsToFollow(spreadsheetId)) {
        const auto slot = slotOf(sheetId);
        if (!slot) continue;
        const std::unique_lock lock(slot->lock, std::try_to_lock);
        if (!lock.owns_lock() || slot->detached || !slot->mirror || slot->mirror->pending) continue;
        storage_->expectLogInRead(sheetId, slot->mirror->version);
    }
}

void SheetStore::followLogsRead() {
    for (const auto& [sheetId, after] : storage_->logsReadAhead()) {
        const auto slot = slotOf(sheetId);
        if (!slot) continue;
        const std::unique_lock lock(slot->lock, std::try_to_lock);
        // A copy that moved since its log was asked for catches up when next used, as without it.
        if (!lock.owns_lock() || slot->detached || !slot->mirror || slot->mirror->pending ||
            slot->mirror->version != after)
            continue;
        (void)mirror(*slot, sheetId);
    }
}

std::shared_ptr<SheetSlot> SheetStore::slotOf(std::int64_t sheetId) {
    std::lock_guard guard(slotsLock_);
    const auto it = slots_.find(sheetId);
    return it == slots_.end() ? nullptr : it->second;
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
    } catch (const StorageError& error) {
        // A write begun on what the process knew fails whole when that no longer holds: it is
        // made again the longer way, not read again here on a transaction that failed.
        if (error.guessMissed()) throw;
        logLine(std::string("change log not followed, sheet read again: ") + error.what());
        return false;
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

namespace {

// Whether a text goes into JSON as it is: valid UTF-8 (no overlong form, surrogate or code point
// past U+10FFFF) holding nothing that JSON escapes.
bool jsonAsIs(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            if (*p < 0x20 || *p == '"' || *p == '\\') return false;
            ++p;
            continue;
        }
        const std::size_t size = utf8SequenceAt(p, end);
        if (size == 0) return false;
        p += size;
    }
    return true;
}

}  // namespace

std::string SheetStore::rowsJson(std::int64_t sheetId) {
    const SheetHold holding = hold(sheetId);
    const Mirror& m = mirror(*holding.slot_, sheetId);
    std::uint64_t bytes = 2;
    for (const auto live : m.liveBytes) bytes += live;
    std::string out;
    out.reserve(std::size_t(bytes + bytes / 4 + 4 * m.rows.size()));
    out += '[';
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        if (r > 0) out += ',';
        out += '[';
        PackedCells cells = m.cells(m.rows[r]);
        std::string_view cell;
        for (bool first = true; cells.next(cell); first = false) {
            if (!first) out += ',';
            if (jsonAsIs(cell)) {
                out += '"';
                out += cell;
                out += '"';
            } else {
                out += nlohmann::json(std::string(cell)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
        out += ']';
    }
    out += ']';
    return out;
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