// The sheet cache: the loaded sheets with the queued records laid over them, the open that
// readers await, and the checksum that writes send.
#include "store/async/sheet_cache.h"

#include "parser/parser.h"
#include "platform/memory.h"
#include "platform/worker.h"
#include "platform/text.h"
#include "store/async/outbox.h"
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "store/files/local_names.h"
#include "store/files/sheet_file.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSet>
#include <QThreadPool>
#include <atomic>
#include <algorithm>
#include <coroutine>
#include <deque>

namespace gridlark {

namespace {
const QString kCacheMetadatasServiceSheet = QStringLiteral("_METADATAS");
const QString kLocalRevision = QStringLiteral("local");

QString cacheBoolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

UIValue cellOf(const QString& code, const QString& text, const SheetDescriptor& descriptor) {
    auto col = descriptor.columns.find(code);
    const PersistentColumnDescriptor* column = col == descriptor.columns.end() ? nullptr : &col->second;
    return UIValue::fromRawValue(text, column);
}

template <typename Values>
SheetRow sheetRowOf(const Values& raw, const SheetDescriptor& descriptor) {
    SheetRow row;
    row.reserve(raw.size());
    // Rows read from a sheet copy hold the columns in the schema's order, under the schema's own
    // code texts: the column at the same place is tried first, before a lookup.
    size_t position = 0;
    for (const auto& [code, text] : raw) {
        const PersistentColumnDescriptor* column = nullptr;
        if (position < descriptor.columns.size()) {
            auto candidate = descriptor.columns.nth(position);
            const QString& known = candidate->first;
            if (known.size() == code.size() && (known.constData() == code.constData() || known == code))
                column = &candidate->second;
        }
        ++position;
        if (!column) {
            row.insert({code, cellOf(code, text, descriptor)});
            continue;
        }
        row.insert({code, UIValue::fromRawValue(text, column)});
    }
    return row;
}

// Empty compact cells for a sheet's stored columns, in the schema's order; null when a column's
// type lacks its format (each row made on its own then meets the error).
std::unique_ptr<CompactCells> compactCellsFor(const SheetDescriptor& descriptor) {
    QStringList codes;
    std::vector<UIValue> prototypes;
    try {
        for (const auto& [code, column] : descriptor.columns) {
            codes << code;
            prototypes.push_back(UIValue::fromRawValue(QString(), &column));
        }
    } catch (const ColumnTypeError&) {
        return nullptr;
    }
    return std::make_unique<CompactCells>(std::move(codes), std::move(prototypes));
}

// Lays records over a loaded sheet's rows in place. Every key of the sheet names one row, so the
// key index finds the row a record names; removed rows leave at the end, at once.
class LoadedSheetTarget : public QueueOverlay::Target {
public:
    LoadedSheetTarget(SheetDatas& datas, const SheetDescriptor& descriptor, qsizetype copiedRows)
        : datas_(datas), descriptor_(descriptor), copiedRows_(copiedRows) {}

    void modifyCopiedRows(const QString& key, const RowValues& values) override {
        const int row = datas_.getIndiceByPrimaryKey(key).value_or(-1);
        if (row >= 0 && row < copiedRows_) setCells(row, values);
    }
    void removeCopiedRows(const QString& key) override {
        const int row = datas_.getIndiceByPrimaryKey(key).value_or(-1);
        if (row >= 0 && row < copiedRows_) removed_.insert(row);
    }
    void appendCreatedRow(quint64, const RowValues& values) override {
        auto key = values.find(descriptor_.primaryKeyColumn);
        // A second row under a key already used (removed rows keep theirs until the end).
        if (key != values.end() && datas_.getIndiceByPrimaryKey(key->second)) {
            reloadNeeded = true;
            return;
        }
        datas_.appendRow(sheetRowOf(values, descriptor_));
    }
    void modifyCreatedRow(quint64, const QString& key, const RowValues& values) override {
        const int row = datas_.getIndiceByPrimaryKey(key).value_or(-1);
        if (row < copiedRows_) {
            reloadNeeded = true;
            return;
        }
        setCells(row, values);
    }
    void removeCreatedRow(quint64, const QString& key) override {
        const int row = datas_.getIndiceByPrimaryKey(key).value_or(-1);
        if (row < copiedRows_) {
            reloadNeeded = true;
            return;
        }
        removed_.insert(row);
    }

    // Drops the removed rows; returns how many rows of the sheet copy remain.
    qsizetype finish() {
        QList<int> rows(removed_.begin(), removed_.end());
        std::sort(rows.begin(), rows.end());
        datas_.removeRows(rows);
        return copiedRows_ - std::count_if(rows.begin(), rows.end(), [this](int row) { return row < copiedRows_; });
    }

    bool reloadNeeded = false;

private:
    void setCells(int row, const RowValues& values) {
        // Columns the row lacks are not added.
        for (const auto& [code, value] : values) {
            const auto current = std::as_const(datas_.datas)[row].text(code);
            if (!current || *current == value) continue;
            datas_.setCell(row, code, cellOf(code, value, descriptor_));
        }
    }

    SheetDatas& datas_;
    const SheetDescriptor& descriptor_;
    qsizetype copiedRows_;
    QSet<int> removed_;
};

// The records of one sheet among `queue`, in their order.
QList<FileUpdate> recordsOf(const QList<FileUpdate>& queue, const QString& sheet) {
    QList<FileUpdate> records;
    for (const FileUpdate& record : queue) {
        if (record.sheetName == sheet) records.append(record);
    }
    return records;
}
}  // namespace

// What a loaded sheet keeps to take records queued after it was read.
struct SheetOverlayState {
    // The schema the rows were built with.
    std::shared_ptr<const MetaDatas> metadatas;
    QueueOverlay overlay;
    qsizetype copiedRows = 0;
    // The sheet's queued records laid over the rows, in queue order.
    QList<FileUpdate> records;
    // The rows as plain texts, index-aligned with the SheetDatas' rows: what the checks and the
    // removal planning read. Made from the loaded rows when first asked for, and dropped when
    // they change, so that the sheet is not held twice.
    std::optional<QList<RawRow>> rows;
    // The loaded rows `rows` were made from.
    std::weak_ptr<const SheetDatas> rowsSource;
};

namespace {
QList<RawRow> plainRowsOf(const SheetDatas& datas) {
    QList<RawRow> rows;
    rows.reserve(datas.datas.size());
    for (const SheetRow& row : datas.datas) {
        RawRow& raw = rows.emplace_back();
        const QStringList codes = row.codes();
        const QStringList texts = row.texts();
        raw.reserve(size_t(codes.size()));
        for (qsizetype i = 0; i < codes.size(); ++i) raw.insert({codes.at(i), texts.at(i)});
    }
    return rows;
}
}  // namespace

// ---- the open --------------------------------------------------------------------------------

// One open of the spreadsheet and its outcome. A new open gets a new state, so a waiter resumed
// after it began still reads the outcome of the open it waited for.
struct SheetCache::OpenState {
    OpenPhase phase = OpenPhase::idle;
    std::exception_ptr failure;
    std::deque<std::coroutine_handle<>> waiters;

    void end(std::exception_ptr error) {
        phase = error ? OpenPhase::failed : OpenPhase::opened;
        failure = std::move(error);
        // Resumed from the event loop, never inside the stack of whoever ended the open.
        while (!waiters.empty()) {
            auto next = waiters.front();
            waiters.pop_front();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [next]() { next.resume(); }, Qt::QueuedConnection);
        }
    }
};

struct SheetCache::OpenAwaiter {
    // A plain pointer, as in AsyncMutex: opened() keeps the state alive.
    OpenState* state;
    bool await_ready() const noexcept { return state->phase == OpenPhase::opened || state->phase == OpenPhase::failed; }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

SheetCache::SheetCache() : open_(std::make_shared<OpenState>()) {}

SheetCache::~SheetCache() {
    if (!open_->waiters.empty())
        endOpen(std::make_exception_ptr(AppException(QStringLiteral("The spreadsheet is closed."))));
}

SheetCache::OpenPhase SheetCache::openPhase() const { return open_->phase; }

Task<void> SheetCache::opened() {
    std::shared_ptr<OpenState> state = open_;
    co_await OpenAwaiter{state.get()};
    if (state->phase == OpenPhase::failed) std::rethrow_exception(state->failure);
}

void SheetCache::beginOpen() {
    if (open_->phase == OpenPhase::opening) return;
    open_ = std::make_shared<OpenState>();
    open_->phase = OpenPhase::opening;
}

void SheetCache::finishOpen() { endOpen(nullptr); }

void SheetCache::failOpen(std::exception_ptr error) { endOpen(std::move(error)); }

void SheetCache::endOpen(std::exception_ptr error) {
    // An open that already ended keeps its outcome for its waiters; the new outcome is a new one.
    if (open_->phase == OpenPhase::opened || open_->phase == OpenPhase::failed) open_ = std::make_shared<OpenState>();
    open_->end(std::move(error));
}

// ---- sheet caches ----------------------------------------------------------------------------

Task<void> SheetCache::loadUIDatasSync(QString sheet, bool forceReload) {
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("loadUIDatas  ") + sheet + QStringLiteral(" forceReload ") +
                  cacheBoolText(forceReload) + QLatin1Char(' '));
    auto metadatas = co_await neighbours_->metadatas();
    auto it = metadatas->descriptors.find(sheet);
    if (it == metadatas->descriptors.end()) {
        if (forceReload) entries_.erase(sheet);
        co_return;
    }
    struct Built {
        std::shared_ptr<SheetDatas> datas;
        std::shared_ptr<SheetOverlayState> overlay;
    };
    // A sheet copy in the local folder goes from its file to the compact cells and the indexes
    // at once, on the worker that reads it, a piece of its text at a time: the text is never
    // held whole beside the cells. Those rows serve unless the queue has records of the sheet.
    auto fromText = std::make_shared<Built>();
    SheetTextReader reader = [fromText, metadatas, sheet](SheetFile& file) {
        const SheetDescriptor& descriptor = metadatas->descriptors.at(sheet);
        std::unique_ptr<CompactCells> cells = compactCellsFor(descriptor);
        if (!cells) return false;
        // The keys are hashed as they are read, for the key index.
        const int keyPosition = cells->position(descriptor.primaryKeyColumn);
        cells->hashWhileReading({keyPosition});
        auto source = [&file](char* into, qint64 room) { return file.read(into, room); };
        if (!cells->appendJsonRows(source, file.size(), keyPosition)) return false;
        cells->squeeze();
        QList<SheetRow> rows;
        const int count = cells->rowCount();
        // Room for rows that writes add later: growing the list moves every row. Only the rows
        // written now go in large pages: the room stays unresident until a write uses it.
        rows.reserve(count + count / 16 + 16);
        adviseLargePages(rows.data(), size_t(count) * sizeof(SheetRow));
        for (int row = 0; row < count; ++row) rows.emplace_back(cells.get(), row);
        fromText->datas = std::make_shared<SheetDatas>(std::move(cells), std::move(rows), descriptor.columns,
                                                       descriptor.virtualColumns, descriptor.primaryKeyColumn,
                                                       descriptor.refDisplayName);
        return true;
    };
    auto reading = rawRows_->loadOverlaidRawDatas(sheet, forceReload, /*gridWithoutRecords=*/true, std::move(reader));
    OverlaidRows overlaid = co_await std::move(reading);
    const quint64 copyId = overlaid.copyId;
    if (!overlaid.readByCaller && fromText->datas) {
        // Rows read for nothing (the queue has records of the sheet) go on a worker thread.
        workerPool()->start([dropped = std::move(*fromText)]() mutable { dropped = Built(); });
    }

    const qsizetype count = overlaid.grid ? overlaid.grid->size() : overlaid.rows.size();
    auto build = [overlaid = std::move(overlaid), metadatas, sheet, fromText]() mutable {
        if (overlaid.readByCaller) {
            // No record of the sheet: every row is one of the copy, and every key names one row
            // as far as the key index tells.
            Built built = std::move(*fromText);
            const qsizetype rows = built.datas->datas.size();
            const int keyPosition =
                built.datas->compactCells() ? built.datas->compactCells()->position(built.datas->primaryKeyColumn) : -1;
            const qsizetype keyed = keyPosition >= 0 ? rows : 0;
            if (built.datas->keyCount() == keyed) {
                built.overlay = std::make_shared<SheetOverlayState>(
                    SheetOverlayState{metadatas, std::move(overlaid.overlay), rows, {}, std::nullopt, {}});
            }
            return built;
        }
        const SheetDescriptor& descriptor = metadatas->descriptors.at(sheet);
        // Rows that hold every stored column in the schema's order, as read from a sheet copy,
        // keep their texts in the sheet's compact cells; any other row (one created by a record
        // with some columns only) holds its own cells.
        std::unique_ptr<CompactCells> cells = compactCellsFor(descriptor);
        const QStringList codes = cells ? cells->codes() : QStringList();
        auto regular = [&codes](const RawRow& row) {
            if (row.size() != size_t(codes.size())) return false;
            qsizetype i = 0;
            for (const auto& [code, text] : row) {
                const QString& known = codes.at(i++);
                if (known.constData() != code.constData() && known != code) return false;
            }
            return true;
        };
        QList<SheetRow> rows;
        // Room for rows that writes add later: growing the list moves every row.
        const qsizetype count = overlaid.grid ? overlaid.grid->size() : overlaid.rows.size();
        rows.reserve(count + count / 16 + 16);
        qsizetype keyed = 0;
        if (overlaid.grid && cells) {
            // The sheet copy as read, no record laid over it: each grid row holds the cells in
            // column order, missing cells are empty, and a row whose key cell is empty is left
            // out, as the plain rows would leave it.
            const int keyPosition = cells->position(descriptor.primaryKeyColumn);
            for (const QStringList& in : std::as_const(*overlaid.grid)) {
                if (keyPosition >= 0 && (in.size() <= keyPosition || in.at(keyPosition).isEmpty())) continue;
                rows.emplace_back(cells.get(), cells->appendRow(in));
            }
            if (keyPosition >= 0) keyed = rows.size();
            overlaid.copiedRows = rows.size();
            overlaid.grid.reset();
        } else if (overlaid.grid) {
            // A column whose type lacks its format: made the plain way, which meets the error.
            QList<RawRow> plain = RawRows::transformSheetRowsToMap(*overlaid.grid, *metadatas, sheet);
            overlaid.grid.reset();
            for (RawRow& row : plain) {
                auto key = row.find(descriptor.primaryKeyColumn);
                if (key == row.end() || !key->second.isEmpty()) overlaid.rows.append(std::move(row));
            }
            overlaid.copiedRows = overlaid.rows.size();
        }
        for (const RawRow& in : std::as_const(overlaid.rows)) {
            if (in.contains(descriptor.primaryKeyColumn)) ++keyed;
            if (cells && regular(in)) {
                QStringList texts;
                texts.reserve(qsizetype(in.size()));
                for (const auto& [code, text] : in) texts << text;
                rows.emplace_back(cells.get(), cells->appendRow(texts));
            } else {
                rows.append(sheetRowOf(in, descriptor));
            }
        }
        if (cells) cells->squeeze();
        overlaid.rows = {};  // the plain rows are not kept: made again when asked for
        Built built;
        built.datas = std::make_shared<SheetDatas>(std::move(cells), std::move(rows), descriptor.columns,
                                                   descriptor.virtualColumns, descriptor.primaryKeyColumn,
                                                   descriptor.refDisplayName);
        // Later records are laid over these rows only while every key names one row: a repeated
        // key leaves rows that the key index cannot tell apart.
        if (built.datas->keyCount() == keyed) {
            built.overlay = std::make_shared<SheetOverlayState>(SheetOverlayState{metadatas,
                                                                                  std::move(overlaid.overlay),
                                                                                  overlaid.copiedRows,
                                                                                  std::move(overlaid.records),
                                                                                  std::nullopt,
                                                                                  {}});
        }
        return built;
    };
    // A large sheet's cells and indexes are built on a worker thread: nothing else holds them yet.
    Built built;
    if (count < kSheetRowsBuiltInPlace) {
        built = build();
    } else {
        built = co_await runOnWorker(std::move(build));
    }
    std::shared_ptr<SheetDatas> datas = std::move(built.datas);
    std::shared_ptr<SheetOverlayState> overlay = std::move(built.overlay);

    QString revision = co_await cachedRevisionOf(sheet);
    const qsizetype loadedCount = datas->datas.size();
    // The rows replaced are freed on a worker thread when nobody else holds them: freeing a large
    // sheet takes longer than the window may wait.
    SheetAsyncCache previous;
    if (auto entry = entries_.find(sheet); entry != entries_.end()) previous = std::move(entry.value());
    entries_.insert_or_assign(sheet, SheetAsyncCache{revision, std::move(datas), std::move(overlay), copyId});
    if (previous.sheetDatas && previous.sheetDatas.use_count() == 1 &&
        previous.sheetDatas->datas.size() >= kSheetRowsBuiltInPlace) {
        workerPool()->start([previous = std::move(previous)]() mutable { previous = SheetAsyncCache(); });
    }
    // The file's text and the work buffers of a large sheet are let go by now: what the
    // allocator kept of them goes back to the system.
    if (loadedCount >= kSheetRowsBuiltInPlace) workerPool()->start([] { releaseFreeMemory(); });
    Logger::debug(QStringLiteral("loadUIDatas  ") + sheet + QStringLiteral(" nb items:") +
                  QString::number(loadedCount) + QStringLiteral(" duration:") + QString::number(nowMs() - started) +
                  QStringLiteral("ms"));
}

Task<QString> SheetCache::cachedRevisionOf(QString sheet) {
    QString revision = kLocalRevision;
    if (neighbours_->spreadsheetInfos()) {
        auto infos = co_await neighbours_->getSpreadsheetInfos();
        auto listed = infos->sheets.find(sheet);
        if (listed != infos->sheets.end()) revision = listed->second.revision;
    }
    co_return revision;
}

Task<void> SheetCache::applyQueuedRecords(QList<FileUpdate> records, QStringList sheets) {
    _clearVirtualColumns();
    for (const FileUpdate& record : records) {
        if (!sheets.contains(record.sheetName)) sheets << record.sheetName;
    }
    const QList<FileUpdate> queue = co_await outbox_->records();
    for (const QString& sheet : sheets) {
        if (layOverCachedSheet(sheet, recordsOf(queue, sheet), recordsOf(records, sheet))) {
            // The entry records the revision the service lists now, as a reload would.
            auto entry = entries_.find(sheet);
            if (entry != entries_.end()) entry.value().revision = co_await cachedRevisionOf(sheet);
            continue;
        }
        co_await loadUIDatasSync(sheet, false);
    }
}

bool SheetCache::cacheStandsFor(const QString& sheet, const QList<FileUpdate>& sheetQueue) const {
    auto entry = entries_.find(sheet);
    if (entry == entries_.end() || !entry->second.overlay || !entry->second.sheetDatas) return false;
    const SheetOverlayState& state = *entry->second.overlay;
    const auto metadatas = neighbours_->cachedMetadatas();
    return metadatas && metadatas == state.metadatas && state.records == sheetQueue;
}

Task<bool> SheetCache::cacheStandsForQueue(QString sheet) {
    const QList<FileUpdate> queue = co_await outbox_->records();
    co_return cacheStandsFor(sheet, recordsOf(queue, sheet));
}

Task<std::optional<QList<RawRow>>> SheetCache::currentRawRows(QString sheet) {
    std::optional<QList<RawRow>> rows;
    if (!co_await cacheStandsForQueue(sheet)) co_return rows;
    SheetAsyncCache& entry = entries_.at(sheet);
    std::shared_ptr<const SheetDatas> datas = entry.sheetDatas;
    if (!entry.overlay->rows || entry.overlay->rowsSource.lock() != datas) {
        // Held by the work while it runs: a write meanwhile edits a copy, never these rows.
        auto plain = [datas] { return plainRowsOf(*datas); };
        QList<RawRow> made;
        if (datas->datas.size() < kSheetRowsBuiltInPlace) {
            made = plain();
        } else {
            made = co_await runOnWorker(std::move(plain));
        }
        // The cache may have moved on while the rows were made.
        auto now = entries_.find(sheet);
        if (now == entries_.end() || now->second.sheetDatas != datas || !now->second.overlay) co_return rows;
        now.value().overlay->rows = std::move(made);
        now.value().overlay->rowsSource = datas;
    }
    rows = entries_.at(sheet).overlay->rows;
    co_return rows;
}

Task<std::shared_ptr<const SheetDatas>> SheetCache::currentSheet(QString sheet) {
    // A copy: given the entry's own pointer, co_return would move it out of the cache.
    std::shared_ptr<const SheetDatas> datas;
    if (co_await cacheStandsForQueue(sheet)) datas = entries_.at(sheet).sheetDatas;
    co_return datas;
}

Task<std::optional<QHash<QString, QPair<RawRow, std::optional<QString>>>>> SheetCache::currentRowsWithNext(
    QString sheet, QStringList keys) {
    std::optional<QHash<QString, QPair<RawRow, std::optional<QString>>>> rows;
    if (!co_await cacheStandsForQueue(sheet)) co_return rows;
    const std::shared_ptr<const SheetDatas> datas = entries_.at(sheet).sheetDatas;
    rows.emplace();
    for (const QString& key : std::as_const(keys)) {
        if (key.isEmpty()) continue;
        const std::optional<int> index = datas->getIndiceByPrimaryKey(key);
        if (!index || *index < 0 || *index >= datas->datas.size()) continue;
        std::optional<QString> next;
        if (*index + 1 < datas->datas.size())
            next = datas->datas[*index + 1].text(datas->primaryKeyColumn).value_or(QString());
        rows->insert(key, {rawRowOf(datas->datas[*index]), next});
    }
    co_return rows;
}

std::optional<QList<qsizetype>> SheetCache::cachedPositions(const QList<RawRow>& rows, const QString& sheet,
                                                            const QString& column, const QString& value) const {
    auto entry = entries_.find(sheet);
    if (entry == entries_.end() || !entry->second.overlay || !entry->second.sheetDatas || value.isEmpty()) {
        return std::nullopt;
    }
    // The same list, not an equal one: only then are the positions those of the cached rows.
    const SheetOverlayState& state = *entry->second.overlay;
    if (!state.rows || state.rowsSource.lock() != entry->second.sheetDatas) return std::nullopt;
    const QList<RawRow>& cached = *state.rows;
    if (rows.size() != cached.size() || rows.constData() != cached.constData()) return std::nullopt;
    const SheetDatas& datas = *entry->second.sheetDatas;
    QList<qsizetype> positions;
    if (column == datas.primaryKeyColumn) {
        // Every key names one row while the cache keeps its overlay.
        if (const std::optional<int> at = datas.getIndiceByPrimaryKey(value)) positions.append(*at);
        return positions;
    }
    const std::optional<std::span<const int>> found = datas.referencingPositions(column, value);
    if (!found) return std::nullopt;
    // Rows without a key are not in the index; the callers pass over such rows anyway.
    positions.reserve(qsizetype(found->size()));
    for (int position : *found) positions.append(position);
    return positions;
}

bool SheetCache::layOverCachedSheet(const QString& sheet, const QList<FileUpdate>& sheetQueue,
                                    const QList<FileUpdate>& fresh) {
    auto entry = entries_.find(sheet);
    if (entry == entries_.end() || !entry->second.overlay || !entry->second.sheetDatas) return false;
    SheetOverlayState& state = *entry.value().overlay;
    const auto metadatas = neighbours_->cachedMetadatas();
    if (!metadatas || metadatas != state.metadatas) return false;
    // The cached rows stand for the queue minus the new records; anything else changed the queue
    // behind the cache's back.
    if (sheetQueue.size() != state.records.size() + fresh.size() ||
        !std::equal(state.records.begin(), state.records.end(), sheetQueue.begin()) ||
        !std::equal(fresh.begin(), fresh.end(), sheetQueue.begin() + state.records.size())) {
        return false;
    }
    if (fresh.isEmpty()) return true;
    const SheetDescriptor& descriptor = metadatas->descriptors.at(sheet);
    // A create under a key some row already has would leave two rows with one key.
    QSet<QString> creating;
    for (const FileUpdate& record : fresh) {
        if (record.action != FileUpdate::kCreate) continue;
        auto key = record.datas.find(descriptor.primaryKeyColumn);
        if (key == record.datas.end()) continue;
        if (entry->second.sheetDatas->getIndiceByPrimaryKey(key->second) || creating.contains(key->second)) {
            return false;
        }
        creating.insert(key->second);
    }

    // A reader that holds the rows keeps them unchanged: edit a copy then.
    std::shared_ptr<SheetDatas> datas = entry->second.sheetDatas.use_count() == 1
                                            ? std::const_pointer_cast<SheetDatas>(entry->second.sheetDatas)
                                            : std::make_shared<SheetDatas>(*entry->second.sheetDatas);
    // The overlay is edited on a copy too, so that a record that cannot be laid leaves it whole.
    QueueOverlay overlay = state.overlay;
    // The plain rows no longer stand for the rows once edited: dropped, made again when asked for.
    // A long sheet's are millions of texts, let go of on a worker thread rather than here.
    if (state.rows && state.rows->size() >= kSheetRowsBuiltInPlace)
        workerPool()->start([dropped = std::move(*state.rows)]() mutable { dropped = {}; });
    state.rows.reset();
    state.rowsSource.reset();
    LoadedSheetTarget target(*datas, descriptor, state.copiedRows);
    try {
        for (const FileUpdate& record : fresh) {
            overlay.apply(record, target);
            if (target.reloadNeeded) break;
        }
    } catch (...) {
        // A cell that cannot be made (a column whose type lacks its format): the read that
        // follows meets the same error and reports it.
        target.reloadNeeded = true;
    }
    if (target.reloadNeeded) {
        // Rows edited in place may be half edited: nobody else holds them, and the reload that
        // follows replaces them.
        if (datas == entry->second.sheetDatas) {
            entries_.erase(sheet);
        } else {
            entry.value().overlay = nullptr;
        }
        return false;
    }
    state.copiedRows = target.finish();
    state.overlay = std::move(overlay);
    state.records = sheetQueue;
    entry.value().sheetDatas = std::move(datas);
    return true;
}

Task<void> SheetCache::_updaleLocalSheetDatas(QString sheet, bool synchronizedMode) {
    _clearVirtualColumns();
    if (synchronizedMode) {
        co_await loadUIDatasSync(sheet, false);
    } else {
        auto guard = co_await lock_.lock();
        co_await loadUIDatasSync(sheet, false);
    }
}

Task<void> SheetCache::_updaleLocalSheetsDatas(QStringList sheets, bool synchronizedMode) {
    _clearVirtualColumns();
    AsyncMutex::Guard guard;
    if (!synchronizedMode) guard = co_await lock_.lock();
    // The sheets load side by side: each is read and built on its own worker thread, and the
    // UI thread only hands their results on. Every load is awaited, so none outlives the lock;
    // the first failure is passed on.
    std::vector<Task<void>> loads;
    loads.reserve(size_t(sheets.size()));
    for (const QString& sheet : sheets) loads.push_back(loadUIDatasSync(sheet, false));
    std::exception_ptr failure;
    for (Task<void>& load : loads) {
        try {
            co_await std::move(load);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

Task<void> SheetCache::_loadUISheetDatas(QString sheet, bool synchronizedMode) {
    _clearVirtualColumns();
    if (synchronizedMode) {
        co_await loadUIDatasSync(sheet, true);
    } else {
        auto guard = co_await lock_.lock();
        co_await loadUIDatasSync(sheet, true);
    }
}

Task<std::shared_ptr<const SheetDatas>> SheetCache::getDatas(QString sheet) {
    if (!entries_.contains(sheet)) {
        auto guard = co_await lock_.lock();
        // A load that held the lock meanwhile (the opening's) may have brought the sheet.
        if (!entries_.contains(sheet)) {
            _clearVirtualColumns();
            co_await loadUIDatasSync(sheet, false);
        }
    }
    co_return getSheetDatas(sheet);
}

std::shared_ptr<const SheetDatas> SheetCache::getSheetDatas(const QString& sheet) {
    auto it = entries_.find(sheet);
    if (it == entries_.end()) {
        throw UnavailableSheetsException(QStringList{sheet}, QStringList{labelOf(sheet)});
    }
    return it->second.sheetDatas;
}

Task<void> SheetCache::waitForStoreCachesAvailable() {
    auto metadatas = co_await neighbours_->metadatas();
    if (openPhase() != OpenPhase::opening) {
        QStringList sheets;
        for (const auto& [code, descriptor] : metadatas->descriptors) {
            if (!contains(code)) sheets << code;
        }
        if (sheets.isEmpty()) {
            if (openPhase() != OpenPhase::opened) finishOpen();
            co_return;
        }
        // The open ends once the missing sheets are loaded; waiters that come meanwhile wait for
        // the same end instead of starting loads of their own.
        beginOpen();
        spawn(loadMissingSheets(neighbours_->owner(), this, metadatas, sheets));
    }
    co_await opened();
}

Task<void> SheetCache::loadMissingSheets(std::weak_ptr<void> owner, SheetCache* cache,
                                         std::shared_ptr<const MetaDatas> metadatas, QStringList sheets) {
    auto held = owner.lock();
    if (!held) co_return;
    QStringList missing;
    QStringList labels;
    for (const QString& sheet : sheets) {
        try {
            co_await cache->getDatas(sheet);
        } catch (const std::exception& e) {
            Logger::debug(QStringLiteral("sheet not loaded for the open: ") + sheet + QStringLiteral(": ") +
                          errorText(e));
        }
        if (cache->contains(sheet)) continue;
        missing << sheet;
        auto it = metadatas->descriptors.find(sheet);
        labels << (it != metadatas->descriptors.end() && !it->second.label.isEmpty() ? it->second.label : sheet);
    }
    if (missing.isEmpty()) {
        cache->finishOpen();
    } else {
        cache->failOpen(std::make_exception_ptr(UnavailableSheetsException(missing, labels)));
    }
}

QString SheetCache::labelOf(const QString& sheet) const {
    auto metadatas = neighbours_->cachedMetadatas();
    if (metadatas) {
        auto it = metadatas->descriptors.find(sheet);
        if (it != metadatas->descriptors.end() && !it->second.label.isEmpty()) return it->second.label;
    }
    return sheet;
}

void SheetCache::_clearVirtualColumns() {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto& datas = it.value().sheetDatas;
        if (datas && !datas->virtualValues.isEmpty()) datas->virtualValues = {};
        if (datas) datas->keptListRows.clear();
    }
}

// After records left the queue unsent: the service never had them, so its revisions did not move
// and the refresh kept their effect in the cached sheets. Every sheet whose queued records differ
// from `before` is read again from the service, the records still queued laid over it.
Task<void> SheetCache::reloadSheetsOfDroppedRecords(QList<FileUpdate> before) {
    auto guard = co_await lock_.lock();
    const QList<FileUpdate> after = co_await outbox_->records();
    QStringList changed;
    for (const FileUpdate& record : before) {
        if (changed.contains(record.sheetName)) continue;
        if (recordsOf(before, record.sheetName) != recordsOf(after, record.sheetName)) changed << record.sheetName;
    }
    for (const QString& sheet : changed) {
        _clearVirtualColumns();
        co_await loadUIDatasSync(sheet, true);
    }
}

Task<void> SheetCache::rebuildDeferred() {
    if (!deferred_) co_return;
    const QSet<QString> sheets = std::move(*deferred_);
    deferred_.reset();
    if (sheets.isEmpty()) co_return;
    // Until rebuilt, a cache must not pass for the revision of its copy: a rebuild that fails
    // leaves it to the next revision check.
    for (const QString& sheet : sheets) {
        auto entry = entries_.find(sheet);
        if (entry != entries_.end()) entry.value().revision = QString();
    }
    auto guard = co_await lock_.lock();
    auto metadatas = neighbours_->cachedMetadatas();
    if (!metadatas) co_return;
    const QList<FileUpdate> queue = co_await outbox_->records();
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        if (!sheets.contains(code)) continue;
        _clearVirtualColumns();
        if (keepForHeldCopy(code, queue)) {
            QString revision = co_await cachedRevisionOf(code);
            auto entry = entries_.find(code);
            if (entry != entries_.end()) entry.value().revision = std::move(revision);
            continue;
        }
        // From the copy the pass's revision checks downloaded, which the pass still holds: the
        // service is not asked for the sheet a second time.
        co_await loadUIDatasSync(code, false);
    }
}

namespace {

// Whether the loaded row holds exactly the stored columns with the cells of a copy's row, as a
// row built from it would (a missing cell is empty).
bool rowHoldsCells(const SheetRow& row, const QStringList& cells, const PersistentColumnMap& columns) {
    const QStringList codes = row.codes();
    const QStringList texts = row.texts();
    if (codes.size() != qsizetype(columns.size())) return false;
    qsizetype i = 0;
    for (const auto& [code, column] : columns) {
        const qsizetype at = codes.indexOf(code);
        if (at < 0 || texts.at(at) != (i < cells.size() ? cells.at(i) : QString())) return false;
        ++i;
    }
    return true;
}

}  // namespace

bool SheetCache::keepForHeldCopy(const QString& sheet, const QList<FileUpdate>& queue) {
    auto entry = entries_.find(sheet);
    if (entry == entries_.end() || !entry->second.overlay || !entry->second.sheetDatas) return false;
    const SheetOverlayState& state = *entry->second.overlay;
    const auto metadatas = neighbours_->cachedMetadatas();
    if (!metadatas || metadatas != state.metadatas) return false;
    if (std::any_of(queue.cbegin(), queue.cend(), [&](const FileUpdate& u) { return u.sheetName == sheet; }))
        return false;
    // The cached rows must have been read from the copy the pass held first.
    const std::optional<RawRows::HeldChange> change = rawRows_->heldChange(sheet);
    if (!change || change->firstId != entry->second.copyId) return false;
    const SheetDatas& datas = *entry->second.sheetDatas;
    const qsizetype count = datas.datas.size();
    // No row created, removed or left out for an empty key: the cached rows are the first copy's,
    // in its order, with the records laid over some, and every key names one row.
    if (change->first.size() != count || change->now.size() != count || state.copiedRows != count ||
        datas.keyCount() != count) {
        return false;
    }
    const SheetDescriptor& descriptor = metadatas->descriptors.at(sheet);
    // The rows the records changed and the rows the copy now holds anew must hold its cells; the
    // others are the first copy's rows on both sides.
    for (const FileUpdate& record : state.records) {
        if (record.action != FileUpdate::kModify && record.action != FileUpdate::kModifyCache) return false;
        auto key = record.datas.find(descriptor.primaryKeyColumn);
        if (key == record.datas.end()) continue;
        const std::optional<int> at = datas.getIndiceByPrimaryKey(key->second);
        if (at && !rowHoldsCells(datas.datas.at(*at), change->now.at(*at), descriptor.columns)) return false;
    }
    for (qsizetype i = 0; i < count; ++i) {
        const QStringList& first = change->first.at(i);
        const QStringList& now = change->now.at(i);
        const bool shared = first.constData() == now.constData() && first.size() == now.size();
        if (!shared && !rowHoldsCells(datas.datas.at(i), now, descriptor.columns)) return false;
    }
    // As a rebuild from the copy would leave it: no record laid over the rows.
    entry.value().overlay = std::make_shared<SheetOverlayState>(
        SheetOverlayState{metadatas, QueueOverlay(sheet, descriptor.primaryKeyColumn), count, {}, std::nullopt, {}});
    entry.value().copyId = change->nowId;
    return true;
}

// ---- following the service's revisions ----------------------------------------------------------

Task<void> SheetCache::followRevisions(std::shared_ptr<const SpreadsheetInfos> infos, bool schemaChanged,
                                       bool synchronizedMode) {
    auto metadatas = neighbours_->cachedMetadatas();
    if (!metadatas) co_return;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        auto cached = entries_.find(code);
        auto listed = infos->sheets.find(code);
        if (deferred_ && !schemaChanged && cached != entries_.end() && listed != infos->sheets.end() &&
            listed->second.revision != cached->second.revision) {
            // Inside a pass: the copy now, the cache at the pass's end.
            co_await rawRows_->downloadCopy(code);
            auto entry = entries_.find(code);
            if (entry != entries_.end()) entry.value().revision = listed->second.revision;
            deferred_->insert(code);
        } else if (cached == entries_.end() || listed == infos->sheets.end() ||
                   listed->second.revision != cached->second.revision) {
            co_await _loadUISheetDatas(code, synchronizedMode);
        } else if (schemaChanged) {
            co_await _updaleLocalSheetDatas(code, synchronizedMode);
        }
    }
    QStringList gone;
    for (const auto& [code, cache] : entries_) {
        if (!metadatas->descriptors.contains(code)) gone << code;
    }
    for (const QString& code : gone) {
        Logger::debug(QStringLiteral("remove sheet cache ") + code);
        entries_.erase(code);
    }
}

// ---- checksum --------------------------------------------------------------------------------

Task<QString> SheetCache::computeSheetsChecksum() {
    auto infos = co_await neighbours_->getSpreadsheetInfos();
    const std::optional<QString> schemaRevision = neighbours_->metadatasRevision();
    QList<QPair<QString, std::optional<QString>>> entries;
    for (const auto& [code, summary] : infos->sheets) {
        std::optional<QString> local;
        if (code == kCacheMetadatasServiceSheet) {
            local = schemaRevision;
        } else {
            auto cached = entries_.find(code);
            if (cached != entries_.end()) local = cached->second.revision;
        }
        entries.append({code, local});
    }
    co_return sheetsChecksumOf(std::move(entries));
}

QString SheetCache::sheetsChecksumOf(QList<QPair<QString, std::optional<QString>>> entries) {
    // Ordinal order: UTF-16 code units one by one, a proper prefix first.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0; });
    QString text;
    for (const auto& [code, revision] : entries) {
        if (!revision) continue;
        QString transformed = *revision;
        transformed.replace(QLatin1Char(' '), QLatin1Char('T'));
        transformed.remove(QLatin1Char('Z'));
        text += code + QLatin1Char(':') + transformed + QLatin1Char('|');
    }
    return sha256Hex(text);
}

// ---- a row for the undo records ------------------------------------------------------------------

std::optional<RowDataWithAnchor> SheetCache::loadedRowWithAnchor(const QString& sheet, const QString& key) {
    const std::shared_ptr<const SheetDatas> datas = getSheetDatas(sheet);
    const std::optional<int> index = datas->getIndiceByPrimaryKey(key);
    if (!index || *index < 0 || *index >= datas->datas.size()) return std::nullopt;
    RowDataWithAnchor result;
    for (const auto& [code, value] : datas->datas[*index]) result.values.insert({code, value.rawValue()});
    if (*index + 1 < datas->datas.size()) {
        const SheetRow& next = datas->datas[*index + 1];
        auto cell = next.find(datas->primaryKeyColumn);
        if (cell != next.end()) result.anchor = cell->second.rawValue();
    }
    return result;
}

}  // namespace gridlark
