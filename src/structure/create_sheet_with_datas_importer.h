#pragma once
// Turns what the CSV sheet wizard collected into a new sheet: a schema whose columns are all
// text columns, one main view, and the file's rows laid out in the schema's column order, then
// has the store create all of it in one operation.
#include "platform/async.h"
#include "model/sheet.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class FrontStore;

// What one run sends to the store.
struct CsvSheetPlan {
    SheetDescriptor descriptor;
    FormDescriptor view;
    // One list of texts per row, in the descriptor's column order: a cell the file does not
    // give is the empty text, and so is every cell of a generated key column (the store draws
    // the keys).
    QList<QStringList> rows;
    // Rows left out because their identifier is empty or repeats an earlier row's.
    int droppedRows = 0;
    // Per column of the descriptor, in order: the position in the file's rows of the cells it
    // takes, kNoSource for none, kGeneratedKey for the key column made for the sheet.
    QList<int> columnSources;
    static constexpr int kNoSource = -1;
    static constexpr int kGeneratedKey = -2;
};

class CreateSheetWithDatasImporter {
public:
    // sourceColumns gives, for each column label, the position of the file's column it holds,
    // or -1 for a label added by hand (its cells stay empty); empty means label i holds
    // column i. The values are never changed, so a failed run can be run again as it was.
    CreateSheetWithDatasImporter(std::shared_ptr<FrontStore> store, QString sheetCode, QString sheetLabel,
                                 bool createPrimaryKey, QStringList columnLabels, bool hasLabels,
                                 QList<QStringList> rows, int identifierColumnIndex, QList<int> sourceColumns = {});

    // The schema and the view; cheap.
    CsvSheetPlan buildSchema() const;
    // The plan's rows and dropped count for its schema; pure, so it may run on any thread.
    void buildRows(CsvSheetPlan& plan) const;
    // How many rows an import would leave out.
    int droppedRowCount() const;

private:
    // The label position of the key column taken from the file, clamped to the labels.
    int identifierLabel() const;
    int sourceOf(int label) const;

public:
    // Creates the sheet. `stillWanted` is asked once the rows are ready, just before they are
    // sent: false gives up without writing anything. Answers true once the sheet exists, false
    // when given up. Fails with what the store fails with.
    Task<bool> run(std::function<bool()> stillWanted = {}) const;

private:
    std::shared_ptr<FrontStore> store_;
    QString sheetCode_;
    QString sheetLabel_;
    bool createPrimaryKey_;
    QStringList columnLabels_;
    bool hasLabels_;
    QList<QStringList> rows_;
    int identifierColumnIndex_;
    QList<int> sourceColumns_;
};

}  // namespace gridlark
