/*
 * Keeps a spreadsheet in memory and answers the back store calls from it. Each coroutine passes
 * through enter first, which logs the call and throws a failure queued for it; the writes that
 * take a checksum leave it in lastChecksum. Reads and writes share sheets_, so a write shows in
 * the next read unless a queued raw answer comes first. Batch operations go through apply, and the
 * structural saves replace the metadata sheet through setSheet. keyPosition relies on the columns
 * recorded by setColumns or saveData.
 */
#include "store/back/fake_back_store.h"

#include "errors/back_store_exceptions.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"

#include <QTimeZone>
#include <algorithm>

namespace gridlark {

FakeBackStore::FakeBackStore() = default;

void FakeBackStore::enter(const QString& operation, const QString& argument) {
    // Logged before the failure check, so a call that fails appears in calls too.
    calls << (argument.isEmpty() ? operation : operation + QLatin1Char(' ') + argument);
    auto it = failures_.find(operation);
    if (it != failures_.end() && !it->isEmpty()) {
        // One queued entry is used up per call, in the order queued. A null entry takes its turn
        // and lets the call through, so queuing null and then an error makes the second call fail.
        const std::exception_ptr error = it->takeFirst();
        if (error) std::rethrow_exception(error);
    }
}

QString FakeBackStore::nextRevision() {
    const QDateTime base(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    // Time is counted, not read from the clock: each call moves one millisecond past the fixed
    // base. A counter at 0 gives a time ending in 00:00:00.001Z, and one at 1499 gives
    // 00:00:01.500Z, so revisions differ and come out the same on each run.
    return base.addMSecs(++revisionCounter_).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char('Z');
}

void FakeBackStore::setSheet(const QString& name, SheetGrid rows) {
    auto it = sheets_.find(name);
    // A new name takes the next id; a known one keeps its id and has only its rows replaced.
    if (it == sheets_.end()) it = sheets_.insert({name, Sheet{nextSheetId_++, {}, {}}}).first;
    it.value().rows = std::move(rows);
    touch(it.value());
}

void FakeBackStore::removeSheet(const QString& name) { sheets_.erase(name); }

void FakeBackStore::queueRawSheetAnswer(const QString& name, SheetGrid rows) {
    rawAnswers_[name].append(std::move(rows));
}

// The operation must be spelled as enter receives it, without the argument. Errors for one
// operation queue up and do not replace each other.
void FakeBackStore::failNext(const QString& operation, std::exception_ptr error) {
    failures_[operation].append(std::move(error));
}

// Records the column order and key column by which later calls find rows and cells; saveData
// overwrites both from the schema it is given.
void FakeBackStore::setColumns(const QString& sheet, QStringList codes, QString keyColumn) {
    columns_.insert(sheet, std::move(codes));
    keyColumns_.insert(sheet, std::move(keyColumn));
}

int FakeBackStore::keyPosition(const QString& sheet) const {
    const int position = int(columns_.value(sheet).indexOf(keyColumns_.value(sheet)));
    // A sheet with no recorded columns, or a key column missing from them, falls back to the first
    // cell. Codes name, id with the key id give 1; nothing recorded gives 0.
    return position < 0 ? 0 : position;
}

// Gives the first match, or -1. Rows too short to have a key cell are passed over.
int FakeBackStore::rowIndexOf(const Sheet& sheet, int position, const QString& key) const {
    for (int i = 0; i < sheet.rows.size(); ++i)
        if (sheet.rows[i].size() > position && sheet.rows[i][position] == key) return i;
    return -1;
}

// Answers a missing sheet with the HTTP 404 exception. The reference points into sheets_, so it
// must not be kept past adding or removing a sheet.
FakeBackStore::Sheet& FakeBackStore::sheetOrThrow(const QString& name) {
    auto it = sheets_.find(name);
    if (it == sheets_.end()) throw BackStoreHttpException(404, QStringLiteral("no sheet ") + name);
    return it.value();
}

// Null for an unknown id; the pointer is into sheets_ and lasts no longer than the reference from
// sheetOrThrow.
FakeBackStore::Sheet* FakeBackStore::sheetById(qint64 id) {
    for (auto it = sheets_.begin(); it != sheets_.end(); ++it)
        if (it->second.id == id) return &it.value();
    return nullptr;
}

// Goes through setSheet, so the metadata sheet is created on the first write and keeps its id
// afterwards.
void FakeBackStore::writeMetadatas(SheetGrid rows) { setSheet(kMetadatasSheet, std::move(rows)); }

// ---- reads ---------------------------------------------------------------------------------------

Task<SpreadsheetInfos> FakeBackStore::getSpreadsheetInfos() {
    enter(QStringLiteral("getSpreadsheetInfos"));
    SpreadsheetInfos infos;
    infos.id = spreadsheetId;
    infos.name = spreadsheetName;
    // Derived from the counter that nextRevision advances: a counter at 3 reads r3, and an
    // untouched one reads as the text null.
    infos.revision =
        revisionCounter_ ? QStringLiteral("r") + QString::number(revisionCounter_) : QStringLiteral("null");
    for (const auto& [name, sheet] : sheets_) infos.sheets.insert({name, SheetSummaryInfos{sheet.id, sheet.revision}});
    co_return infos;
}

Task<SheetGrid> FakeBackStore::getMetadatasDatasRows() {
    enter(QStringLiteral("getMetadatasDatasRows"));
    auto it = sheets_.find(kMetadatasSheet);
    // A spreadsheet without a metadata sheet reads as an empty grid, not as an error.
    co_return it == sheets_.end() ? SheetGrid() : it->second.rows;
}

Task<SheetGrid> FakeBackStore::getRawSheet(QString sheet) {
    enter(QStringLiteral("getRawSheet"), sheet);
    auto answers = rawAnswers_.find(sheet);
    // Queued answers are served first, one per call, and leave the stored rows as they are. Once
    // they run out the stored rows are returned, and a missing sheet gives an empty grid.
    if (answers != rawAnswers_.end() && !answers->isEmpty()) co_return answers->takeFirst();
    auto it = sheets_.find(sheet);
    co_return it == sheets_.end() ? SheetGrid() : it->second.rows;
}

// Points at the stored rows themselves, not at a copy, so later writes show through it. Null when
// keepsSheetCopies is off or the sheet is missing. The call is not logged.
const SheetGrid* FakeBackStore::keptSheetRows(const QString& sheet) const {
    auto it = sheets_.find(sheet);
    return keepsSheetCopies && it != sheets_.end() ? &it->second.rows : nullptr;
}

Task<QStringList> FakeBackStore::getSheetNames() {
    enter(QStringLiteral("getSheetNames"));
    QStringList names;
    for (const auto& [name, sheet] : sheets_) names << name;
    co_return names;
}

std::optional<qint64> FakeBackStore::_getSheetFileId(const QString& sheet) const {
    auto it = sheets_.find(sheet);
    if (it == sheets_.end()) return std::nullopt;
    return it->second.id;
}

Task<QList<SpreadsheetInfos>> FakeBackStore::allFileList(std::optional<QString> filter) {
    enter(QStringLiteral("allFileList"), filter.value_or(QString()));
    // The inner call passes through enter as well: two entries are logged, and a failure queued
    // for getSpreadsheetInfos comes out here. The filter is logged but does not narrow the list.
    SpreadsheetInfos infos = co_await getSpreadsheetInfos();
    QList<SpreadsheetInfos> list;
    list << infos;
    co_return list;
}

Task<QList<SpreadsheetInfos>> FakeBackStore::getPublicSpreadsheets(std::optional<QString> filter) {
    enter(QStringLiteral("getPublicSpreadsheets"), filter.value_or(QString()));
    co_return QList<SpreadsheetInfos>{};
}

std::optional<RowDataWithAnchor> FakeBackStore::getRowDataWithAnchor(const QString& sheet, const QString& key) {
    auto it = sheets_.find(sheet);
    if (it == sheets_.end()) return std::nullopt;
    const int position = keyPosition(sheet);
    const int index = rowIndexOf(it->second, position, key);
    if (index < 0) return std::nullopt;
    RowDataWithAnchor result;
    const QStringList codes = columns_.value(sheet);
    const QStringList& cells = it->second.rows[index];
    // Values come only for recorded columns, and cells beyond the end of a short row read as
    // empty.
    for (int c = 0; c < codes.size(); ++c) result.values.insert({codes[c], c < cells.size() ? cells[c] : QString()});
    // The anchor is the key of the row just below. With keys a, b, c, asking for b gives the
    // anchor c, while c, being last, gets none. A next row too short to have a key gives an empty
    // anchor, which is not the same as none.
    if (index + 1 < it->second.rows.size()) {
        const QStringList& next = it->second.rows[index + 1];
        result.anchor = next.size() > position ? next[position] : QString();
    }
    return result;
}

// ---- row writes ----------------------------------------------------------------------------------

Task<SaveDataResult> FakeBackStore::saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheetName,
                                             RowValues row, OrderedMap<QString, CustomFileState> files, bool isCreate,
                                             QString checksum) {
    // Creating and modifying are logged as different operations, so a failure must be queued for
    // exactly one of them, such as saveData create.
    enter(isCreate ? QStringLiteral("saveData create") : QStringLiteral("saveData modify"), sheetName);
    lastChecksum = checksum;
    auto descriptor = metadatas->descriptors.find(sheetName);
    if (descriptor == metadatas->descriptors.end()) throw StoreSheetException(sheetName);
    Sheet& sheet = sheetOrThrow(sheetName);

    QStringList codes;
    for (const auto& [code, column] : descriptor->second.columns) codes << code;
    // Recorded before the key lookup below, which would otherwise use columns from an earlier save
    // or the first-cell fallback.
    setColumns(sheetName, codes, descriptor->second.primaryKeyColumn);
    const int keyAt = keyPosition(sheetName);
    const QString key =
        row.contains(descriptor->second.primaryKeyColumn) ? row.at(descriptor->second.primaryKeyColumn) : QString();
    int index = rowIndexOf(sheet, keyAt, key);
    // Modifying needs the key to exist and creating needs it to be free. Both checks come before
    // any file is stored, so a refused save leaves neither media nor row changes behind.
    if (!isCreate && index < 0) throw StoreRecordException(sheetName, key);
    if (isCreate && index >= 0) throw StoreDuplicateKeyException(sheetName, key);

    SaveDataResult result;
    for (const auto& [code, state] : files) {
        // Files that were not modified, or whose column the schema lacks, leave the row as the
        // caller gave it.
        if (!state.modified || !codes.contains(code)) continue;
        QString reference;
        // A modified file without bytes keeps the reference empty, which clears the cell below.
        // With bytes and a next id of 5, the file is stored under 5 and the cell becomes _media_5;
        // if its value was _LOCAL_x, the result also maps _LOCAL_x to _media_5.
        if (state.bytes) {
            const QString id = QString::number(nextMediaId_++);
            media.insert(id, Media{*state.bytes, std::nullopt, QDateTime::currentDateTimeUtc()});
            reference = QStringLiteral("_media_") + id;
            result.newMediaReferences.insert_or_assign(code, reference);
            if (state.value && state.value->startsWith(QStringLiteral("_LOCAL_")))
                result.uploadedFilesUrls.insert_or_assign(*state.value, reference);
        }
        row.insert_or_assign(code, reference);
    }

    // Starts from the stored cells, so columns absent from row keep their content: saving id=7,
    // age=31 over 7, Ann, 30 gives 7, Ann, 31. The padding that follows lets each column be
    // assigned by position even when the stored row is short.
    QStringList cells = index >= 0 ? sheet.rows[index] : QStringList();
    while (cells.size() < codes.size()) cells << QString();
    for (int c = 0; c < codes.size(); ++c) {
        auto value = row.find(codes[c]);
        if (value != row.end()) cells[c] = value->second;
    }
    if (index >= 0) {
        sheet.rows[index] = cells;
    } else {
        sheet.rows.append(cells);
        // The position handed back counts from zero, for a new row as for a changed one.
        index = int(sheet.rows.size()) - 1;
    }
    touch(sheet);
    result.position = index;
    co_return result;
}

// Removes rows first and clears references afterwards, looking each row up by key again because
// the removals shift positions. An unknown sheet throws, and changes made before that point stay.
Task<void> FakeBackStore::removeData(QList<ItemToRemove> items, QList<ReferenceToClear> referencesToClear,
                                     QString checksum) {
    enter(QStringLiteral("removeData"),
          QString::number(items.size()) + QLatin1Char('/') + QString::number(referencesToClear.size()));
    lastChecksum = checksum;
    QSet<QPair<QString, QString>> removed;
    for (const ItemToRemove& item : items) {
        Sheet& sheet = sheetOrThrow(item.sheetName);
        const int index = rowIndexOf(sheet, keyPosition(item.sheetName), item.key);
        if (index >= 0) sheet.rows.removeAt(index);
        // Recorded even when no row had the key, so the clears aimed at it are skipped either way.
        removed.insert({item.sheetName, item.key});
        touch(sheet);
    }
    for (const ReferenceToClear& clear : referencesToClear) {
        if (removed.contains({clear.sheetName, clear.key})) continue;
        Sheet& sheet = sheetOrThrow(clear.sheetName);
        const int index = rowIndexOf(sheet, keyPosition(clear.sheetName), clear.key);
        const int column = int(columns_.value(clear.sheetName).indexOf(clear.columnCode));
        // A clear whose row or column cannot be found is passed over, and so is one past the end
        // of a short row.
        if (index < 0 || column < 0 || column >= sheet.rows[index].size()) continue;
        sheet.rows[index][column].clear();
        touch(sheet);
    }
    co_return;
}

Task<QList<ResolvedReferenceClear>> FakeBackStore::resolveReferenceClears(std::shared_ptr<const MetaDatas> metadatas,
                                                                          QList<ReferenceToClear> clears,
                                                                          QSet<QPair<QString, QString>> skip) {
    // Changes nothing in the sheets: it returns full copies of the rows with the cells emptied.
    // Column positions come from the schema passed in, not from the recorded columns. Clears in
    // skip, or with an unknown sheet, row or column, yield nothing.
    enter(QStringLiteral("resolveReferenceClears"), QString::number(clears.size()));
    QList<ResolvedReferenceClear> out;
    QHash<QPair<QString, QString>, qsizetype> byRow;
    for (const ReferenceToClear& clear : clears) {
        if (skip.contains({clear.sheetName, clear.key})) continue;
        auto descriptor = metadatas->descriptors.find(clear.sheetName);
        auto sheet = sheets_.find(clear.sheetName);
        if (descriptor == metadatas->descriptors.end() || sheet == sheets_.end()) continue;
        QStringList codes;
        for (const auto& [code, column] : descriptor->second.columns) codes << code;
        const int index = rowIndexOf(
            sheet->second, int(std::max<qsizetype>(0, codes.indexOf(descriptor->second.primaryKeyColumn))), clear.key);
        const int column = int(codes.indexOf(clear.columnCode));
        if (index < 0 || column < 0) continue;
        // Several clears of one row share a single entry, so clearing columns b and c of row 7
        // gives one row with both cells empty. byRow holds positions in out, which stay right as
        // out grows.
        auto known = byRow.find({clear.sheetName, clear.key});
        if (known == byRow.end()) {
            QStringList values = sheet->second.rows[index];
            while (values.size() < codes.size()) values << QString();
            out.append(ResolvedReferenceClear{sheet->second.id, values});
            known = byRow.insert({clear.sheetName, clear.key}, out.size() - 1);
        }
        out[*known].values[column].clear();
    }
    co_return out;
}

Task<void> FakeBackStore::deleteSheetById(qint64 sheetId) {
    enter(QStringLiteral("deleteSheetById"), QString::number(sheetId));
    for (auto it = sheets_.begin(); it != sheets_.end(); ++it) {
        if (it->second.id == sheetId) {
            sheets_.erase(it);
            // Leaves the loop at once because the erase invalidates the iterator. An unknown id
            // ends the loop without an error.
            break;
        }
    }
    co_return;
}

// ---- structure -----------------------------------------------------------------------------------

void FakeBackStore::apply(const BatchOperation& op) {
    // An operation of another type, or one without the payload its branch needs, matches no branch
    // and changes nothing.
    if (op.type == QLatin1String("UPDATE_ROW") && op.values) {
        for (auto it = sheets_.begin(); it != sheets_.end(); ++it) {
            if (it->second.id != op.sheetId) continue;
            const int position = keyPosition(it->first);
            // The row to replace is found through the key cell of the new values, so this
            // operation cannot change a row's key.
            const QString key = op.values->size() > position ? op.values->at(position) : QString();
            const int index = rowIndexOf(it->second, position, key);
            if (index >= 0) it.value().rows[index] = *op.values;
            // The sheet is touched even when no row had the key.
            touch(it.value());
        }
    } else if (op.type == QLatin1String("DELETE_ROWS") && op.deleteRows) {
        // Each row is looked up by key at the moment of its deletion, so positions shifted by
        // earlier deletions do not matter. The sheet id comes from each entry, and one operation
        // can reach several sheets.
        for (const RowDeleteInfo& info : *op.deleteRows) {
            for (auto it = sheets_.begin(); it != sheets_.end(); ++it) {
                if (it->second.id != info.sheetId) continue;
                const int index = rowIndexOf(it->second, keyPosition(it->first), info.expectedId);
                if (index >= 0) it.value().rows.removeAt(index);
                touch(it.value());
            }
        }
    } else if (op.type == QLatin1String("APPEND_ROWS") && op.rows) {
        // A sheet name, when given, wins over the id; an unknown name drops the operation instead
        // of falling back to the id.
        Sheet* target = op.sheetName ? (sheets_.contains(*op.sheetName) ? &sheets_.at(*op.sheetName) : nullptr)
                                     : sheetById(op.sheetId);
        if (target) {
            target->rows.append(*op.rows);
            touch(*target);
        }
    } else if (op.type == QLatin1String("INSERT_ROWS") && op.insertRowsInfo) {
        if (Sheet* target = sheetById(op.sheetId)) {
            QList<RowInsertInfo> inserts = *op.insertRowsInfo;
            // Inserting in ascending order makes each distinct index the row's place in the
            // finished sheet. Into A, B, the inserts X at 1 and Y at 2 give A, X, Y, B. An index
            // past the end is clamped, so the row lands last.
            std::stable_sort(inserts.begin(), inserts.end(),
                             [](const RowInsertInfo& a, const RowInsertInfo& b) { return a.rowIndex < b.rowIndex; });
            for (const RowInsertInfo& insert : inserts) {
                target->rows.insert(std::clamp<qsizetype>(insert.rowIndex, 0, target->rows.size()), insert.values);
            }
            touch(*target);
        }
    } else if (op.type == QLatin1String("CLEAR_SHEET")) {
        if (Sheet* target = sheetById(op.sheetId)) {
            target->rows.clear();
            touch(*target);
        }
    }
}

Task<void> FakeBackStore::createBatchDatas(QString sheet, SheetGrid rows, QString checksum) {
    enter(QStringLiteral("createBatchDatas"), sheet);
    lastChecksum = checksum;
    // A missing sheet throws here, after the call and its checksum were recorded.
    Sheet& target = sheetOrThrow(sheet);
    target.rows.append(rows);
    touch(target);
    co_return;
}

Task<void> FakeBackStore::replaceSheetData(QString sheet, SheetGrid rows, QList<BatchOperation> extraOperations,
                                           QString checksum) {
    enter(QStringLiteral("replaceSheetData"), sheet);
    lastChecksum = checksum;
    // For an unknown sheet the extra operations are not applied either.
    if (!sheets_.contains(sheet)) co_return;
    // Applied before the replacement, so what they do to this same sheet is overwritten by the new
    // rows; their effect on other sheets remains.
    for (const BatchOperation& op : extraOperations) apply(op);
    Sheet& target = sheets_.at(sheet);
    target.rows = std::move(rows);
    touch(target);
}

Task<void> FakeBackStore::executeBatch(QList<BatchOperation> operations, QString checksum, bool) {
    enter(QStringLiteral("executeBatch"), QString::number(operations.size()));
    lastChecksum = checksum;
    // Applied in list order, each one seeing the rows left by those before it. The unnamed flag
    // has no effect here.
    for (const BatchOperation& op : operations) apply(op);
    co_return;
}

Task<void> FakeBackStore::saveMetadatas(SheetGrid metadataRows, QString checksum) {
    enter(QStringLiteral("saveMetadatas"));
    lastChecksum = checksum;
    writeMetadatas(std::move(metadataRows));
    co_return;
}

Task<void> FakeBackStore::createSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QString checksum) {
    enter(QStringLiteral("createSheetAndSaveMetadatas"), sheet);
    lastChecksum = checksum;
    // A sheet that already has this name is emptied and keeps its id.
    setSheet(sheet, {});
    writeMetadatas(std::move(metadataRows));
    co_return;
}

Task<void> FakeBackStore::importSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, SheetGrid rows,
                                                      QString checksum, bool, QList<BatchOperation> extraOperations) {
    enter(QStringLiteral("importSheetAndSaveMetadatas"), sheet);
    lastChecksum = checksum;
    setSheet(sheet, std::move(rows));
    writeMetadatas(std::move(metadataRows));
    // Run last, so they can refer to the imported sheet and act on the rows and metadata just
    // written.
    for (const BatchOperation& op : extraOperations) apply(op);
    co_return;
}

Task<void> FakeBackStore::deleteSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows,
                                                      QList<RowDeleteInfo> deletions, QString checksum, bool,
                                                      QList<BatchOperation> extraOperations) {
    enter(QStringLiteral("deleteSheetAndSaveMetadatas"), sheet);
    lastChecksum = checksum;
    // The row deletions and extra operations depend on the sheet being there; the metadata is
    // written in either case.
    if (sheets_.contains(sheet)) {
        if (!deletions.isEmpty()) {
            // Wrapped as a batch operation to share apply's lookup by key; no sheet id is set
            // because each deletion carries its own.
            BatchOperation op;
            op.type = QStringLiteral("DELETE_ROWS");
            op.deleteRows = deletions;
            apply(op);
        }
        for (const BatchOperation& op : extraOperations) apply(op);
        // Erased only after the operations, which may still refer to this sheet.
        sheets_.erase(sheet);
    }
    writeMetadatas(std::move(metadataRows));
    co_return;
}

Task<void> FakeBackStore::addColumnAndSaveMetadatas(QString sheetName, int columnIndex, QStringList values,
                                                    SheetGrid metadataRows, QString checksum, bool) {
    enter(QStringLiteral("addColumnAndSaveMetadatas"), sheetName);
    lastChecksum = checksum;
    Sheet& sheet = sheetOrThrow(sheetName);
    for (int r = 0; r < sheet.rows.size(); ++r) {
        QStringList& row = sheet.rows[r];
        while (row.size() < columnIndex) row << QString();
        // Short rows were padded up to the column first, because the insert needs that many cells
        // before it: a one-cell row with index 3 becomes the cell, two empty cells and the value.
        // Rows beyond the end of values get an empty cell.
        row.insert(columnIndex, r < values.size() ? values[r] : QString());
    }
    touch(sheet);
    writeMetadatas(std::move(metadataRows));
    co_return;
}

Task<void> FakeBackStore::deleteColumnAndSaveMetadatas(QString sheetName, int columnIndex, SheetGrid metadataRows,
                                                       QString checksum, bool) {
    enter(QStringLiteral("deleteColumnAndSaveMetadatas"), sheetName);
    lastChecksum = checksum;
    Sheet& sheet = sheetOrThrow(sheetName);
    // Rows that end before the column have nothing to lose and stay as they are.
    for (QStringList& row : sheet.rows)
        if (columnIndex < row.size()) row.removeAt(columnIndex);
    touch(sheet);
    writeMetadatas(std::move(metadataRows));
    co_return;
}

Task<void> FakeBackStore::moveColumnAndSaveMetadatas(QString sheetName, int columnIndex, QString direction,
                                                     SheetGrid metadataRows, QString checksum, bool) {
    enter(QStringLiteral("moveColumnAndSaveMetadatas"), sheetName);
    lastChecksum = checksum;
    Sheet& sheet = sheetOrThrow(sheetName);
    // Any direction other than left means right.
    const int other = direction == QLatin1String("left") ? columnIndex - 1 : columnIndex + 1;
    // A row changes only if it has both cells. Moving column 0 to the left gives -1, so no row
    // changes, though the sheet is touched and the metadata written.
    for (QStringList& row : sheet.rows)
        if (other >= 0 && columnIndex < row.size() && other < row.size()) row.swapItemsAt(columnIndex, other);
    touch(sheet);
    writeMetadatas(std::move(metadataRows));
    co_return;
}

// ---- media ---------------------------------------------------------------------------------------

Task<std::optional<QByteArray>> FakeBackStore::readMedia(QString reference, std::optional<QString> format) {
    enter(QStringLiteral("readMedia"), reference);
    const auto id = getIdFromUrl(reference);
    // A reference with no readable id is an error, while a readable id that is not stored gives
    // none.
    if (!id) throw StoreBadMediaId(reference);
    auto it = media.constFind(*id);
    if (it == media.constEnd()) co_return std::nullopt;
    // Copies by name: QCoro's return_value moves from any non-const lvalue it is given.
    std::optional<QByteArray> bytes =
        format == QLatin1String("thumbnail") ? it->thumbnail : std::optional<QByteArray>(it->bytes);
    co_return bytes;
}

Task<std::optional<FileInfos>> FakeBackStore::getFileInfos(QString reference) {
    enter(QStringLiteral("getFileInfos"), reference);
    const auto id = getIdFromUrl(reference);
    if (!id) throw StoreBadMediaId(reference);
    auto it = media.constFind(*id);
    if (it == media.constEnd()) co_return std::nullopt;
    // The size is that of the full file, whether or not a thumbnail exists.
    co_return FileInfos{it->uploadedAt, qint64(it->bytes.size()), it->thumbnail.has_value()};
}

}  // namespace gridlark
