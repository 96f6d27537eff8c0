#pragma once
// The rows of a view as the list and table screens show them.
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

// One label of a line: the column code (shared, see sharedColumnCode) and the label of the
// referenced row.
struct LineLabel {
    const QString* sharedCode = nullptr;
    QString label;

    const QString& code() const { return *sharedCode; }
    friend bool operator==(const LineLabel& a, const LineLabel& b) {
        return (a.sharedCode == b.sharedCode || *a.sharedCode == *b.sharedCode) && a.label == b.label;
    }
};

// Labels by column code, in the order given: a line's one label takes 32 bytes in the line.
class LineLabels : public CodedEntries<LineLabel> {
public:
    const QString& at(const QString& code) const {
        const_iterator found = find(code);
        if (found == end()) throw std::out_of_range("no label for this column");
        return found->label;
    }
    // The label of a shared code, compared by address only; null when none.
    const QString* labelOf(const QString* sharedCode) const {
        const LineLabel* entry = entryOf(sharedCode);
        return entry ? &entry->label : nullptr;
    }
    QString& operator[](const QString& code) { return insert(code, QString()).first->label; }
    // Adds the label unless its code is there already.
    std::pair<iterator, bool> insert(const QString& code, QString label) {
        if (iterator found = find(code); found != end()) return {found, false};
        return {append({sharedColumnCode(code), std::move(label)}), true};
    }
    std::pair<iterator, bool> insert_or_assign(const QString& code, QString label) {
        return insert_or_assign(sharedColumnCode(code), std::move(label));
    }
    // The same with a code from sharedColumnCode (what a list's walk does for each of its lines).
    std::pair<iterator, bool> insert_or_assign(const QString* sharedCode, QString label) {
        for (LineLabel& entry : *this) {
            if (entry.sharedCode == sharedCode || entry.code() == *sharedCode) {
                entry.label = std::move(label);
                return {&entry, false};
            }
        }
        return {append({sharedCode, std::move(label)}), true};
    }
};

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
