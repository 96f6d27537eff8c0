#pragma once
// The rows of a view as the list and table screens show them.
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

// Labels by column code, in the order given. Kept in a vector rather than the default deque: a
// line holds few, and a deque allocates a large block for each.
using LineLabels =
    tsl::ordered_map<QString, QString, QStringHasher, std::equal_to<QString>,
                     std::allocator<std::pair<QString, QString>>, std::vector<std::pair<QString, QString>>>;

// One shown row.
struct FilteredLine {
    // Every stored cell (read in place from the sheet's compact cells where it keeps them), then
    // one value per virtual column of the sheet.
    SheetRow values;
    // Labels of the rows that the reference cells point to, by column code.
    LineLabels referenceLabels;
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
    // The lower-cased shown texts of each line, built by the first search of the loaded list (or
    // on a worker thread once it is loaded) so that keystrokes only scan texts, with what the
    // last keystroke found.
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
