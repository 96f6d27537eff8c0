/*
 * Builds a sheet description and its rows from parsed CSV data and passes both to the store.
 * buildSchema() makes one text column per label, with a generated key column in front when asked,
 * and notes in columnSources where each column's cells come from; buildRows() then follows these
 * sources. run() does the first on the calling thread and the second on a worker, then awaits the
 * store. droppedRowCount() repeats the row filter of buildRows() without building anything, so the
 * two have to agree.
 */
#include "structure/create_sheet_with_datas_importer.h"

#include "platform/worker.h"
#include "store/front/front_store.h"

#include <QSet>
#include <QThreadPool>

namespace gridlark {

namespace {

// "customer-name_id" reads "Customer name": the suffix names the column's role, not its
// content. A label that is only the suffix stays as it is.
QString shownLabel(const QString& label) {
    static const QString suffix = QStringLiteral("_id");
    // Only labels with the suffix are changed, and everything after their first letter is
    // lower-cased: "Order-REF_id" becomes "Order ref", while "Order-REF" stays as it is.
    if (!label.endsWith(suffix) || label.size() == suffix.size()) return label;
    QString base = label.left(label.size() - suffix.size());
    base = base.left(1).toUpper() + base.mid(1).toLower();
    return base.replace(QLatin1Char('-'), QLatin1Char(' '));
}

// True for the empty code as well as for one made of underscores only.
bool isBlankCode(const QString& code) {
    for (const QChar c : code)
        if (c != QLatin1Char('_')) return false;
    return true;
}

}  // namespace

CreateSheetWithDatasImporter::CreateSheetWithDatasImporter(std::shared_ptr<FrontStore> store, QString sheetCode,
                                                           QString sheetLabel, bool createPrimaryKey,
                                                           QStringList columnLabels, bool hasLabels,
                                                           QList<QStringList> rows, int identifierColumnIndex,
                                                           QList<int> sourceColumns)
    : store_(std::move(store)),
      sheetCode_(std::move(sheetCode)),
      sheetLabel_(std::move(sheetLabel)),
      createPrimaryKey_(createPrimaryKey),
      columnLabels_(std::move(columnLabels)),
      hasLabels_(hasLabels),
      rows_(std::move(rows)),
      identifierColumnIndex_(identifierColumnIndex),
      sourceColumns_(std::move(sourceColumns)) {}

// An index outside the labels selects the first label as the key.
int CreateSheetWithDatasImporter::identifierLabel() const {
    if (identifierColumnIndex_ < 0 || identifierColumnIndex_ >= columnLabels_.size()) return 0;
    return identifierColumnIndex_;
}

// A source list shorter than the labels leaves the extra labels without a source: with sources {2,
// 0}, label 1 takes the file's column 0 and label 2 takes none.
int CreateSheetWithDatasImporter::sourceOf(int label) const {
    if (sourceColumns_.isEmpty()) return label;
    return label < sourceColumns_.size() ? sourceColumns_[label] : CsvSheetPlan::kNoSource;
}

CsvSheetPlan CreateSheetWithDatasImporter::buildSchema() const {
    struct Entry {
        QString label;
        int source;
    };
    QList<Entry> entries;
    if (createPrimaryKey_) entries.append({sheetLabel_ + QStringLiteral(" ID"), CsvSheetPlan::kGeneratedKey});
    for (int i = 0; i < columnLabels_.size(); ++i) entries.append({columnLabels_[i], sourceOf(i)});
    // A generated key is entry 0. Without one, entries and labels share their positions, so the
    // label index serves directly.
    const int keyEntry = createPrimaryKey_ ? 0 : identifierLabel();

    CsvSheetPlan plan;
    PersistentColumnMap columns;
    QStringList codes;
    QString keyCode;
    for (int j = 0; j < entries.size(); ++j) {
        QString label = entries[j].label;
        // A label without a visible character names its column after its place, as the
        // wizard's own default labels do; so does one whose characters all drop out of a code.
        const QString fallback = QStringLiteral("col_%1").arg(createPrimaryKey_ ? j - 1 : j);
        // A generated key shifts the entries by one: entry 3 is then label 2 and falls back to
        // "col_2".
        if (label.trimmed().isEmpty()) label = fallback;
        // Codes have to be distinct: insert_or_assign on a repeated code would replace a column
        // while columnSources still grew, and the pairing by position would break. codes carries
        // those already used.
        QString code = SheetUtils::generateSheetName(label, codes);
        if (isBlankCode(code)) code = SheetUtils::generateSheetName(fallback, codes);
        codes << code;
        const bool key = j == keyEntry;
        if (key) keyCode = code;
        columns.insert_or_assign(
            code,
            PersistentColumnDescriptor(code, QString(ColumnType::String), std::make_shared<TypeSpecificDescriptor>(),
                                       shownLabel(label), QString(), key, false, false, false));
        plan.columnSources << entries[j].source;
    }
    // The title is the first column that is not the key; a sheet whose key is its only column uses
    // the key.
    QString titleColumn = keyCode;
    if (codes.size() >= 2) {
        for (const QString& code : codes) {
            if (code == keyCode) continue;
            titleColumn = code;
            break;
        }
    }
    plan.descriptor = SheetDescriptor::fromUserValues(sheetLabel_, std::move(columns), VirtualColumnMap(), {},
                                                      QStringLiteral("A1:Z1000"), QStringList{titleColumn});
    plan.view =
        FormDescriptor{sheetCode_, sheetLabel_, QString(), QString(), QStringList{titleColumn}, QString(), true};
    return plan;
}

void CreateSheetWithDatasImporter::buildRows(CsvSheetPlan& plan) const {
    QStringList codes;
    for (const auto& [code, column] : plan.descriptor.columns) codes << code;
    int keySource = CsvSheetPlan::kNoSource;
    for (int c = 0; c < codes.size(); ++c)
        if (codes[c] == plan.descriptor.primaryKeyColumn) keySource = plan.columnSources.value(c);
    QList<int> sources;
    for (int c = 0; c < codes.size(); ++c) sources << plan.columnSources.value(c, CsvSheetPlan::kNoSource);

    plan.rows.clear();
    plan.rows.reserve(rows_.size());
    plan.droppedRows = 0;
    QSet<QString> identifiers;
    // Starts at 1 when the first row holds the labels, so that row is neither imported nor counted
    // as dropped.
    for (qsizetype i = hasLabels_ ? 1 : 0; i < rows_.size(); ++i) {
        const QStringList& row = rows_[i];
        // A row needs a unique, non-empty identifier only when the key comes from the file. The
        // first row with a value wins, and texts are compared as they stand: the identifiers "7",
        // "7", "" and "7 " keep the first and last rows and drop 2.
        if (!createPrimaryKey_) {
            const QString identifier = keySource >= 0 && keySource < row.size() ? row[keySource] : QString();
            if (identifier.isEmpty() || identifiers.contains(identifier)) {
                ++plan.droppedRows;
                continue;
            }
            identifiers.insert(identifier);
        }
        QStringList cells;
        cells.reserve(sources.size());
        // A negative source and a row too short both give the empty text, so each output row has
        // exactly one cell per column.
        for (const int source : std::as_const(sources))
            cells << (source >= 0 && source < row.size() ? row[source] : QString());
        plan.rows << std::move(cells);
    }
}

// Has to skip the header and test identifiers just as buildRows() does, or the number shown before
// the import would differ from the rows really left out.
int CreateSheetWithDatasImporter::droppedRowCount() const {
    if (createPrimaryKey_) return 0;
    const int keySource = sourceOf(identifierLabel());
    int dropped = 0;
    QSet<QString> identifiers;
    for (qsizetype i = hasLabels_ ? 1 : 0; i < rows_.size(); ++i) {
        const QStringList& row = rows_[i];
        const QString identifier = keySource >= 0 && keySource < row.size() ? row[keySource] : QString();
        if (identifier.isEmpty() || identifiers.contains(identifier)) {
            ++dropped;
            continue;
        }
        identifiers.insert(identifier);
    }
    return dropped;
}

// A coroutine that uses its members after waiting, so the importer has to stay alive until the
// task has ended.
Task<bool> CreateSheetWithDatasImporter::run(std::function<bool()> stillWanted) const {
    CsvSheetPlan schema = buildSchema();
    // The worker gets its own copy of the inputs (shared, never changed) and not the store.
    CreateSheetWithDatasImporter inputs = *this;
    inputs.store_.reset();
    // mutable, because buildRows() writes the rows into the captured schema.
    auto work = [inputs = std::move(inputs), schema = std::move(schema)]() mutable {
        inputs.buildRows(schema);
        return schema;
    };
    CsvSheetPlan plan = co_await runOnWorker(std::move(work));
    // A sheet's worth of row maps takes longer to free than the window may wait: whatever the
    // outcome, they are freed on a worker thread once the store no longer holds them.
    auto freeRows = [&plan] { workerPool()->start([rows = std::move(plan.rows)]() mutable { rows = {}; }); };
    // An empty stillWanted counts as yes. This is the last point at which the import can be given
    // up: after it the store has the request.
    if (stillWanted && !stillWanted()) {
        freeRows();
        co_return false;
    }
    std::exception_ptr failure;
    try {
        co_await store_->createSheetWithRows(sheetCode_, plan.descriptor, plan.view, plan.rows);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike; the exception is held back until the rows have been
    // handed over.
    freeRows();
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace gridlark
