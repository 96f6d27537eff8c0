/*
 * Resolves names for the row being evaluated and reaches other sheets through the store. An
 * explicit entry wins over the bound row, whose cell is read through its stored column. The
 * compact-cell route answers in fewer cases than find, so a caller that gets none from it goes on
 * to find. Sheets read during evaluation stay remembered until bindRow moves to another row.
 */
#include "filters/eval_variables.h"

#include "filters/sheet_access.h"
#include "filters/store_api.h"
#include "errors/store_exceptions.h"

namespace gridlark {

EvalVariables::Lookup EvalVariables::find(const QString& name, size_t nameHash) const {
    const PersistentColumnDescriptor* column = nullptr;
    std::ptrdiff_t position = -1;
    bool columnLooked = false;
    // Runs the column search once at most, and not at all when no branch asks for it. A name
    // missing from `columns` leaves the column null.
    auto lookColumn = [&] {
        if (!columnLooked && columns) {
            if (auto c = columns->find(name, nameHash); c != columns->end()) {
                column = &c->second;
                position = c - columns->begin();
            }
        }
        columnLooked = true;
        return column;
    };
    if (!entries.isEmpty()) {
        if (auto it = entries.constFind(name); it != entries.constEnd())
            return {true, &*it, std::nullopt, lookColumn()};
    }
    // Stored column codes never begin with "#": a path has no cell in the row.
    if (row && !name.startsWith(QLatin1Char('#')) && lookColumn()) {
        // Found is true even when the row has no cell there: raw is then none, and value() gives
        // an empty value.
        return {true, nullptr, row->text(name, nameHash, position), column};
    }
    return {};
}

std::optional<EvalVariables::HeldCell> EvalVariables::heldCell(const QString& name, size_t nameHash) const {
    if (!row || !columns) return std::nullopt;
    const CompactCells* cells = row->compactCells();
    if (!cells) return std::nullopt;
    if (!entries.isEmpty() && entries.contains(name)) return std::nullopt;
    const auto column = columns->find(name, nameHash);
    if (column == columns->end()) return std::nullopt;
    // A cell added to the row after its compact ones is none of these: find() reads it.
    const int position = cells->position(name, column - columns->begin());
    if (position < 0) return std::nullopt;
    return HeldCell{&column->second, cells->utf8(row->compactRow(), position)};
}

std::shared_ptr<const SheetDatas> EvalVariables::sheetDatas(const QString& code) const {
    for (const auto& [c, sheet] : sheetMemo_)
        if (c == code) return sheet;
    if (!store) throw UnavailableSheetsException({code});
    auto sheet = store->getSheetDatas(code);
    sheetMemo_.emplace_back(code, sheet);
    return sheet;
}

void EvalVariables::bindRow(const SheetRow* next, bool keepSheets) {
    row = next;
    if (!keepSheets) sheetMemo_.clear();
    // Emptied in place, keeping their storage for the next row.
    auto all = [](const auto&) { return true; };
    if (!entries.isEmpty()) entries.removeIf(all);
    if (!virtualColumns->isEmpty()) {
        // A higher count means a copy of these variables still shares the values; clearing in
        // place would empty them for that copy too.
        if (virtualColumns.use_count() == 1)
            virtualColumns->clear();
        else
            virtualColumns = std::make_shared<ComputedValues>();
    }
}

}  // namespace gridlark
