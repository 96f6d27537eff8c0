/*
 * Turns the records of the undo list into one-line log texts and assembles a record from its
 * parts. The text of a whole record names its kind through the free toString and asks each part
 * that is present for its own text. Rows show up as counts, not as contents, so a line stays short
 * however many rows a record holds.
 */
#include "store/edits/undoable_operation.h"

namespace gridlark {

namespace {

const QString kUndoableNull = QStringLiteral("null");

// An empty text prints as nothing at all; the word null stands for an absent one.
QString undoableOrNull(const std::optional<QString>& text) { return text ? *text : kUndoableNull; }

template <typename T>
QString undoablePartText(const std::optional<T>& part) {
    return part ? part->toString() : kUndoableNull;
}

}  // namespace

QString toString(OperationType type) {
    // The empty start value is what a number outside the enumerators would print, since the switch
    // has no default.
    const char* name = "";
    switch (type) {
    case OperationType::create: name = "create"; break;
    case OperationType::update: name = "update"; break;
    case OperationType::delete_: name = "delete"; break;
    case OperationType::metadataChange: name = "metadataChange"; break;
    case OperationType::columnAdd: name = "columnAdd"; break;
    case OperationType::columnDelete: name = "columnDelete"; break;
    case OperationType::columnMove: name = "columnMove"; break;
    case OperationType::sheetCreate: name = "sheetCreate"; break;
    case OperationType::sheetDelete: name = "sheetDelete"; break;
    case OperationType::batchCreate: name = "batchCreate"; break;
    case OperationType::dataReplace: name = "dataReplace"; break;
    }
    return QStringLiteral("OperationType.") + QLatin1String(name);
}

// The cell values stay out of the text, so two entities that differ only in them print alike.
QString EntityOperation::toString() const {
    return QStringLiteral("EntityOperation(sheetName: ") + sheetName + QStringLiteral(", entityId: ") + entityId +
           QStringLiteral(", next: ") + undoableOrNull(next) + QLatin1Char(')');
}

QString SheetOperation::toString() const {
    return QStringLiteral("SheetOperation(sheetName: ") + sheetName + QStringLiteral(", rows: ") +
           QString::number(rows.size()) + QLatin1Char(')');
}

QString ColumnOperation::toString() const {
    return QStringLiteral("ColumnOperation(sheetName: ") + sheetName + QStringLiteral(", columnIndex: ") +
           QString::number(columnIndex) + QStringLiteral(", column: ") + (column ? column->columnCode : kUndoableNull) +
           QStringLiteral(", direction: ") + undoableOrNull(direction) + QLatin1Char(')');
}

QString BatchDeleteOperation::toString() const {
    // Summed over the sheets: with 3 rows for one sheet and 2 for another, the text reads sheets:
    // 2, totalRows: 5.
    qsizetype totalRows = 0;
    for (const auto& [sheet, rows] : rowsBySheet) totalRows += rows.size();
    return QStringLiteral("BatchDeleteOperation(sheets: ") + QString::number(rowsBySheet.size()) +
           QStringLiteral(", totalRows: ") + QString::number(totalRows) + QLatin1Char(')');
}

// The cascade is given as a count, and the emptied references are not mentioned.
QString SheetDataReplaceOperation::toString() const {
    return QStringLiteral("SheetDataReplaceOperation(sheetName: ") + sheetName + QStringLiteral(", old: ") +
           QString::number(oldRows.size()) + QStringLiteral(", new: ") + QString::number(newRows.size()) +
           QStringLiteral(", cascade: ") + QString::number(cascade.size()) + QLatin1Char(')');
}

// Takes its arguments by value and moves them in; the two schemas stay shared with whoever else
// holds them. Nothing here compares the kind with the parts, so the maker must supply what the
// header lists for that kind.
UndoableOperation::UndoableOperation(QList<EntityOperation> entities, OperationType type, UndoableOperationParts parts)
    : type(type),
      entities(std::move(entities)),
      oldMetadatas(std::move(parts.oldMetadatas)),
      newMetadatas(std::move(parts.newMetadatas)),
      columnOperation(std::move(parts.columnOperation)),
      sheetOperation(std::move(parts.sheetOperation)),
      batchDeleteOperation(std::move(parts.batchDeleteOperation)),
      dataReplaceOperation(std::move(parts.dataReplaceOperation)),
      referenceClears(std::move(parts.referenceClears)) {}

QString UndoableOperation::toString() const {
    // The qualified call is needed because inside the class the member toString hides the free
    // function. A create record of one row reads type: OperationType.create, entities: 1, and null
    // for the four parts.
    return QStringLiteral("UndoableOperation(type: ") + gridlark::toString(type) + QStringLiteral(", entities: ") +
           QString::number(entities.size()) + QStringLiteral(", column: ") + undoablePartText(columnOperation) +
           QStringLiteral(", sheet: ") + undoablePartText(sheetOperation) + QStringLiteral(", batchDelete: ") +
           undoablePartText(batchDeleteOperation) + QStringLiteral(", dataReplace: ") +
           undoablePartText(dataReplaceOperation) + QLatin1Char(')');
}

}  // namespace gridlark
