/*
 * Indexes which reference columns point at which sheet, then walks those links depth first to
 * produce path completions. The constructor fills incoming_ once; relationNeedsKey and
 * sheetsReferencing read it, while outgoing links come straight from the descriptors.
 * addLinkedSheetSuggestions builds the path of each hop, has addPath append its suggestions, then
 * calls itself with the longer path. The metadata is held by reference, so it must outlive this
 * object.
 */
#include "data_editor/expressions/sheet_relations.h"

#include "filters/expression_label_translator.h"
#include "filters/expression_text_editing.h"
#include "model/sheet.h"

namespace gridlark {

namespace {

// With needsKey, sheet orders and column customer give #orders['customer']; without it, just
// #orders.
QString keyed(const QString& sheet, bool needsKey, const QString& column) {
    QString path = QLatin1Char('#') + sheet;
    if (needsKey) path += QStringLiteral("['") + column + QStringLiteral("']");
    return path;
}

}  // namespace

SheetRelations::SheetRelations(const MetaDatas& metadatas) : metadatas_(metadatas) {
    // A column naming a sheet that the schema lacks is indexed too, so code that follows outgoing
    // references checks hasSheet first.
    for (const auto& [code, descriptor] : metadatas_.descriptors)
        for (const auto& [columnCode, column] : descriptor.columns)
            if (column.isReferenceColumn()) incoming_[column.reference][code].append(columnCode);
}

bool SheetRelations::hasSheet(const QString& sheet) const { return metadatas_.descriptors.contains(sheet); }

OrderedMap<QString, QString> SheetRelations::sheetColumns(const QString& sheet) const {
    OrderedMap<QString, QString> result;
    const auto it = metadatas_.descriptors.find(sheet);
    if (it == metadatas_.descriptors.end()) return result;
    for (const auto& [code, column] : it->second.columns) result[code] = column.label;
    return result;
}

OrderedMap<QString, QString> SheetRelations::outgoingReferences(const QString& sheet) const {
    OrderedMap<QString, QString> result;
    const auto it = metadatas_.descriptors.find(sheet);
    if (it == metadatas_.descriptors.end()) return result;
    for (const auto& [code, column] : it->second.columns)
        if (column.isReferenceColumn()) result[code] = column.reference;
    return result;
}

OrderedMap<QString, QStringList> SheetRelations::sheetsReferencing(const QString& sheet) const {
    // Filled in schema order, then column order.
    return incoming_.value(sheet);
}

bool SheetRelations::relationNeedsKey(const QString& a, const QString& b) const {
    const auto count = [this](const QString& from, const QString& to) {
        const auto byTarget = incoming_.constFind(to);
        if (byTarget == incoming_.constEnd()) return 0;
        const auto it = byTarget->find(from);
        return it == byTarget->end() ? 0 : int(it->second.size());
    };
    // One column each way already gives 1 + 1 = 2, so the key is needed although each direction
    // has a single link.
    return count(b, a) + count(a, b) > 1;
}

void SheetRelations::addPath(const ExpressionLabelTranslator& translator, const QString& path, const QString& target,
                             QList<AutocompleteSuggestion>& out) const {
    const auto add = [&out](const QString& shown) {
        out.append(AutocompleteSuggestion{shown, shown, SuggestionType::column, std::nullopt});
    };
    // The label form of path.CODE is the path's label form, "." and the column's token in the
    // target sheet, which is what translating the whole text gives, without parsing it again.
    const QString shownPath = translator.toLabels(path);
    // The bare path comes before its columns: a target with three stored columns adds four
    // suggestions.
    add(shownPath);
    for (const auto& [code, label] : sheetColumns(target))
        add(shownPath + QLatin1Char('.') + translator.columnToken(target, code));
}

void SheetRelations::addLinkedSheetSuggestions(const ExpressionLabelTranslator& translator, const QString& sheet,
                                               const QString& prefix, QSet<QString> visited,
                                               QList<AutocompleteSuggestion>& out) const {
    // With visited seeded with the start sheet, the fifth hop brings it to six entries and the
    // next call returns here.
    if (visited.size() >= kMaxPathSheets) return;
    for (const auto& [other, columns] : sheetsReferencing(sheet)) {
        if (visited.contains(other)) continue;
        const bool needsKey = relationNeedsKey(sheet, other);
        for (const QString& column : columns) {
            const QString path = prefix + keyed(other, needsKey, column);
            addPath(translator, path, other, out);
            // Each branch gets its own copy, so a sheet used on one path is still open to sibling
            // paths.
            QSet<QString> next = visited;
            next.insert(other);
            addLinkedSheetSuggestions(translator, other, path, std::move(next), out);
        }
    }
    for (const auto& [column, target] : outgoingReferences(sheet)) {
        // The loop above needs no hasSheet test, because its sheets are descriptor keys; here the
        // target is only what a column names.
        if (visited.contains(target) || !hasSheet(target)) continue;
        const QString path = prefix + keyed(target, relationNeedsKey(sheet, target), column);
        addPath(translator, path, target, out);
        QSet<QString> next = visited;
        next.insert(target);
        addLinkedSheetSuggestions(translator, target, path, std::move(next), out);
    }
}

}  // namespace gridlark
