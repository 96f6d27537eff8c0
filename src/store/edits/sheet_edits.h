#pragma once
// The sheet-level options that the sheet editor saves, applied to the schema as it stands when
// the save is written, so that what others changed meanwhile is kept.
#include "platform/async.h"
#include "model/sheet.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

// What Save hands back; the caller applies it to the schema read just before writing
// (applySheetEdits).
struct SheetEditorResult {
    QString label;
    QStringList titleColumns;
    QString separator;
    QString doneColumn;
    QStringList formVirtualColumns;
    QList<ActionDescriptor> actions;
    QList<ReferenceConstraintException> exceptions;
    QList<UniqueConstraint> uniqueConstraints;
    // Every stored column, present only when a linkable-reference flag changed.
    std::optional<PersistentColumnMap> columns;
};

// The descriptor to write: `fresh` (the sheet as read just before saving) with the edits of the
// dialog, which opened on `opened`, applied to it. Options the user left alone keep their fresh
// value; exceptions and unique constraints the user added or removed are added to or removed
// from the fresh lists; a changed link flag is set on the fresh column. Edits naming a column
// the fresh sheet no longer has are dropped.
SheetDescriptor applySheetEdits(const SheetDescriptor& opened, const SheetDescriptor& fresh,
                                const SheetEditorResult& result);

class SchemaEditStore;

// Applies the result to the sheet as the store reads it just before saving (applySheetEdits)
// and writes the schema, one schema save of the spreadsheet at a time. Fails as the store
// fails, or with StoreSheetException when the sheet is gone.
Task<void> saveSheetEdits(std::shared_ptr<SchemaEditStore> store, QString sheet, SheetDescriptor opened,
                          SheetEditorResult result);

}  // namespace gridlark
