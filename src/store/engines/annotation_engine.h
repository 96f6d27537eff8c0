#pragma once
// Where the rows of a sheet are placed on plans: an ANNOTATION column is wired to a map when
// its options name a reference column of its sheet (annotationRef) and the PICTURE column of
// the referenced sheet that holds the plan (annotationPicture).
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/annotation_point.h"  // the marker values that the wired columns hold
#include "model/sheet.h"

#include <QList>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

// A map: the picture column of a map sheet.
struct AnnotationMap {
    QString sheet;
    QString pictureColumn;
    bool operator==(const AnnotationMap& other) const = default;
};

// An ANNOTATION column that places the rows of its sheet on a map.
struct PinColumn {
    QString sheet;
    QString column;
    std::shared_ptr<const AnnotationDescriptor> descriptor;

    // The key of the row's map row: its cell in the annotationRef column; nothing when that
    // cell is absent or empty.
    std::optional<QString> mapRowKeyOf(const RowValues& cells) const;

    bool operator==(const PinColumn& other) const {
        return sheet == other.sheet && column == other.column &&
               (descriptor == other.descriptor ||
                (descriptor && other.descriptor && descriptor->equals(*other.descriptor)));
    }
};

class AnnotationEngine {
public:
    // Every ANNOTATION column carrying annotation options, wired or not: sheets in schema order,
    // columns in column order.
    static QList<PinColumn> annotationColumns(const SheetDescriptorMap& descriptors);
    // The map of a column, when it is a wired ANNOTATION column whose reference column leads to
    // a sheet that has the named PICTURE column.
    static std::optional<AnnotationMap> mapFor(const SheetDescriptorMap& descriptors, const QString& sheet,
                                               const QString& column);
    // The first pin column of the sheet that has a map.
    static std::optional<PinColumn> pinColumnOf(const SheetDescriptorMap& descriptors, const QString& sheet);
    // The reference columns through which the sheet's pin columns reach their maps.
    static QSet<QString> mapReferences(const SheetDescriptorMap& descriptors, const QString& sheet);
    // The pin columns whose map is that picture column.
    static QList<PinColumn> pinColumnsFor(const SheetDescriptorMap& descriptors, const QString& mapSheet,
                                          const QString& pictureColumn);
    static bool isMap(const SheetDescriptorMap& descriptors, const QString& mapSheet, const QString& pictureColumn);
    // The pin columns of other sheets whose map lies on this sheet.
    static QList<PinColumn> pinColumnsOnSheet(const SheetDescriptorMap& descriptors, const QString& sheet);
    // The pin columns that depend on a column: those of its sheet that reach their map through
    // it, and those whose map is that column.
    static QList<PinColumn> pinColumnsThrough(const SheetDescriptorMap& descriptors, const QString& sheet,
                                              const QString& column);
    // Empties the annotation options of the given pin columns that still exist and are still
    // wired, replacing their sheets' descriptors in the map; the number of columns unwired.
    static int unwire(SheetDescriptorMap& descriptors, const QList<PinColumn>& pins);

    // The column whose text labels the markers of a pin column: its annotationLabel when that
    // is a STRING column of the sheet that is not the key, else the first such title column.
    static std::optional<QString> spotLabelColumn(const SheetDescriptor& sheet, const AnnotationDescriptor& descriptor);
};

}  // namespace gridlark
