#pragma once
// The rows of a view as the list and table screens show them.
#include "platform/ordered_map.h"
#include "store/front/sheet.h"
#include "store/front/sheet_datas.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

// One shown row.
struct FilteredLine {
    // A copy of every stored cell, then one value per virtual column of the sheet.
    SheetRow values;
    // Labels of the rows that the reference cells point to, by column code.
    OrderedMap<QString, QString> referenceLabels;
    // The row's key; empty when the row has none.
    QString id;

    friend void swap(FilteredLine& a, FilteredLine& b) noexcept {
        a.values.swap(b.values);
        a.referenceLabels.swap(b.referenceLabels);
        a.id.swap(b.id);
    }
};

struct SearchTextIndex;

struct ListDatas {
    QList<FilteredLine> lines;
    QString primaryKeyColumn;
    PersistentColumnMap columns;
    VirtualColumnMap virtualColumns;
    FormDescriptor form;
    QString doneColumn;
    QList<ActionDescriptor> actions;
    // Set when the view's condition cannot be read: the list then shows no row.
    std::optional<QString> conditionError;
    // The lower-cased shown texts of each line, built by the first search of the loaded list so
    // that later keystrokes only scan texts, with what the last keystroke found.
    mutable std::shared_ptr<SearchTextIndex> searchIndex;
};

// Header description of a list column (stored first, else virtual).
class ListColDescriptor {
public:
    ListColDescriptor() = delete;
    static std::optional<MetaColDescriptor> getDescriptor(const ListDatas& list, const QString& columnCode) {
        return MetaColDescriptor::getDescriptor(list.columns, list.virtualColumns, columnCode);
    }
};

}  // namespace gridlark
