#include "store/async/raw_rows.h"

#include "model/sheet_datas.h"

#include "platform/worker.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/files/local_names.h"
#include "store/files/sheet_file.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QHash>
#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <QSet>
#include <optional>
#include <vector>

namespace gridlark {

namespace {
void releaseRawRowsMemo(RawRowsMemo* memo) {
    qsizetype rows = 0;
    for (const auto& [sheet, sheetRows] : *memo) rows += sheetRows.size();
    QCoreApplication* application = QCoreApplication::instance();
    if (rows >= kSheetRowsBuiltInPlace && application && application->thread() == QThread::currentThread()) {
        workerPool()->start([memo] { delete memo; });
        return;
    }
    delete memo;
}
}  // namespace

std::shared_ptr<RawRowsMemo> newRawRowsMemo() {
    return std::shared_ptr<RawRowsMemo>(new RawRowsMemo, releaseRawRowsMemo);
}

std::shared_ptr<RawRowsMemo> newRawRowsMemo(const RawRowsMemo& from) {
    return std::shared_ptr<RawRowsMemo>(new RawRowsMemo(from), releaseRawRowsMemo);
}

RawRow rawRowOf(const SheetRow& row) {
    RawRow raw;
    const QStringList codes = row.codes();
    const QStringList texts = row.texts();
    raw.reserve(size_t(codes.size()));
    for (qsizetype i = 0; i < codes.size(); ++i) raw.insert({codes.at(i), texts.at(i)});
    return raw;
}

namespace {

const SheetDescriptor& descriptorOrThrow(const MetaDatas& metadatas, const QString& sheet) {
    auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

std::optional<QString> keyOf(const FileUpdate& update, const QString& keyColumn) {
    auto it = update.datas.find(keyColumn);
    if (it == update.datas.end()) return std::nullopt;
    return it->second;
}

// A row of every stored column, empty: every row has the same columns, so one hashed template is
// copied and its cells filled in.
RawRow emptyRowOf(const SheetDescriptor& descriptor) {
    RawRow empty;
    empty.reserve(size_t(descriptor.columns.size()));
    for (const auto& [code, column] : descriptor.columns) empty.insert({code, QString()});
    return empty;
}

RawRow rowOf(const RawRow& empty, const QStringList& cells) {
    RawRow row = empty;
    qsizetype i = 0;
    for (auto it = row.begin(); it != row.end() && i < cells.size(); ++it, ++i) it.value() = cells[i];
    return row;
}

const QString& keyCellOf(const RawRow& row, const QString& keyColumn) {
    static const QString none;
    auto cell = row.find(keyColumn);
    return cell == row.end() ? none : cell->second;
}

void indexKeys(KeyedRows& keyed, const QString& keyColumn) {
    keyed.lastByKey.clear();
    keyed.lastByKey.reserve(keyed.rows.size());
    keyed.repeatedKeys = false;
    for (qsizetype i = 0; i < keyed.rows.size(); ++i) {
        auto cell = keyed.rows[i].find(keyColumn);
        if (cell == keyed.rows[i].end()) continue;
        auto known = keyed.lastByKey.find(cell->second);
        if (known != keyed.lastByKey.end()) {
            keyed.repeatedKeys = true;
            *known = i;
        } else {
            keyed.lastByKey.insert(cell->second, i);
        }
    }
}

bool sameRow(const QStringList& a, const QStringList& b) {
    return a.constData() == b.constData() && a.size() == b.size();
}

// The positions in `before`, in order, of its rows that `after` no longer has, when `after` is a
// copy made from `before` (the rows a change left alone are shared): a row that does not line up
// while the next one does went away; one that lines up with a row not shared was changed. Only
// which rows are passed over cheaply depends on this: rows not shared are compared by their cells.
std::vector<qsizetype> goneRows(const SheetGrid& before, const SheetGrid& after) {
    std::vector<qsizetype> gone;
    qsizetype j = 0;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (j < after.size() && sameRow(before.at(i), after.at(j))) {
            ++j;
        } else if (j >= after.size() || (i + 1 < before.size() && sameRow(before.at(i + 1), after.at(j)))) {
            gone.push_back(i);
        } else {
            ++j;
        }
    }
    return gone;
}

// Brings rows built from `before` up to `after`, the next copy of the same sheet. A copy made
// from the last one shares the rows a change left alone, so that most rows are told unchanged
// without reading their cells, and rows removed are found without building the others again.
// False, with `keyed` left as it was, when the list is shared: the caller builds them again.
bool bringUpToDate(KeyedRows& keyed, const SheetGrid& before, const SheetGrid& after, const RawRow& empty,
                   const QString& keyColumn) {
    if (keyed.rows.size() != before.size() || !keyed.rows.isDetached()) return false;
    const std::vector<qsizetype> gone = goneRows(before, after);
    // With keys held twice, an earlier row may become the last of its key: the keys are indexed
    // again. Otherwise the keys of the rows gone leave the index and later rows move up.
    bool keysMoved = !gone.empty() && keyed.repeatedKeys;
    if (!gone.empty()) {
        qsizetype write = 0;
        size_t next = 0;
        for (qsizetype read = 0; read < keyed.rows.size(); ++read) {
            if (next < gone.size() && gone[next] == read) {
                ++next;
                if (!keysMoved) {
                    auto cell = keyed.rows.at(read).find(keyColumn);
                    if (cell != keyed.rows.at(read).end()) {
                        auto known = keyed.lastByKey.find(cell->second);
                        if (known != keyed.lastByKey.end() && *known == read) keyed.lastByKey.erase(known);
                    }
                }
                continue;
            }
            if (write != read) keyed.rows[write] = std::move(keyed.rows[read]);
            ++write;
        }
        keyed.rows.resize(write);
        if (!keysMoved) {
            for (auto it = keyed.lastByKey.begin(); it != keyed.lastByKey.end(); ++it) {
                it.value() -= qsizetype(std::upper_bound(gone.begin(), gone.end(), it.value()) - gone.begin());
            }
        }
    }
    const qsizetype kept = keyed.rows.size();
    size_t next = 0;
    qsizetype i = 0;
    for (qsizetype k = 0; k < kept; ++k, ++i) {
        while (next < gone.size() && gone[next] == i) {
            ++next;
            ++i;
        }
        const QStringList& was = before.at(i);
        const QStringList& is = after.at(k);
        if (sameRow(was, is) || was == is) continue;
        RawRow row = rowOf(empty, is);
        if (keyCellOf(row, keyColumn) != keyCellOf(keyed.rows.at(k), keyColumn)) keysMoved = true;
        keyed.rows[k] = std::move(row);
    }
    // No reserve here: QList::reserve of an exact size copies every row whenever it grows, which
    // made each appended row cost the whole sheet; appends alone grow the list geometrically.
    for (qsizetype k = kept; k < after.size(); ++k) {
        keyed.rows.append(rowOf(empty, after.at(k)));
        if (keysMoved) continue;
        auto cell = keyed.rows.constLast().find(keyColumn);
        if (cell == keyed.rows.constLast().end()) continue;
        auto known = keyed.lastByKey.find(cell->second);
        if (known != keyed.lastByKey.end()) {
            keyed.repeatedKeys = true;
            *known = k;
        } else {
            keyed.lastByKey.insert(cell->second, k);
        }
    }
    if (keysMoved) indexKeys(keyed, keyColumn);
    return true;
}

// Lets a grid go. The last hold on a large one frees its list of rows, one release per row: that
// is done on a worker thread (the rows' texts are shared and immutable), off the pass's path.
void letGo(SheetGrid grid) {
    QThreadPool* pool = workerPool();  // none once the process is ending
    if (pool && grid.size() >= kSheetRowsBuiltInPlace && grid.isDetached()) {
        pool->start([grid = std::move(grid)]() mutable { grid = {}; });
    }
}

// What the allocator takes for one block beside its contents: Qt's header of a shared array and
// the allocator's own bookkeeping, about.
constexpr qint64 kBlockBytes = 32;

qint64 rowBytes(const QStringList& row) {
    if (row.isEmpty()) return 0;
    qint64 bytes = kBlockBytes + qint64(row.size()) * qint64(sizeof(QString));
    for (const QString& cell : row) {
        if (!cell.isEmpty()) bytes += kBlockBytes + 2 * (qint64(cell.size()) + 1);
    }
    return bytes;
}

// The bytes the written copy holds that `shared` (the back store's copy of the sheet; null for none)
// does not hold too. Rows count as shared only when they are the very rows of `shared`, in the
// same order: a copy made from the other shares the rows a change left alone. A row lined up
// wrongly is counted whole, texts included: the count errs high, never low. Counting stops once
// past `limit`.
qint64 bytesHeldAlone(const WrittenSheet& written, const SheetGrid* shared, qint64 limit) {
    const SheetGrid& grid = written.grid;
    // Where each row's text starts is the copy's own.
    const qint64 starts = kBlockBytes + qint64(written.rowStarts.size() * sizeof(qint64));
    if (shared && grid.constData() == shared->constData() && grid.size() == shared->size()) return starts;
    qint64 bytes = starts + kBlockBytes + qint64(grid.size()) * qint64(sizeof(QStringList));
    const qsizetype others = shared ? shared->size() : 0;
    qsizetype j = 0;
    for (qsizetype i = 0; i < grid.size() && bytes <= limit; ++i) {
        const QStringList& row = grid.at(i);
        if (j < others && sameRow(shared->at(j), row)) {
            ++j;
            continue;
        }
        // The other copy has a row more here (removed from this one, or inserted there).
        if (j + 1 < others && sameRow(shared->at(j + 1), row)) {
            j += 2;
            continue;
        }
        bytes += rowBytes(row);
        // A row changed on either side stands where the other's was, unless the other's row is
        // this copy's next one (a row inserted here): then only this copy moves on.
        if (j < others && !(i + 1 < grid.size() && sameRow(shared->at(j), grid.at(i + 1)))) ++j;
    }
    return bytes;
}

bool unassignedKey(const QStringList& row, int keyPosition) {
    return row.size() > keyPosition && row.at(keyPosition) == QLatin1String("?");
}

}  // namespace

RawRows::RawRows(std::shared_ptr<AbstractFilesStore> filesStore, std::shared_ptr<BackStore> backStore,
                 RawRowsSchemaSource* schema)
    : filesStore_(std::move(filesStore)), backStore_(std::move(backStore)), schema_(schema) {
    saves_->source = schema;
    saves_->backStore = backStore_;
    std::vector<std::weak_ptr<Saves>>& every = everySaves();
    std::erase_if(every, [](const std::weak_ptr<Saves>& saves) { return saves.expired(); });
    every.push_back(saves_);
}

RawRows::~RawRows() {
    saves_->source = nullptr;
    // Gone in the middle of a pass: the held copies are still written, on their own.
    holds_ = 0;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->unsaved) startSaving(it.key(), std::move(it->grid));
    }
}

void RawRows::holdCopies() { ++holds_; }

Task<void> RawRows::releaseCopies() {
    if (holds_ == 0 || --holds_ > 0) co_return;
    co_await saveHeldCopies();
    // A copy held again meanwhile (another hold began while this one wrote) stays.
    if (holds_ > 0) co_return;
    // The first copies may be the last holds on large grids.
    for (auto it = held_.begin(); it != held_.end(); ++it) letGo(std::move(it->first));
    held_.clear();
}

Task<void> RawRows::saveHeldCopiesIfDue() {
    if (unsavedSince_ == 0) co_return;
    // A clock set back since the copies were held would make the wait count from a time still to
    // come, and keep them out of the folder for as long as it was moved: they are written now.
    const qint64 waited = nowMs() - unsavedSince_;
    if (waited >= kHeldSaveDelayMs || waited < 0) co_await saveHeldCopies();
}

Task<void> RawRows::saveHeldCopies() {
    unsavedSince_ = 0;
    QStringList sheets;
    for (auto it = held_.cbegin(); it != held_.cend(); ++it) {
        if (it->unsaved) sheets << it.key();
    }
    for (const QString& sheet : sheets) {
        auto held = held_.find(sheet);
        if (held == held_.end() || !held->unsaved) continue;
        held->unsaved = false;
        Task<std::shared_ptr<const WrittenSheet>> saving = save(sheet, held->grid);
        const quint64 serial = saves_->latest.value(sheet);
        // Reported as any failed save, never thrown: the copy is the service's, kept for offline use.
        co_await finishSaving(std::move(saving), filesStore_, saves_, sheet, serial);
    }
}

Task<std::shared_ptr<const WrittenSheet>> RawRows::save(const QString& sheet, SheetGrid grid) {
    std::shared_ptr<const WrittenSheet> previous = saves_->written.value(sheet);
    dropWritten(*saves_, sheet);
    saves_->latest.insert(sheet, ++saves_->saves);
    ++saves_->running[sheet];
    return filesStore_->saveSheetCopy(sheet, std::move(grid), std::move(previous));
}

std::shared_ptr<const WrittenSheet> RawRows::keptWrittenCopy(const QString& sheet) {
    auto kept = saves_->written.constFind(sheet);
    if (kept == saves_->written.constEnd()) return nullptr;
    std::optional<FileStamp> stamp;
    try {
        stamp = filesStore_->sheetStamp(sheet);
    } catch (const std::exception&) {
        // A folder that cannot be looked at is read as usual, which reports what is wrong.
    }
    // Written since by someone else, removed, or no longer to be told apart: read as usual.
    if (!stamp || *stamp != (*kept)->stamp) {
        dropWritten(*saves_, sheet);
        return nullptr;
    }
    // The back store's copy may have moved on since the copy was counted.
    recountWritten(*saves_, sheet);
    return saves_->written.value(sheet);
}

void RawRows::keepWritten(const std::shared_ptr<Saves>& saves, const QString& sheet,
                          std::shared_ptr<const WrittenSheet> written) {
    dropWritten(*saves, sheet);
    recountWritten(*saves, QString());
    std::shared_ptr<BackStore> back = saves->backStore.lock();
    const qint64 room = saves->bound - saves->keptBytes;
    const qint64 bytes = bytesHeldAlone(*written, back ? back->keptSheetRows(sheet) : nullptr, room);
    if (bytes > room) return;
    saves->keptBytes += bytes;
    saves->bytes.insert(sheet, bytes);
    saves->written.insert(sheet, written);
    scheduleRecount(saves);
    // Let go after a while unless a later save replaced it.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    std::weak_ptr<Saves> weakSaves = saves;
    std::weak_ptr<const WrittenSheet> watched = written;
    QTimer::singleShot(kKeptWrittenMs, application, [weakSaves, sheet, watched] {
        std::shared_ptr<Saves> stillSaves = weakSaves.lock();
        std::shared_ptr<const WrittenSheet> still = watched.lock();
        if (stillSaves && still && stillSaves->written.value(sheet) == still) dropWritten(*stillSaves, sheet);
    });
}

void RawRows::dropWritten(Saves& saves, const QString& sheet) {
    saves.keptBytes -= saves.bytes.take(sheet);
    saves.written.remove(sheet);
}

void RawRows::recountWritten(Saves& saves, const QString& sheet) {
    std::shared_ptr<BackStore> back = saves.backStore.lock();
    for (auto it = saves.written.cbegin(); it != saves.written.cend(); ++it) {
        if (!sheet.isEmpty() && it.key() != sheet) continue;
        // Past the bound a copy goes whatever its exact count: counting stops there.
        const qint64 bytes = bytesHeldAlone(**it, back ? back->keptSheetRows(it.key()) : nullptr, saves.bound);
        qint64& counted = saves.bytes[it.key()];
        saves.keptBytes += bytes - counted;
        counted = bytes;
    }
    while (saves.keptBytes > saves.bound && !saves.bytes.isEmpty()) {
        auto largest = std::max_element(saves.bytes.cbegin(), saves.bytes.cend());
        dropWritten(saves, largest.key());
    }
}

void RawRows::scheduleRecount(const std::shared_ptr<Saves>& saves) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || saves->recountDue) return;
    saves->recountDue = true;
    std::weak_ptr<Saves> weakSaves = saves;
    QTimer::singleShot(kKeptRecountMs, application, [weakSaves] {
        std::shared_ptr<Saves> still = weakSaves.lock();
        if (!still) return;
        still->recountDue = false;
        if (still->written.isEmpty()) return;
        recountWritten(*still, QString());
        scheduleRecount(still);
    });
}

void RawRows::setKeptWrittenBound(qint64 bytes) {
    saves_->bound = bytes;
    recountWritten(*saves_, QString());
}

void RawRows::dropWrittenCopies() { dropEveryWritten(*saves_); }

void RawRows::dropEveryWritten(Saves& saves) {
    saves.written.clear();
    saves.bytes.clear();
    saves.keptBytes = 0;
}

std::vector<std::weak_ptr<RawRows::Saves>>& RawRows::everySaves() {
    static std::vector<std::weak_ptr<Saves>> every;
    return every;
}

void RawRows::dropAllWrittenCopies() {
    for (const std::weak_ptr<Saves>& weakSaves : everySaves()) {
        if (std::shared_ptr<Saves> saves = weakSaves.lock()) dropEveryWritten(*saves);
    }
}

std::shared_ptr<const KeyedRows> RawRows::keptKeyedRows(const QList<RawRow>& rows, const QString& sheet) const {
    auto held = held_.constFind(sheet);
    if (held == held_.constEnd() || !held->keyed) return nullptr;
    const QList<RawRow>& kept = held->keyed->rows;
    if (kept.size() != rows.size() || kept.constData() != rows.constData()) return nullptr;
    return held->keyed;
}

Task<std::shared_ptr<const KeyedRows>> RawRows::keyedRows(QString sheet) {
    std::shared_ptr<const MetaDatas> metadatas = co_await schema_->getMetadatas();
    const SheetDescriptor& descriptor = descriptorOrThrow(*metadatas, sheet);
    const QString keyColumn = descriptor.primaryKeyColumn;
    SheetGrid grid = co_await lastGrid(metadatas, sheet, false);
    // A copy read from the folder while held stays in memory like a downloaded one.
    if (holds_ > 0 && !held_.contains(sheet)) hold(sheet, grid);
    auto held = held_.find(sheet);
    if (held != held_.end() && held->grid.constData() != grid.constData()) held = held_.end();
    if (held != held_.end() && held->keyed) {
        // Copied into a local: QCoro's return_value moves from any non-const lvalue it is given.
        std::shared_ptr<const KeyedRows> kept;
        if (held->keyedGrid.constData() == grid.constData() && held->keyedGrid.size() == grid.size()) {
            kept = held->keyed;
        } else if (held->keyed.use_count() == 1 &&
                   bringUpToDate(*held->keyed, held->keyedGrid, grid, emptyRowOf(descriptor), keyColumn)) {
            // Brought up to date in place only while nobody else holds the rows.
            letGo(std::exchange(held->keyedGrid, grid));
            kept = held->keyed;
        }
        if (kept) co_return kept;
    }
    auto build = [grid, metadatas, sheet, keyColumn] {
        auto keyed = std::make_shared<KeyedRows>();
        keyed->rows = transformSheetRowsToMap(grid, *metadatas, sheet);
        indexKeys(*keyed, keyColumn);
        return keyed;
    };
    std::shared_ptr<KeyedRows> keyed;
    if (grid.size() < kSheetRowsBuiltInPlace) {
        keyed = build();
    } else {
        keyed = co_await runOnWorker(std::move(build));
    }
    // The held copy may have moved on while the rows were built on the worker.
    held = held_.find(sheet);
    if (held != held_.end() && held->grid.constData() == grid.constData()) {
        held->keyed = keyed;
        letGo(std::exchange(held->keyedGrid, std::move(grid)));
    }
    co_return keyed;
}

RawRows::HeldCopy& RawRows::hold(const QString& sheet, SheetGrid grid) {
    auto held = held_.find(sheet);
    if (held == held_.end()) {
        held = held_.insert(sheet, HeldCopy{});
        held->first = grid;
        held->firstId = copyIds_.value(sheet);
    }
    held->grid = std::move(grid);
    return *held;
}

std::optional<RawRows::HeldChange> RawRows::heldChange(const QString& sheet) const {
    auto held = held_.constFind(sheet);
    if (held == held_.constEnd()) return std::nullopt;
    return HeldChange{held->first, held->firstId, held->grid, copyIds_.value(sheet)};
}

void RawRows::startSaving(const QString& sheet, SheetGrid grid) {
    // A copy downloaded first in a hold follows the one kept from the last write, whose rows the
    // new one mostly shares: that one is held first.
    if (holds_ > 0 && !held_.contains(sheet)) {
        if (std::shared_ptr<const WrittenSheet> kept = saves_->written.value(sheet)) hold(sheet, kept->grid);
    }
    copyIds_.insert(sheet, ++lastCopyId_);
    if (holds_ > 0) {
        HeldCopy& held = hold(sheet, std::move(grid));
        held.unsaved = true;
        if (unsavedSince_ == 0) unsavedSince_ = nowMs();
        return;
    }
    // Started here (a small copy is written at once), awaited by the watcher.
    Task<std::shared_ptr<const WrittenSheet>> saving = save(sheet, std::move(grid));
    spawn(finishSaving(std::move(saving), filesStore_, saves_, sheet, saves_->latest.value(sheet)));
}

Task<void> RawRows::finishSaving(Task<std::shared_ptr<const WrittenSheet>> saving,
                                 std::shared_ptr<AbstractFilesStore> files, std::shared_ptr<Saves> saves, QString sheet,
                                 quint64 serial) {
    (void)files;  // kept alive while its save runs
    std::exception_ptr failure;
    auto ended = [&saves, &sheet] {
        if (--saves->running[sheet] <= 0) saves->running.remove(sheet);
        saves->ended.notifyAll();
    };
    try {
        std::shared_ptr<const WrittenSheet> written = co_await std::move(saving);
        saves->failed.remove(sheet);
        if (written && saves->source && saves->latest.value(sheet) == serial) keepWritten(saves, sheet, written);
        ended();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    ended();
    saves->failed.insert(sheet);
    QString reason;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        // A failure of no known type has no text: the line still names the sheet.
    }
    Logger::error(QStringLiteral("local copy of the sheet ") + sheet + QStringLiteral(" not saved: ") + reason);
    if (saves->source) saves->source->sheetCopyNotSaved(sheet, failure);
}

Task<QList<RawRow>> RawRows::getLastSheetRawData(QString sheet, bool forceReload) {
    std::shared_ptr<const MetaDatas> metadatas = co_await schema_->getMetadatas();
    SheetGrid grid = co_await lastGrid(metadatas, sheet, forceReload);
    if (grid.size() < kSheetRowsBuiltInPlace) co_return transformSheetRowsToMap(grid, *metadatas, sheet);
    // Named, not a temporary in the awaited expression: the compiler mishandles those.
    auto transform = [grid = std::move(grid), metadatas, sheet] {
        return transformSheetRowsToMap(grid, *metadatas, sheet);
    };
    co_return co_await runOnWorker(std::move(transform));
}

Task<void> RawRows::downloadCopy(QString sheet) {
    std::shared_ptr<const MetaDatas> metadatas = co_await schema_->getMetadatas();
    co_await lastGrid(metadatas, sheet, true);
}

Task<SheetGrid> RawRows::lastGrid(std::shared_ptr<const MetaDatas> metadatas, QString sheet, bool forceReload) {
    AbstractFilesStore::SheetCopy copy = co_await lastCopy(std::move(metadatas), std::move(sheet), forceReload, false);
    co_return std::move(copy.grid);
}

Task<AbstractFilesStore::SheetCopy> RawRows::lastCopy(std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                                      bool forceReload, bool textWanted) {
    using SheetCopy = AbstractFilesStore::SheetCopy;
    auto loadLocal = [this, textWanted](const QString& sheet) -> Task<std::optional<SheetCopy>> {
        // Whatever the folder holds now is a copy of its own.
        std::optional<SheetCopy> copy;
        if (textWanted) {
            copy = co_await filesStore_->loadSheetCopy(sheet);
        } else if (std::optional<SheetGrid> grid = co_await filesStore_->loadSheetFile(sheet)) {
            copy = SheetCopy{nullptr, std::move(*grid)};
        }
        copyIds_.insert(sheet, ++lastCopyId_);
        co_return copy;
    };
    if (!forceReload) {
        auto held = held_.constFind(sheet);
        if (held != held_.constEnd()) co_return SheetCopy{nullptr, held->grid};
    }
    std::optional<SheetCopy> local;
    bool download = forceReload || (saves_->failed.contains(sheet) && backStore_->isAvailable());
    if (!download) {
        // A copy of ours still being written would be read once it lands (the folder's reads wait
        // for its writes): waited for here, it is then the one kept, and is not read back.
        for (std::shared_ptr<Saves> saves = saves_; saves->running.value(sheet) > 0 && saves->source;)
            co_await saves->ended.next();
        if (std::shared_ptr<const WrittenSheet> kept = keptWrittenCopy(sheet)) co_return SheetCopy{nullptr, kept->grid};
        std::exception_ptr unreadable;
        try {
            local = co_await loadLocal(sheet);
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("local copy of the sheet ") + sheet + QStringLiteral(" unreadable: ") +
                          QString::fromUtf8(e.what()));
            unreadable = std::current_exception();
        }
        download = !local.has_value();
        // Whatever the back store remembers of earlier reads was saved to that copy: changes
        // since then would stand for the whole sheet. The read that follows brings it whole.
        if (download) backStore_->forgetSheetCopy(sheet);
        if (unreadable && !backStore_->isAvailable()) std::rethrow_exception(unreadable);
    }
    if (!backStore_->isAvailable() || !download) {
        if (!local) local = co_await loadLocal(sheet);
        if (!local) throw AppException(QStringLiteral("No local copy of the sheet ") + sheet);
        co_return std::move(*local);
    }

    SheetGrid grid = co_await loadBackstoreDatas(metadatas, sheet);
    bool keysAssigned = false;
    auto descriptor = metadatas->descriptors.find(sheet);
    if (descriptor != metadatas->descriptors.end()) {
        const PersistentColumnMap& columns = descriptor->second.columns;
        auto keyColumn = columns.find(descriptor->second.primaryKeyColumn);
        if (keyColumn != columns.end()) {
            const int keyPosition = int(keyColumn - columns.begin());
            // A held copy known to hold no such key spares reading the rows the new one shares.
            auto held = held_.constFind(sheet);
            const SheetGrid* checked = held != held_.constEnd() && held->keysAssigned ? &held->grid : nullptr;
            // A key the service has not assigned yet: read once more and take that grid as it is.
            if (checkIdentifiers(grid, keyPosition, sheet, checked)) {
                grid = co_await loadBackstoreDatas(metadatas, sheet);
            } else {
                keysAssigned = true;
            }
        }
    }
    startSaving(sheet, grid);
    if (holds_ > 0) held_[sheet].keysAssigned = keysAssigned;
    co_return SheetCopy{nullptr, std::move(grid)};
}

Task<SheetGrid> RawRows::loadBackstoreDatas(std::shared_ptr<const MetaDatas> metadatas, QString sheet) {
    if (!metadatas->descriptors.contains(sheet)) throw AppException(QStringLiteral("sheet not defined"));
    std::optional<SheetGrid> grid;
    try {
        grid = co_await backStore_->getRawSheet(sheet);
    } catch (const BackStoreHttpException&) {
        std::optional<QString> label;
        if (auto cached = schema_->cachedMetadatas()) {
            auto it = cached->descriptors.find(sheet);
            if (it != cached->descriptors.end()) label = it->second.label;
        }
        throw StoreSheetException(sheet, label);
    }
    co_return std::move(*grid);
}

bool RawRows::checkIdentifiers(const SheetGrid& grid, int keyPosition, const QString& sheet, const SheetGrid* checked) {
    bool found = false;
    auto check = [&](const QStringList& row) {
        if (!unassignedKey(row, keyPosition)) return;
        Logger::debug(sheet + QStringLiteral(" contains empty identifier"));
        found = true;
    };
    if (!checked) {
        for (const QStringList& row : grid) check(row);
        return found;
    }
    // Rows shared with the checked copy hold no such key: only the others are read.
    const std::vector<qsizetype> gone = goneRows(*checked, grid);
    size_t next = 0;
    qsizetype i = 0;
    for (qsizetype k = 0; k < grid.size(); ++k, ++i) {
        while (next < gone.size() && gone[next] == i) {
            ++next;
            ++i;
        }
        if (i < checked->size() && sameRow(checked->at(i), grid.at(k))) continue;
        check(grid.at(k));
    }
    return found;
}

QList<RawRow> RawRows::transformSheetRowsToMap(const SheetGrid& grid, const MetaDatas& metadatas,
                                               const QString& sheet) {
    const RawRow empty = emptyRowOf(descriptorOrThrow(metadatas, sheet));
    QList<RawRow> rows;
    rows.reserve(grid.size());
    for (const QStringList& cells : grid) rows.append(rowOf(empty, cells));
    return rows;
}

void QueueOverlay::apply(const FileUpdate& update, Target& target) {
    if (update.sheetName != sheet_) return;
    if (update.action == FileUpdate::kModify || update.action == FileUpdate::kModifyCache) {
        const auto key = keyOf(update, keyColumn_);
        if (!key) return;
        auto created = createdByKey_.constFind(*key);
        if (created != createdByKey_.constEnd()) {
            target.modifyCreatedRow(*created, *key, update.datas);
        } else {
            target.modifyCopiedRows(*key, update.datas);
        }
    } else if (update.action == FileUpdate::kCreate) {
        const quint64 id = nextId_++;
        target.appendCreatedRow(id, update.datas);
        if (const auto key = keyOf(update, keyColumn_)) createdByKey_.insert(*key, id);
    } else if (update.action == FileUpdate::kRemoveFromCache) {
        const auto key = keyOf(update, keyColumn_);
        if (!key) return;
        auto created = createdByKey_.find(*key);
        if (created != createdByKey_.end()) {
            const quint64 id = *created;
            createdByKey_.erase(created);
            target.removeCreatedRow(id, *key);
        }
        target.removeCopiedRows(*key);
    }
}

namespace {

// The whole queue at once: what the records ask of the copied rows is gathered first and
// carried out in one pass over them.
class GatheringTarget : public QueueOverlay::Target {
public:
    void modifyCopiedRows(const QString& key, const RowValues& values) override {
        RawRow& merged = modifications[key];
        for (const auto& [code, value] : values) merged.insert_or_assign(code, value);
    }
    void removeCopiedRows(const QString& key) override {
        removed.insert(key);
        modifications.remove(key);
    }
    void appendCreatedRow(quint64 id, const RowValues& values) override {
        // Ids are handed out from 0 upwards, one per create: the id is the slot.
        Q_ASSERT(id == created.size());
        created.emplace_back(RawRow(values.begin(), values.end()));
    }
    void modifyCreatedRow(quint64 id, const QString&, const RowValues& values) override {
        RawRow& target = *created[id];
        for (const auto& [code, value] : values) {
            auto cell = target.find(code);
            if (cell != target.end()) cell.value() = value;
        }
    }
    void removeCreatedRow(quint64 id, const QString&) override { created[id].reset(); }

    // A removed created row leaves an empty slot so that ids stay slots.
    std::vector<std::optional<RawRow>> created;
    QHash<QString, RawRow> modifications;
    QSet<QString> removed;
};

}  // namespace

QList<RawRow> RawRows::applyQueue(QList<RawRow> rows, const QList<FileUpdate>& queue, const QString& sheet,
                                  const QString& keyColumn) {
    return overlayQueue(std::move(rows), queue, sheet, keyColumn).rows;
}

OverlaidRows RawRows::overlayQueue(QList<RawRow> rows, const QList<FileUpdate>& queue, const QString& sheet,
                                   const QString& keyColumn) {
    OverlaidRows overlaid{{}, QueueOverlay(sheet, keyColumn), 0, {}, std::nullopt};
    GatheringTarget target;
    for (const FileUpdate& update : queue) {
        if (update.sheetName != sheet) continue;
        overlaid.records.append(update);
        overlaid.overlay.apply(update, target);
    }

    QList<RawRow>& result = overlaid.rows;
    result.reserve(rows.size() + qsizetype(target.created.size()));
    for (RawRow& row : rows) {
        // A row without a key cell (a sheet whose key column is not stored) has no key: no
        // record names it, not even one whose key is the empty text.
        auto keyCell = target.removed.isEmpty() && target.modifications.isEmpty() ? row.end() : row.find(keyColumn);
        if (keyCell != row.end()) {
            const QString key = keyCell->second;
            if (target.removed.contains(key)) continue;
            auto modified = target.modifications.constFind(key);
            if (modified != target.modifications.constEnd()) {
                // Columns the row lacks are not added.
                for (const auto& [code, value] : *modified) {
                    auto cell = row.find(code);
                    if (cell != row.end()) cell.value() = value;
                }
            }
        }
        result.append(std::move(row));
    }
    overlaid.copiedRows = result.size();
    for (auto& row : target.created)
        if (row) result.append(std::move(*row));
    return overlaid;
}

Task<QList<RawRow>> RawRows::loadRawDatas(QString sheet, bool forceReload) {
    const SheetTextReader plainReader;
    OverlaidRows overlaid = co_await loadOverlaidRawDatas(std::move(sheet), forceReload, false, plainReader);
    co_return std::move(overlaid.rows);
}

Task<OverlaidRows> RawRows::loadOverlaidRawDatas(QString sheet, bool forceReload, bool gridWithoutRecords,
                                                 SheetTextReader reader) {
    Logger::debug(QStringLiteral("loadRawDatas  ") + sheet + QStringLiteral(" forceReload ") +
                  (forceReload ? QStringLiteral("true") : QStringLiteral("false")));
    std::shared_ptr<const MetaDatas> metadatas = co_await schema_->getMetadatas();
    const QString keyColumn = descriptorOrThrow(*metadatas, sheet).primaryKeyColumn;

    AbstractFilesStore::SheetCopy copy = co_await lastCopy(metadatas, sheet, forceReload, bool(reader));
    quint64 copyId = copyIds_.value(sheet);
    SheetGrid grid = std::move(copy.grid);
    bool readByCaller = false;
    const QString fileName = LocalNames::kSheetPrefix + sheet;
    // Built where the rows of a grid are: a text this long holds about kSheetRowsBuiltInPlace
    // short rows.
    constexpr qsizetype kTextBuiltInPlace = kSheetRowsBuiltInPlace * 16;
    const bool large = copy.file && copy.file->size() >= kTextBuiltInPlace;
    if (copy.file) {
        // Read, or parsed when the reader cannot, before the queue: a copy that does not parse
        // fails here as a grid read would. The whole text is read only to be parsed, and let go
        // where it was.
        auto read = [file = copy.file, reader, fileName]() {
            std::optional<SheetGrid> parsed;
            if (!reader(*file)) parsed = parseSheetFile(fileName, file->readAll());
            return parsed;
        };
        std::optional<SheetGrid> parsed;
        std::exception_ptr unreadable;
        try {
            if (large) {
                parsed = co_await runOnWorker(std::move(read));
            } else {
                parsed = read();
            }
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("local copy of the sheet ") + sheet + QStringLiteral(" unreadable: ") +
                          QString::fromUtf8(e.what()));
            unreadable = std::current_exception();
        }
        if (unreadable) {
            // A torn copy: what the back store remembers of earlier reads was saved to it, so the
            // sheet is read whole.
            copy.file.reset();
            backStore_->forgetSheetCopy(sheet);
            if (!backStore_->isAvailable()) std::rethrow_exception(unreadable);
            AbstractFilesStore::SheetCopy whole = co_await lastCopy(metadatas, sheet, true, false);
            copyId = copyIds_.value(sheet);
            parsed = std::move(whole.grid);
        }
        if (parsed) {
            grid = std::move(*parsed);
            copy.file.reset();
        } else {
            readByCaller = true;
        }
    }
    QList<FileUpdate> queue = co_await filesStore_->loadSheetUpdates();
    const bool recorded =
        std::any_of(queue.cbegin(), queue.cend(), [&](const FileUpdate& u) { return u.sheetName == sheet; });
    if (readByCaller && (!gridWithoutRecords || recorded)) {
        // The caller's rows cannot serve: the rows are made from the file's text as usual.
        auto parse = [file = copy.file, fileName] { return parseSheetFile(fileName, file->readAll()); };
        if (large) {
            grid = co_await runOnWorker(std::move(parse));
        } else {
            grid = parse();
        }
        readByCaller = false;
    }
    // Let go here, where the sheet's writes that wait for it run.
    copy.file.reset();
    if (gridWithoutRecords && !recorded) {
        OverlaidRows overlaid{{}, QueueOverlay(sheet, keyColumn), 0, {}, std::nullopt};
        overlaid.copyId = copyId;
        if (readByCaller) {
            overlaid.readByCaller = true;
        } else {
            overlaid.grid = std::move(grid);
        }
        co_return overlaid;
    }
    const qsizetype count = grid.size();
    auto overlay = [grid = std::move(grid), metadatas, queue = std::move(queue), sheet, keyColumn, copyId]() mutable {
        QList<RawRow> loaded = transformSheetRowsToMap(grid, *metadatas, sheet);
        grid = {};
        QList<RawRow> rows;
        rows.reserve(loaded.size());
        for (RawRow& row : loaded) {
            // Only an empty key cell drops the row; a row without one stays.
            auto key = row.find(keyColumn);
            if (key == row.end() || !key->second.isEmpty()) rows.append(std::move(row));
        }
        loaded = {};
        OverlaidRows overlaid = overlayQueue(std::move(rows), queue, sheet, keyColumn);
        overlaid.copyId = copyId;
        return overlaid;
    };
    if (count < kSheetRowsBuiltInPlace) co_return overlay();
    co_return co_await runOnWorker(std::move(overlay));
}

Task<QList<RawRow>> RawRows::getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued) {
    // The memo's rows are copied into a local first: QCoro's return_value moves from any
    // non-const lvalue it is given.
    QList<RawRow> rows;
    auto known = memo->find(sheet);
    if (known != memo->end()) {
        rows = known->second;
        co_return rows;
    }
    if (withQueued) {
        rows = co_await loadRawDatas(sheet, false);
    } else if (holds_ > 0) {
        std::shared_ptr<const KeyedRows> keyed = co_await keyedRows(sheet);
        rows = keyed->rows;
    } else {
        rows = co_await getLastSheetRawData(sheet, false);
    }
    memo->insert_or_assign(sheet, rows);
    co_return rows;
}

// ---- the row a write replaces ---------------------------------------------------------------------

Task<std::optional<StoredRow>> RawRows::lastStoredRowWithKey(QString sheet, QString keyColumn, QString key) {
    std::shared_ptr<const MetaDatas> metadatas = co_await schema_->getMetadatas();
    const SheetDescriptor& descriptor = descriptorOrThrow(*metadatas, sheet);
    std::optional<StoredRow> found;
    auto held = held_.find(sheet);
    // The first lookup of a held copy, or one outside a pass, reads the key cells alone and
    // builds the one row it finds: a lone edit's pass then never builds every row of a large
    // sheet. From the second lookup on the copy's rows are kept with their key index, brought up
    // to date with each new copy, so a pass of many records stays linear.
    if (holds_ > 0 && held != held_.end() && (held->keyed || held->lookedUp)) {
        const std::shared_ptr<const KeyedRows> keyed = co_await keyedRows(sheet);
        if (key.isEmpty()) co_return found;
        auto last = keyed->lastByKey.constFind(key);
        if (last != keyed->lastByKey.constEnd()) found = StoredRow{int(*last), keyed->rows.at(*last)};
        co_return found;
    }
    // Read even for an empty key: a copy that cannot be read fails the write either way.
    SheetGrid grid = co_await lastGrid(metadatas, sheet, false);
    if (holds_ > 0) {
        // A copy read from the folder while held stays in memory like a downloaded one.
        if (!held_.contains(sheet)) hold(sheet, grid);
        held_[sheet].lookedUp = true;
    }
    const auto column = descriptor.columns.find(keyColumn);
    if (key.isEmpty() || column == descriptor.columns.end()) co_return found;
    const qsizetype position = column - descriptor.columns.begin();
    for (qsizetype i = grid.size() - 1; i >= 0; --i) {
        const QStringList& cells = grid.at(i);
        if (cells.size() > position && cells.at(position) == key) {
            found = StoredRow{int(i), rowOf(emptyRowOf(descriptor), cells)};
            break;
        }
    }
    co_return found;
}

}  // namespace gridlark
