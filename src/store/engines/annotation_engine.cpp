/*
 * Finds which annotation columns place rows on which picture column, working from the schema
 * alone. annotationColumns collects the candidates, mapFor decides whether one of them really
 * leads to a map, and the other lookups filter the first through the second. Nothing is cached:
 * each call scans the descriptors it is given. unwire alone changes them, by putting rebuilt sheet
 * descriptors into the caller's map.
 */
#include "store/engines/annotation_engine.h"

namespace gridlark {

namespace {

// The pointer leads into the descriptors, so it must not be kept once the sheet's entry is
// replaced, as unwire does.
const PersistentColumnDescriptor* columnOf(const SheetDescriptorMap& descriptors, const QString& sheet,
                                           const QString& column) {
    auto s = descriptors.find(sheet);
    if (s == descriptors.end()) return nullptr;
    auto c = s->second.columns.find(column);
    return c == s->second.columns.end() ? nullptr : &c->second;
}

// A code the sheet does not have is simply no label column, so stale names in the options or title
// columns do no harm.
bool isLabelColumn(const SheetDescriptor& sheet, const QString& code) {
    auto c = sheet.columns.find(code);
    return c != sheet.columns.end() && c->second.type == ColumnType::String && !c->second.primaryKey;
}

}  // namespace

std::optional<QString> PinColumn::mapRowKeyOf(const RowValues& cells) const {
    if (!descriptor) return std::nullopt;
    auto cell = cells.find(descriptor->annotationRef);
    if (cell == cells.end() || cell->second.isEmpty()) return std::nullopt;
    return cell->second;
}

QList<PinColumn> AnnotationEngine::annotationColumns(const SheetDescriptorMap& descriptors) {
    QList<PinColumn> pins;
    for (const auto& [sheetCode, sheet] : descriptors) {
        for (const auto& [code, column] : sheet.columns) {
            if (column.type != ColumnType::Annotation) continue;
            // A column whose type descriptor is missing or of another class is left out, so the
            // pins listed here have a descriptor that can be followed without a test. The pin
            // shares ownership of the options and can outlive the schema it came from.
            auto options = std::dynamic_pointer_cast<const AnnotationDescriptor>(column.typeDescriptor);
            if (options) pins.append(PinColumn{sheetCode, code, std::move(options)});
        }
    }
    return pins;
}

// Follows the wiring in two hops and gives up at the first one that does not fit. If column spot
// of sheet Defects names plan and image, plan must be a reference column of Defects; if it points
// to Plans, then image must be a picture column of Plans, and the map is Plans with image.
std::optional<AnnotationMap> AnnotationEngine::mapFor(const SheetDescriptorMap& descriptors, const QString& sheet,
                                                      const QString& column) {
    const PersistentColumnDescriptor* pin = columnOf(descriptors, sheet, column);
    if (!pin || pin->type != ColumnType::Annotation) return std::nullopt;
    const auto* options = pin->typeDescriptorAs<AnnotationDescriptor>();
    if (!options || !options->isWired()) return std::nullopt;
    const PersistentColumnDescriptor* reference = columnOf(descriptors, sheet, options->annotationRef);
    if (!reference || reference->type != ColumnType::Reference || reference->reference.isEmpty()) return std::nullopt;
    const PersistentColumnDescriptor* picture = columnOf(descriptors, reference->reference, options->annotationPicture);
    if (!picture || picture->type != ColumnType::Picture) return std::nullopt;
    return AnnotationMap{reference->reference, options->annotationPicture};
}

std::optional<PinColumn> AnnotationEngine::pinColumnOf(const SheetDescriptorMap& descriptors, const QString& sheet) {
    for (const PinColumn& pin : annotationColumns(descriptors)) {
        if (pin.sheet == sheet && mapFor(descriptors, pin.sheet, pin.column)) return pin;
    }
    return std::nullopt;
}

QSet<QString> AnnotationEngine::mapReferences(const SheetDescriptorMap& descriptors, const QString& sheet) {
    // Being a set, it holds a reference column once even when several pin columns go through it.
    QSet<QString> references;
    for (const PinColumn& pin : annotationColumns(descriptors)) {
        if (pin.sheet == sheet && mapFor(descriptors, pin.sheet, pin.column)) {
            references.insert(pin.descriptor->annotationRef);
        }
    }
    return references;
}

QList<PinColumn> AnnotationEngine::pinColumnsFor(const SheetDescriptorMap& descriptors, const QString& mapSheet,
                                                 const QString& pictureColumn) {
    const AnnotationMap wanted{mapSheet, pictureColumn};
    QList<PinColumn> pins;
    for (const PinColumn& pin : annotationColumns(descriptors)) {
        // A pin without a map gives an empty optional, which never equals the wanted map.
        if (mapFor(descriptors, pin.sheet, pin.column) == wanted) pins.append(pin);
    }
    return pins;
}

bool AnnotationEngine::isMap(const SheetDescriptorMap& descriptors, const QString& mapSheet,
                             const QString& pictureColumn) {
    return !pinColumnsFor(descriptors, mapSheet, pictureColumn).isEmpty();
}

QList<PinColumn> AnnotationEngine::pinColumnsOnSheet(const SheetDescriptorMap& descriptors, const QString& sheet) {
    QList<PinColumn> pins;
    for (const PinColumn& pin : annotationColumns(descriptors)) {
        // A sheet can reference itself, and its own pins are then left out even though their map
        // lies on it.
        if (pin.sheet == sheet) continue;
        auto map = mapFor(descriptors, pin.sheet, pin.column);
        if (map && map->sheet == sheet) pins.append(pin);
    }
    return pins;
}

QList<PinColumn> AnnotationEngine::pinColumnsThrough(const SheetDescriptorMap& descriptors, const QString& sheet,
                                                     const QString& column) {
    QList<PinColumn> pins;
    for (const PinColumn& pin : annotationColumns(descriptors)) {
        // This test does not ask for a working map, so a pin that is only partly wired is still
        // found through its reference column. The picture test below does need one.
        const bool throughReference = pin.sheet == sheet && pin.descriptor->annotationRef == column;
        const bool onPicture = mapFor(descriptors, pin.sheet, pin.column) == AnnotationMap{sheet, column};
        if (throughReference || onPicture) pins.append(pin);
    }
    return pins;
}

// Looks each pin up again in the descriptors, since the list may be older than they are. A column
// that is gone or is no longer an annotation column is passed over.
int AnnotationEngine::unwire(SheetDescriptorMap& descriptors, const QList<PinColumn>& pins) {
    int unwired = 0;
    for (const PinColumn& pin : pins) {
        auto sheet = descriptors.find(pin.sheet);
        if (sheet == descriptors.end()) continue;
        auto column = sheet->second.columns.find(pin.column);
        if (column == sheet->second.columns.end() || column->second.type != ColumnType::Annotation) continue;
        const auto* options = column->second.typeDescriptorAs<AnnotationDescriptor>();
        // One filled name is enough to go on, so half-wired options are emptied too. A pin listed
        // twice counts once, because the second round finds both names empty.
        if (options && options->annotationRef.isEmpty() && options->annotationPicture.isEmpty()) continue;

        // Rebuilds the columns in their old order and swaps the whole type descriptor of the pin,
        // so its label goes along with the wiring. Further pins of the same sheet start from the
        // descriptor stored here and keep the earlier changes.
        PersistentColumnMap columns;
        for (const auto& [code, descriptor] : sheet->second.columns) {
            PersistentColumnDescriptor copy = descriptor.clone();
            if (code == pin.column) copy.typeDescriptor = std::make_shared<AnnotationDescriptor>();
            columns.insert({code, std::move(copy)});
        }
        SheetReplacements replacements;
        replacements.newColumns = std::move(columns);
        sheet.value() = sheet->second.clone(std::move(replacements));
        ++unwired;
    }
    return unwired;
}

std::optional<QString> AnnotationEngine::spotLabelColumn(const SheetDescriptor& sheet,
                                                         const AnnotationDescriptor& descriptor) {
    if (!descriptor.annotationLabel.isEmpty() && isLabelColumn(sheet, descriptor.annotationLabel)) {
        return descriptor.annotationLabel;
    }
    // With title columns id and name, where id is the key and name a text column, the label is
    // name.
    for (const QString& code : sheet.refDisplayName) {
        if (isLabelColumn(sheet, code)) return code;
    }
    return std::nullopt;
}

}  // namespace gridlark
