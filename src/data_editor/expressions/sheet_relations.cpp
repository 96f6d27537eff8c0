#include "data_editor/expressions/sheet_relations.h"

#include "filters/expression_label_translator.h"
#include "filters/expression_text_editing.h"
#include "store/front/sheet.h"

namespace gridlark {

namespace {

QString keyed(const QString& sheet, bool needsKey, const QString& column) {
    QString path = QLatin1Char('#') + sheet;
    if (needsKey) path += QStringLiteral("['") + column + QStringLiteral("']");
    return path;
}

}  // namespace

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
    OrderedMap<QString, QStringList> result;
    for (const auto& [code, descriptor] : metadatas_.descriptors) {
        QStringList columns;
        for (const auto& [columnCode, column] : descriptor.columns)
            if (column.isReferenceColumn() && column.reference == sheet) columns << columnCode;
        if (!columns.isEmpty()) result[code] = columns;
    }
    return result;
}

bool SheetRelations::relationNeedsKey(const QString& a, const QString& b) const {
    const auto count = [this](const QString& from, const QString& to) {
        const OrderedMap<QString, QStringList> referencing = sheetsReferencing(to);
        const auto it = referencing.find(from);
        return it == referencing.end() ? 0 : int(it->second.size());
    };
    return count(b, a) + count(a, b) > 1;
}

void SheetRelations::addPath(const ExpressionLabelTranslator& translator, const QString& path, const QString& target,
                             QList<AutocompleteSuggestion>& out) const {
    const auto add = [&](const QString& codeForm) {
        const QString shown = translator.toLabels(codeForm);
        out.append(AutocompleteSuggestion{shown, shown, SuggestionType::column, std::nullopt});
    };
    add(path);
    for (const auto& [code, label] : sheetColumns(target)) add(path + QLatin1Char('.') + code);
}

void SheetRelations::addLinkedSheetSuggestions(const ExpressionLabelTranslator& translator, const QString& sheet,
                                               const QString& prefix, QSet<QString> visited,
                                               QList<AutocompleteSuggestion>& out) const {
    if (visited.size() >= kMaxPathSheets) return;
    for (const auto& [other, columns] : sheetsReferencing(sheet)) {
        if (visited.contains(other)) continue;
        const bool needsKey = relationNeedsKey(sheet, other);
        for (const QString& column : columns) {
            const QString path = prefix + keyed(other, needsKey, column);
            addPath(translator, path, other, out);
            QSet<QString> next = visited;
            next.insert(other);
            addLinkedSheetSuggestions(translator, other, path, std::move(next), out);
        }
    }
    for (const auto& [column, target] : outgoingReferences(sheet)) {
        if (visited.contains(target) || !hasSheet(target)) continue;
        const QString path = prefix + keyed(target, relationNeedsKey(sheet, target), column);
        addPath(translator, path, target, out);
        QSet<QString> next = visited;
        next.insert(target);
        addLinkedSheetSuggestions(translator, target, path, std::move(next), out);
    }
}

}  // namespace gridlark
