#pragma once
// The loaded rows of one sheet with their key indexes. The store builds one per loaded sheet,
// replaces it whole when the sheet reloads and edits it on a write only while no reader holds
// it (else it edits a copy): readers keep the instance they were given, unchanged.
#include "filters/eval_value.h"
#include "platform/ordered_map.h"
#include "store/front/sheet.h"
#include "store/custom_file_state.h"
#include "store/front/ui_value.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace gridlark {

// One row: column code -> cell, in column order. Kept in a vector rather than the default deque:
// a sheet holds many small rows, and a deque allocates a large block for each.
using SheetRow = tsl::ordered_map<QString, UIValue, QStringHasher, std::equal_to<QString>,
                                  std::allocator<std::pair<QString, UIValue>>, std::vector<std::pair<QString, UIValue>>>;

// The computed virtual values of one row, by column code, in the order computed. A row has few;
// many rows of a large sheet have none, and an empty one allocates nothing.
class RowVirtualValues {
public:
    using value_type = std::pair<QString, EvalValue>;
    using const_iterator = QList<value_type>::const_iterator;

    const_iterator find(const QString& code) const {
        return std::find_if(entries_.cbegin(), entries_.cend(), [&](const value_type& e) { return e.first == code; });
    }
    bool contains(const QString& code) const { return find(code) != end(); }
    // Adds the value of a code that has none; a code already there keeps its value.
    void insert(value_type entry) {
        if (!contains(entry.first)) entries_.push_back(std::move(entry));
    }
    // Keeps the storage for the next values.
    void clear() { entries_.clear(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    qsizetype size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.cbegin(); }
    const_iterator end() const { return entries_.cend(); }

private:
    QList<value_type> entries_;
};

class SheetDatas {
public:
    // Stores the rows and builds the primary-key index and, for every reference column, the
    // index from referenced key to the keys of the rows that reference it.
    SheetDatas(QList<SheetRow> datas, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
               QString primaryKeyColumn, QStringList refDisplayName);

    QList<SheetRow> datas;
    // Computed virtual column values, index-aligned with `datas`; starts empty. A cache that
    // the view lists grow and fill and the store empties, also through a shared const sheet.
    mutable QList<RowVirtualValues> virtualValues;
    PersistentColumnMap columns;
    VirtualColumnMap virtualColumns;
    QString primaryKeyColumn;
    QStringList refDisplayName;
    // Key text -> row index; a repeated key points to its last row.
    QHash<QString, int> primaryIndexs;

    std::optional<int> getIndiceByPrimaryKey(const QString& key) const;
    // The row with that key, or null. Valid as long as `datas` is not changed.
    const SheetRow* getDataByPrimaryKey(const QString& key) const;
    // The rows whose cell in `column` holds `key`, in sheet order: from the index for a
    // reference column (a row referencing twice under a repeated key is listed twice), by a
    // scan for any other column.
    QList<const SheetRow*> getDatasByForeignKey(const QString& column, const QString& key) const;
    // Reference column -> referenced key -> positions of the referencing rows, in sheet order
    // (under a repeated key, the position its key index gives).
    const OrderedMap<QString, QHash<QString, QList<int>>>& foreignKeyIndexes() const { return _foreignKeyIndexes; }
    // The positions, ascending, of the rows whose cell in the reference column equals `key` as
    // expressions compare texts (letter case aside); none when the index cannot tell (not a
    // reference column, or keys missing or repeated).
    std::optional<QList<int>> rowsReferencingIgnoringCase(const QString& column, const QString& key) const;

    // Edits that leave `datas` and both indexes as a fresh build over the edited rows would.
    // Only for a sheet whose keys are all different, and only on an instance no reader holds.
    // The cell of an existing column of a row.
    void setCell(int row, const QString& column, UIValue value);
    void appendRow(SheetRow row);
    // Drops the rows at those positions (ascending, each once).
    void removeRows(const QList<int>& rows);

private:
    // Reference column -> referenced key -> positions of the referencing rows.
    OrderedMap<QString, QHash<QString, QList<int>>> _foreignKeyIndexes;
    // Reference column -> upper-cased referenced key -> the referenced keys as written; built on
    // first need and dropped on every edit.
    mutable QHash<QString, QHash<QString, QStringList>> _caseFoldedKeys;
    // Rows without a key cell, or with a key another row also has.
    bool keysAllDistinct() const;
};

// One row prepared for the row form: its cells (for a new row those fixed by the opening
// context, the initial values and the proposed sequence values) with what the form needs of
// the sheet's schema.
struct DatasRow {
    SheetRow values;
    QString primaryKeyColumn;
    PersistentColumnMap columns;
    // Pictures and documents chosen in the form and not yet saved, keyed as the store's row
    // writes expect; empty when loaded.
    OrderedMap<QString, CustomFileState> files;
    // Reference column -> label of the row its cell points to.
    OrderedMap<QString, QString> referenceLabels;
    QList<FormDescriptor> formDescriptors;
    // Columns the form must not change.
    QStringList fixedColumns;
    QString doneColumn;
    QStringList formVirtualColumns;
    QList<ActionDescriptor> actions;
    VirtualColumnMap virtualColumns;

    DatasRow(SheetRow values, QString primaryKeyColumn, PersistentColumnMap columns,
             OrderedMap<QString, CustomFileState> files, OrderedMap<QString, QString> referenceLabels,
             QList<FormDescriptor> formDescriptors, QStringList fixedColumns, QString doneColumn,
             QStringList formVirtualColumns, QList<ActionDescriptor> actions, VirtualColumnMap virtualColumns)
        : values(std::move(values)),
          primaryKeyColumn(std::move(primaryKeyColumn)),
          columns(std::move(columns)),
          files(std::move(files)),
          referenceLabels(std::move(referenceLabels)),
          formDescriptors(std::move(formDescriptors)),
          fixedColumns(std::move(fixedColumns)),
          doneColumn(std::move(doneColumn)),
          formVirtualColumns(std::move(formVirtualColumns)),
          actions(std::move(actions)),
          virtualColumns(std::move(virtualColumns)) {}
};

}  // namespace gridlark
