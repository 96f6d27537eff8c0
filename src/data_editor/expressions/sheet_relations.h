#pragma once
// How the sheets of a schema reach one another through their stored reference columns, as the
// value builder walks them for its completions and its column dialog.
#include "platform/ordered_map.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace gridlark {

class ExpressionLabelTranslator;
struct AutocompleteSuggestion;
struct MetaDatas;

class SheetRelations {
public:
    // Indexes the references once: the walk asks for the same relations many times.
    explicit SheetRelations(const MetaDatas& metadatas);

    // Code -> label of the sheet's stored columns in column order; empty for an unknown sheet.
    OrderedMap<QString, QString> sheetColumns(const QString& sheet) const;
    // Reference column of `sheet` -> the sheet it names, in column order.
    OrderedMap<QString, QString> outgoingReferences(const QString& sheet) const;
    // Each sheet (schema order, `sheet` itself included) -> its reference columns naming `sheet`.
    OrderedMap<QString, QStringList> sheetsReferencing(const QString& sheet) const;
    // True when more than one reference column links the two sheets, either way, so that a path
    // between them must name its column. A sheet referencing itself counts its column twice.
    bool relationNeedsKey(const QString& a, const QString& b) const;
    bool hasSheet(const QString& sheet) const;

    // Appends the paths into sheets related to `sheet` (and to their columns) as label-form
    // column completions, at most five hops deep and never through a sheet twice on one path.
    void addLinkedSheetSuggestions(const ExpressionLabelTranslator& translator, const QString& sheet,
                                   const QString& prefix, QSet<QString> visited,
                                   QList<AutocompleteSuggestion>& out) const;

    // Paths never go through more sheets than this (the start included).
    static constexpr int kMaxPathSheets = 6;

private:
    void addPath(const ExpressionLabelTranslator& translator, const QString& path, const QString& target,
                 QList<AutocompleteSuggestion>& out) const;

    const MetaDatas& metadatas_;
    QHash<QString, OrderedMap<QString, QStringList>> incoming_;  // by referenced sheet
};

}  // namespace gridlark
