// Labels of referenced rows and the candidate rows of a reference field.
#include "store/front/front_store.h"

#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "store/front/front_store_meta_source.h"
#include "store/engines/reference_constraint_engine.h"
#include "store/view_lists/reference_labels.h"
#include "store/front/front_store_list_walk.h"
#include "filters/store_api.h"
#include "platform/worker.h"

#include <algorithm>
#include <vector>

namespace gridlark {

namespace {

QString rawOf(const SheetRow& row, const QString& column) { return row.text(column).value_or(QString()); }

// Whether the candidate's done cell holds a value that reads as its column's type. Read on a copy:
// checking a value may keep its shown form, and another thread may read the line's own.
bool suggestionIsDone(const FilteredLine& line, const QString& doneColumn) {
    if (doneColumn.isEmpty()) return false;
    auto value = line.values.find(doneColumn);
    if (value == line.values.end() || value->second.rawValue().isEmpty()) return false;
    try {
        value->second.clone().check();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The suggestions of the candidate lines that no constraint needs to look up: every line with a
// key not taken and, when linking, not linked yet, labelled, in the lines' order. Long lists are
// read by a few threads, each labelling its own run of lines.
QList<FormSuggestionItem> labelledSuggestionsOf(const QList<FilteredLine>& lines, const QSet<QString>& taken,
                                                const std::shared_ptr<const MetaDatas>& metadatas,
                                                const std::shared_ptr<StoreApi>& sheets, const QString& targetSheet,
                                                const std::optional<QString>& linkColumn, const QString& doneColumn) {
    const size_t count = size_t(lines.size());
    const size_t parts = listing::searchThreads(count);
    const size_t step = (count + parts - 1) / parts;
    std::vector<QList<FormSuggestionItem>> found(parts);
    listing::runParts(parts, [&](size_t part) {
        ReferenceLabels labels(metadatas, [&sheets](const QString& sheet) { return sheets->getSheetDatas(sheet); });
        const size_t from = std::min(count, part * step);
        const size_t to = std::min(count, from + step);
        QList<FormSuggestionItem>& items = found[part];
        items.reserve(qsizetype(to - from));
        for (size_t i = from; i < to; ++i) {
            const FilteredLine& line = lines[qsizetype(i)];
            const QString& key = line.id;
            if (key.isEmpty() || taken.contains(key)) continue;
            if (linkColumn) {
                auto linked = line.values.find(*linkColumn);
                if (linked != line.values.end() && !linked->second.rawValue().isEmpty()) continue;
            }
            // Each key is labelled once: remembering its label would cost more than finding it.
            items.append(
                FormSuggestionItem{key, labels.labelOnce(targetSheet, key), suggestionIsDone(line, doneColumn)});
        }
    });
    QList<FormSuggestionItem> items = std::move(found.front());
    for (size_t part = 1; part < parts; ++part) items.append(std::move(found[part]));
    return items;
}

}  // namespace

Task<QString> FrontStore::getReferenceLabel(QString sheet, QString key) {
    auto store = requireStore();
    if (key.isEmpty()) co_return QString();
    auto metadatas = co_await store->getMetadatas();
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    co_return labels.label(sheet, key);
}

Task<std::optional<QString>> FrontStore::getReferenceLabelInternal(std::shared_ptr<const SheetDescriptor> descriptor,
                                                                   std::shared_ptr<const SheetDatas> datas, QString key,
                                                                   QSet<QString> visited) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    co_return labels.labelInternal(*descriptor, *datas, key, visited);
}

Task<std::optional<QString>> FrontStore::getLabelInternal(std::shared_ptr<const SheetDatas> datas, int index,
                                                          QString separator, QSet<QString> excludeColumns,
                                                          QSet<QString> visited) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    co_return labels.labelOfRow(*datas, index, separator, excludeColumns, visited);
}

Task<QSet<QString>> FrontStore::_takenUniqueRefs(std::optional<QString> sourceSheet,
                                                 std::optional<QString> sourceColumn, RowValues rowValues,
                                                 std::optional<QString> rowKey) {
    QSet<QString> taken;
    if (!sourceSheet || !sourceColumn) co_return taken;
    auto store = requireStore();
    auto descriptor = co_await store->loadDescriptor(*sourceSheet);
    if (!descriptor) co_return taken;

    std::shared_ptr<const SheetDatas> datas;
    const QString editedKey = rowKey.value_or(QString());
    for (const UniqueConstraint& constraint : descriptor->uniqueConstraints) {
        if (!constraint.columns.contains(*sourceColumn)) continue;
        QList<QPair<QString, QString>> others;  // column, value the edited row holds
        bool incomplete = false;
        for (const QString& column : constraint.columns) {
            if (column == *sourceColumn) continue;
            auto value = rowValues.find(column);
            const QString text = value == rowValues.end() ? QString() : value->second;
            if (text.isEmpty()) {
                incomplete = true;
                break;
            }
            others.append({column, text});
        }
        if (incomplete) continue;
        if (!datas) datas = store->getSheetDatas(*sourceSheet);
        for (const SheetRow& row : datas->datas) {
            if (rawOf(row, datas->primaryKeyColumn) == editedKey) continue;
            bool same = true;
            for (const auto& [column, value] : others) {
                if (rawOf(row, column) != value) {
                    same = false;
                    break;
                }
            }
            if (!same) continue;
            const QString used = rawOf(row, *sourceColumn);
            if (!used.isEmpty()) taken.insert(used);
        }
    }
    co_return taken;
}

Task<QList<FormSuggestionItem>> FrontStore::getSuggestions(QString targetSheet, SuggestionsRequest request) {
    auto store = requireStore();
    QList<FormSuggestionItem> items;
    auto target = co_await store->loadDescriptor(targetSheet);
    if (!target) co_return items;

    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    const RowValues rowValues = request.rowValues.value_or(RowValues());
    QList<ReferenceConstraint> constraints;
    if (request.sourceSheet && request.sourceColumn) {
        constraints = co_await engine.constraintsFor(*request.sourceSheet, *request.sourceColumn, rowValues);
        if (request.context.sheetName && request.context.rowKey) {
            constraints += co_await engine.constraintsForContext(*request.sourceSheet, *request.sourceColumn,
                                                                 *request.context.sheetName, *request.context.rowKey);
        }
    }
    const QSet<QString> taken =
        co_await _takenUniqueRefs(request.sourceSheet, request.sourceColumn, rowValues, request.rowKey);

    QStringList labelColumns = target->refDisplayName;
    if (labelColumns.isEmpty()) labelColumns << target->primaryKeyColumn;
    FormDescriptor picker;
    picker.sheetName = targetSheet;
    picker.label = QStringLiteral("picker");
    picker.columns = labelColumns;
    picker.sortColumn = labelColumns.first();
    picker.sortAscending = true;
    LoadListOptions options;
    options.applyParentFilter = false;
    options.overrideForm = picker;
    options.sort = true;
    options.sortColumnName = labelColumns.first();
    options.sortAscending = true;
    const std::optional<QString> listedSheet = targetSheet;
    const QString noSearch;
    const Context noContext = Context::empty();
    ListDatas candidates = co_await loadList(listedSheet, -1, noSearch, noContext, options);

    auto metadatas = co_await store->getMetadatas();
    const bool linking = request.linkColumn.has_value();
    const bool linkingToParent = linking && request.parentRowKey && !request.parentRowKey->isEmpty();
    // The candidate's reference columns that can tie it to the parent: with none, linking any
    // candidate keeps every pair, and no candidate needs the engine.
    QStringList linkDrivers;
    if (linkingToParent) {
        linkDrivers = co_await engine.constrainingColumns(targetSheet, *request.linkColumn);
        linkDrivers.removeAll(target->primaryKeyColumn);  // a candidate's own key is never read as a pair
    }
    if (constraints.isEmpty() && linkDrivers.isEmpty()) {
        // No candidate waits on the store: every one is read and labelled on worker threads, from
        // the sheets as loaded now (a sheet of a hundred thousand rows takes the window far past
        // a frame).
        auto suggest = [lines = candidates.lines, taken, metadatas, sheets = listing::heldSheets(store, *metadatas),
                        targetSheet, linkColumn = request.linkColumn, doneColumn = target->doneColumn] {
            return labelledSuggestionsOf(lines, taken, metadatas, sheets, targetSheet, linkColumn, doneColumn);
        };
        Task<QList<FormSuggestionItem>> suggesting = runOnWorker(std::move(suggest));
        items = co_await std::move(suggesting);
        // The candidates are let go away from the window: a long list takes it past a frame.
        releaseLines(std::move(candidates.lines));
        co_return items;
    }
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    QHash<QString, bool> linkable;  // the drivers' values, each ended by a NUL -> whether linking keeps pairs

    for (const FilteredLine& line : candidates.lines) {
        const QString& key = line.id;
        if (key.isEmpty()) continue;
        if (!constraints.isEmpty() && !co_await engine.matches(constraints, key)) continue;
        if (taken.contains(key)) continue;
        if (linking) {
            auto linked = line.values.find(*request.linkColumn);
            if (linked != line.values.end() && !linked->second.rawValue().isEmpty()) continue;
        }
        if (!linkDrivers.isEmpty()) {
            // Linking this row to the parent must not break a pair with its other references. Only
            // the columns that can constrain it are read; rows holding the same values in them
            // are answered once.
            RowValues candidateValues;
            QString driverValues;
            for (const QString& code : std::as_const(linkDrivers)) {
                auto value = line.values.find(code);
                const QString raw = value == line.values.end() ? QString() : value->second.rawValue();
                if (!raw.isEmpty()) candidateValues.insert_or_assign(code, raw);
                driverValues += raw;
                driverValues += QChar(0);
            }
            auto known = linkable.constFind(driverValues);
            if (known == linkable.constEnd()) {
                auto linkConstraints =
                    co_await engine.constraintsFor(targetSheet, *request.linkColumn, candidateValues);
                const bool keeps =
                    linkConstraints.isEmpty() || co_await engine.matches(linkConstraints, *request.parentRowKey);
                known = linkable.insert(driverValues, keeps);
            }
            if (!*known) continue;
        }
        items.append(
            FormSuggestionItem{key, labels.label(targetSheet, key), suggestionIsDone(line, target->doneColumn)});
    }
    releaseLines(std::move(candidates.lines));
    co_return items;
}

}  // namespace gridlark
