#pragma once
// The variables an expression is evaluated with: the current row's cells and what evaluation
// needs to reach the rest of the spreadsheet. Evaluation writes the virtual values it computes
// and, through cross-sheet requests, the rows reached by "#" paths.
#include "model/eval_value.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUtf8StringView>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace gridlark {

class StoreApi;
class ExpressionLabelTranslator;

// Virtual column code -> value computed for one row. Its codes are the schema's, never row data,
// so it hashes them with the ordered maps' unseeded hasher, and a node that reads one code on
// every row passes the hash it keeps.
class ComputedValues {
public:
    const EvalValue* find(const QString& code, size_t codeHash) const {
        auto it = map_.find(code, codeHash);
        return it == map_.end() ? nullptr : &it->second;
    }
    const EvalValue* find(const QString& code) const { return find(code, QStringHasher()(code)); }
    // None when the code has no value.
    EvalValue value(const QString& code) const {
        const EvalValue* found = find(code);
        return found ? *found : EvalValue();
    }
    void insert(const QString& code, EvalValue value) { map_.insert_or_assign(code, std::move(value)); }
    bool isEmpty() const { return map_.empty(); }
    qsizetype size() const { return qsizetype(map_.size()); }
    // Keeps the storage for the next row.
    void clear() { map_.clear(); }
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

private:
    OrderedMap<QString, EvalValue> map_;
};

struct EvalVariables {
    // Each stored column code of the current sheet -> the row's raw text (none for no cell),
    // and each path key (#Purchase, #Purchase#Client) -> the RequestResultCell it reached.
    // Entries here take precedence over the bound row.
    QHash<QString, EvalValue> entries;
    // The current sheet's stored columns (must outlive the evaluation); may be null.
    const PersistentColumnMap* columns = nullptr;
    // The current row, read in place: every stored column of `columns` then has an entry, the
    // row's raw text or none (a list binds each row in turn instead of copying its cells).
    const SheetRow* row = nullptr;
    std::optional<QString> currentSheet;
    // Virtual column code -> value computed for this row. Shared by the copies that aggregate
    // conditions make, so a value computed once serves the whole evaluation of the row.
    std::shared_ptr<ComputedValues> virtualColumns = std::make_shared<ComputedValues>();
    // The virtual columns being computed, to stop a column whose expression reaches itself.
    // Created by the first computation and shared by the copies made inside it.
    // A chain, innermost last.
    std::shared_ptr<QList<QString>> virtualInProgress;
    StoreApi* store = nullptr;  // must outlive the evaluation; may be null
    std::shared_ptr<ExpressionLabelTranslator> labelTranslator;
    // The parent sheet code and parent row key of the current list or form, when known.
    std::optional<QString> sheetName;
    std::optional<QString> sheetItemId;
    bool mockEvaluation = false;       // a dry run
    bool aggregateRowContext = false;  // an aggregate's condition running for one related row

    struct Lookup {
        bool found = false;
        const EvalValue* entry = nullptr;                    // the entry in `entries`, or
        std::optional<QString> raw;                          // the bound row's raw text (none: no cell)
        const PersistentColumnDescriptor* column = nullptr;  // the stored column of that code
        EvalValue value() const { return entry ? *entry : raw ? EvalValue::text(*raw) : EvalValue(); }
    };
    // The entry of a name: from `entries`, else from the bound row. The pointers stay valid
    // until the entries change or another row is bound.
    Lookup find(const QString& name) const { return find(name, QStringHasher()(name)); }
    // The same, given the name's hash (QStringHasher), as nodes that read a name often keep it.
    Lookup find(const QString& name, size_t nameHash) const;
    // The bound row's cell of a stored column, read where the sheet holds it without making a
    // text: for a row that reads compact cells, a name of a stored column that `entries` does not
    // hold, and a cell the compact cells have. None otherwise (find() then tells). The bytes stay
    // valid while the row's sheet is held.
    struct HeldCell {
        const PersistentColumnDescriptor* column = nullptr;
        QUtf8StringView utf8;
    };
    std::optional<HeldCell> heldCell(const QString& name, size_t nameHash) const;
    bool has(const QString& name) const { return find(name).found; }
    void set(const QString& key, EvalValue value) { entries.insert(key, std::move(value)); }
    // Sets a column's raw text (none for an absent cell).
    void setRaw(const QString& column, const std::optional<QString>& raw) {
        entries.insert(column, EvalValue::fromOptional(raw));
    }
    // Reads the next row of the same sheet: binds it and forgets what the previous row computed
    // or reached (virtual values, path keys and, unless kept, the remembered sheets). A caller
    // that binds every row of a sheet in one synchronous walk, during which the store cannot
    // change, may keep the sheets.
    void bindRow(const SheetRow* next, bool keepSheets = false);

    // A sheet's rows through the store. The sheets read are remembered until the next bindRow
    // (a store does not change them during a synchronous evaluation); variables kept across a
    // change of the store's data are rebound first.
    std::shared_ptr<const SheetDatas> sheetDatas(const QString& code) const;

private:
    mutable std::vector<std::pair<QString, std::shared_ptr<const SheetDatas>>> sheetMemo_;
};

}  // namespace gridlark
