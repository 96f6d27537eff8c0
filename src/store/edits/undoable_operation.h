#pragma once
// The records of the undo list: every write the user can take back leaves one UndoableOperation,
// which undo replays backwards on the service and redo forwards. The records carry plain values
// only (texts, rows, schemas), so a record stays valid whatever happens to the caches after it
// was made; the service's side builds its replay from them alone.
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/row_values.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

// The kinds of records, in this order.
enum class OperationType {
    create,
    update,
    delete_,  // "delete" is a keyword; printed as "delete"
    metadataChange,
    columnAdd,
    columnDelete,
    columnMove,
    sheetCreate,
    sheetDelete,
    batchCreate,
    dataReplace,
};
// "OperationType." and the value's name.
QString toString(OperationType type);

// A row as a list of cell texts in the sheet's column order.
using RowTexts = QStringList;

// One row a write touched. A reference clear is an entity of the referencing row whose old
// values hold the cleared column with the removed key and whose new values hold it empty.
struct EntityOperation {
    QString sheetName;
    QString entityId;     // the row's key
    RowValues oldValues;  // empty for a created row
    RowValues newValues;  // empty for a removed row
    // For a removed row: the key of the row that followed it, so undo puts it back in its place;
    // none when it was the last.
    std::optional<QString> next;

    QString toString() const;
    friend bool operator==(const EntityOperation&, const EntityOperation&) = default;
};

// The rows of a created or deleted sheet.
struct SheetOperation {
    QString sheetName;
    QList<RowTexts> rows;

    QString toString() const;
    friend bool operator==(const SheetOperation&, const SheetOperation&) = default;
};

struct ColumnOperation {
    QString sheetName;
    int columnIndex = 0;  // among the sheet's stored columns, from 0
    std::optional<PersistentColumnDescriptor> column;
    // A deleted column's cell in each stored row, in row order, "" where a row had none;
    // empty for the other kinds.
    QStringList values;
    std::optional<QString> direction;  // a move's direction, "left" or "right"

    QString toString() const;
    friend bool operator==(const ColumnOperation&, const ColumnOperation&) = default;
};

// The rows a batch creation appended, by sheet; undo finds them again by their keys.
struct BatchDeleteOperation {
    OrderedMap<QString, QList<RowTexts>> rowsBySheet;

    QString toString() const;
    friend bool operator==(const BatchDeleteOperation&, const BatchDeleteOperation&) = default;
};

// An import that replaced a sheet's rows, with the rows it removed and the references it
// emptied elsewhere.
struct SheetDataReplaceOperation {
    QString sheetName;
    QList<RowTexts> oldRows;  // on the service before the import
    QList<RowTexts> newRows;  // as the import applied them
    QList<EntityOperation> cascade;
    QList<EntityOperation> referenceClears;

    QString toString() const;
    friend bool operator==(const SheetDataReplaceOperation&, const SheetDataReplaceOperation&) = default;
};

// The parts of a record besides its rows and kind; all absent by default.
struct UndoableOperationParts {
    std::shared_ptr<const MetaDatas> oldMetadatas{};
    std::shared_ptr<const MetaDatas> newMetadatas{};
    std::optional<ColumnOperation> columnOperation{};
    std::optional<SheetOperation> sheetOperation{};
    std::optional<BatchDeleteOperation> batchDeleteOperation{};
    std::optional<SheetDataReplaceOperation> dataReplaceOperation{};
    QList<EntityOperation> referenceClears{};
};

// One record. What each kind carries:
//   create          one entity: no old values, new values = the written cells
//   update          one entity: old values = the cells before, new values = the written cells
//   delete          every removed row, cascade included (old values, next); referenceClears
//   metadataChange  the two schemas
//   columnAdd       the two schemas; columnOperation with the sheet, the index and the column
//   columnDelete    the same, with the deleted column's values
//   columnMove      the two schemas; columnOperation with the sheet, the index and the direction
//   sheetCreate     the two schemas; sheetOperation with the first rows (none for an empty sheet)
//   sheetDelete     the two schemas; sheetOperation with the sheet's rows; entities removed in
//                   cascade in other sheets; referenceClears
//   batchCreate     batchDeleteOperation
//   dataReplace     dataReplaceOperation
struct UndoableOperation {
    UndoableOperation(QList<EntityOperation> entities, OperationType type, UndoableOperationParts parts = {});

    OperationType type;
    QList<EntityOperation> entities;
    std::shared_ptr<const MetaDatas> oldMetadatas;  // null when absent
    std::shared_ptr<const MetaDatas> newMetadatas;  // null when absent
    std::optional<ColumnOperation> columnOperation;
    std::optional<SheetOperation> sheetOperation;
    std::optional<BatchDeleteOperation> batchDeleteOperation;
    std::optional<SheetDataReplaceOperation> dataReplaceOperation;
    QList<EntityOperation> referenceClears;

    // For log lines; absent parts print as null.
    QString toString() const;
};

}  // namespace gridlark
