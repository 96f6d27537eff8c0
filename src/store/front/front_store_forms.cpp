// The row form's reading side: one row prepared for editing, existing or new.
#include "store/front/front_store.h"

#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "store/engines/sequence_engine.h"

namespace gridlark {

namespace {

// Prepares one row of a sheet for editing. A given key has its cells cloned from the loaded sheet;
// without one, values are built up in layers: the parent row's key, then the caller's initial
// values, then the sequence proposals, each able to replace the one before. Labels for reference
// columns are fetched along the way, and the schema is awaited last to supply the form's layout
// and the columns to hold fixed.
bool namesSheet(const Context& context) { return context.sheetName && !context.sheetName->isEmpty(); }

}  // namespace

// The arguments are taken by value because the coroutine suspends at each co_await and may outlive
// the caller's own. An absent key means a new row; a key that finds no row throws if mustExist is
// set, and otherwise gives a form without values or defaults.
Task<DatasRow> FrontStore::loadForm(QString sheet, std::optional<QString> key, Context context,
                                    std::optional<RowValues> initialValues, bool mustExist) {
    auto store = requireStore();
    // Held until the end, so the columns walked below stay alive across the suspensions.
    const std::shared_ptr<const SheetDatas> datas = getDatas(sheet);
    const bool newRow = !key.has_value();

    SheetRow values;
    if (key) {
        if (const SheetRow* row = datas->getDataByPrimaryKey(*key)) {
            // Copies without their shown form: the form edits its own values, never the cache.
            for (const auto& [code, cell] : *row) values.insert_or_assign(code, cell.clone());
        } else if (mustExist) {
            std::optional<QString> label;
            // Only the cached schema is consulted: the label merely enriches the error, which is
            // thrown without it when nothing is cached.
            if (auto cached = store->cachedMetadatas()) {
                auto descriptor = cached->descriptors.find(sheet);
                if (descriptor != cached->descriptors.end()) label = descriptor->second.label;
            }
            throw StoreRecordException(sheet, *key, label);
        }
    }

    OrderedMap<QString, QString> referenceLabels;
    for (const auto& [code, column] : datas->columns) {
        const bool reference = column.type == ColumnType::Reference;
        if (newRow) {
            // Every reference to the parent's sheet is filled, even when there are several and
            // none will be fixed.
            if (reference && namesSheet(context) && *context.sheetName == column.reference) {
                values.insert_or_assign(code, UIValue(context.rowKey.value_or(QString())));
            }
            // Comes after the parent's key, so a non-empty initial text wins over it; an empty one
            // leaves it in place.
            if (initialValues) {
                auto initial = initialValues->find(code);
                if (initial != initialValues->end() && !initial->second.isEmpty()) {
                    values.insert_or_assign(code, UIValue(initial->second));
                }
            }
        }
        // Read once the column's value is settled, so the label matches the prefilled key.
        if (reference) {
            auto value = values.find(code);
            if (value != values.end()) {
                const QString raw = value->second.rawValue();
                QString label = co_await getReferenceLabel(column.reference, raw);
                referenceLabels.insert_or_assign(code, std::move(label));
            }
        }
    }

    if (newRow) {
        // The proposals are worked out from the values already filled in.
        RowValues texts;
        for (const auto& [code, value] : values) texts.insert_or_assign(code, value.rawValue());
        for (const auto& [code, proposal] : SequenceEngine::proposeDefaults(texts, datas->columns, *datas)) {
            values.insert_or_assign(code, UIValue(proposal));
        }
    }

    auto metadatas = co_await getMetadatas();
    auto found = metadatas->descriptors.find(sheet);
    if (found == metadatas->descriptors.end()) throw StoreSheetException(sheet);
    const SheetDescriptor& descriptor = found->second;

    // The single reference to the parent row is kept as loaded; with two or more the form
    // cannot tell which one the parent meant, so none is.
    QStringList fixedColumns;
    if (namesSheet(context)) {
        QStringList toParent;
        for (const auto& [code, column] : datas->columns) {
            if (column.type == ColumnType::Reference && column.reference == *context.sheetName) toParent << code;
        }
        if (toParent.size() == 1) fixedColumns << toParent.first();
    }
    // Applies to existing rows too: their values stay as stored, but these columns are still
    // fixed.
    if (initialValues) {
        for (const auto& [code, text] : *initialValues) {
            if (!text.isEmpty() && !fixedColumns.contains(code)) fixedColumns << code;
        }
    }

    co_return DatasRow(std::move(values), descriptor.primaryKeyColumn, datas->columns, {}, std::move(referenceLabels),
                       descriptor.formDescriptors, std::move(fixedColumns), descriptor.doneColumn,
                       descriptor.formVirtualColumns, descriptor.actions, datas->virtualColumns);
}

}  // namespace gridlark
