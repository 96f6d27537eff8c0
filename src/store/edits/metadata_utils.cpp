/*
 * Turns each column or sheet menu action into a changed copy of the schema and has the store save
 * it. The with... functions are plain functions from one schema to the next: they check their
 * input, clone, change the clone and return it, or return none when there is nothing to write. The
 * MetadataUtils tasks wrap them: each takes the one edit lock, then passes its function to the
 * store's editMetadatas, which refreshes, reads, applies and saves. Creating a sheet reads the
 * schema itself and saves through createSheet. An edit that throws does so before its save, so the
 * stored schema stays as it was.
 */
#include "store/edits/metadata_utils.h"

#include "model/deleted_label_tombstones.h"
#include "platform/async_mutex.h"
#include "model/pdf_configuration.h"
#include "errors/store_exceptions.h"

#include <QStringList>
#include <algorithm>
#include <optional>

namespace gridlark {

namespace {

// ---- settings ---------------------------------------------------------------------------------

std::optional<QString> valueOf(const ColumnSettings& settings, const QString& key) {
    const auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second;
}

bool has(const ColumnSettings& settings, const QString& key) { return settings.find(key) != settings.end(); }

QString valueOr(const ColumnSettings& settings, const QString& key, const QString& fallback = {}) {
    return valueOf(settings, key).value_or(fallback);
}

// An absent key and any text other than "true", such as "TRUE" or "1", both read as false. A
// caller that must tell "not sent" from "switched off" has to ask has() first.
bool flag(const ColumnSettings& settings, const QString& key) {
    return valueOf(settings, key) == QStringLiteral("true");
}

// The fallback covers an absent key as well as text that is no integer, such as "" or "abc". A
// number is passed on without a range check, so "-2" gives -2.
int integerOr(const ColumnSettings& settings, const QString& key, int fallback) {
    const auto text = valueOf(settings, key);
    if (!text) return fallback;
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? value : fallback;
}

// A column built without a type or label would not survive the schema outline.
void requireColumnSettings(const ColumnSettings& settings, bool virtualColumn) {
    // Only presence is checked for the label and the expression, so an empty text passes. The type
    // must also be one of the known types. The builders below read these keys without checking
    // again, which is why every edit that takes settings calls this before it builds a column.
    QStringList required{QStringLiteral("label"), QStringLiteral("type")};
    if (virtualColumn) required.append(QStringLiteral("expression"));
    for (const QString& key : required) {
        if (!has(settings, key)) {
            throw SchemaEditException(QStringLiteral("The column settings have no %1.").arg(key));
        }
    }
    const QString type = valueOr(settings, QStringLiteral("type"));
    if (!ColumnType::all().contains(type)) {
        throw SchemaEditException(QStringLiteral("%1 is not a column type.").arg(type));
    }
}

TypeDescriptorPtr plainDescriptor() { return std::make_shared<TypeSpecificDescriptor>(); }

TypeDescriptorPtr numberDescriptorFrom(const ColumnSettings& settings) {
    return std::make_shared<NumberFormatDescriptor>(valueOr(settings, QStringLiteral("numberFormat")));
}

TypeDescriptorPtr paragraphDescriptorFrom(const ColumnSettings& settings) {
    return std::make_shared<ParagraphDescriptor>(integerOr(settings, QStringLiteral("linesCount"), 3));
}

// The options of a computed column: never a sequence or an annotation.
TypeDescriptorPtr virtualDescriptorFrom(const QString& type, const ColumnSettings& settings) {
    // "hideDate" is read for computed dates only; the stored columns below pass false in its
    // place. A type without options of its own ends in the plain descriptor.
    if (type == ColumnType::Date) {
        return std::make_shared<DateSpecificDescriptor>(QString(), flag(settings, QStringLiteral("includeTime")),
                                                        flag(settings, QStringLiteral("hideDate")));
    }
    if (type == ColumnType::Number) return numberDescriptorFrom(settings);
    if (type == ColumnType::Paragraph) return paragraphDescriptorFrom(settings);
    return plainDescriptor();
}

// The options of a stored column: a key the dialog did not send keeps what the column had, as
// long as its type stays.
TypeDescriptorPtr persistentDescriptorFrom(const QString& type, const ColumnSettings& settings,
                                           const PersistentColumnDescriptor& current) {
    // The order matters: the indexes 0 to 2 are used below as the reference, picture and label
    // arguments of the descriptor.
    const QString annotationKeys[] = {QStringLiteral("annotationRef"), QStringLiteral("annotationPicture"),
                                      QStringLiteral("annotationLabel")};
    // With the type unchanged, a branch is entered only when one of its keys was sent; otherwise
    // control falls through to the descriptor the column already has. Without this, a dialog that
    // sends just a new label would reset a number format to empty or a paragraph to 3 lines.
    if (type == current.type) {
        // The test is for presence, not for "true": a sent "false" goes through
        // stringDescriptorFrom and turns a sequence into a plain string, while an absent key keeps
        // the sequence.
        if (type == ColumnType::String && has(settings, QStringLiteral("sequence"))) {
            return MetadataUtils::stringDescriptorFrom(settings);
        }
        if (type == ColumnType::Number && has(settings, QStringLiteral("numberFormat"))) {
            return numberDescriptorFrom(settings);
        }
        if (type == ColumnType::Paragraph && has(settings, QStringLiteral("linesCount"))) {
            return paragraphDescriptorFrom(settings);
        }
        if (type == ColumnType::Annotation && std::any_of(std::begin(annotationKeys), std::end(annotationKeys),
                                                          [&](const QString& key) { return has(settings, key); })) {
            // One sent key is enough to rebuild the annotation, and each of the other two falls
            // back to its old value: sending only "annotationLabel" keeps the reference and the
            // picture. If the old descriptor is of another class, the cast gives null and a
            // default annotation serves as the base.
            const auto* old = current.typeDescriptorAs<AnnotationDescriptor>();
            const AnnotationDescriptor base = old ? *old : AnnotationDescriptor();
            return std::make_shared<AnnotationDescriptor>(valueOr(settings, annotationKeys[0], base.annotationRef),
                                                          valueOr(settings, annotationKeys[1], base.annotationPicture),
                                                          valueOr(settings, annotationKeys[2], base.annotationLabel));
        }
        // The date format is carried over from the old descriptor because no setting read here
        // holds one.
        if (type == ColumnType::Date) {
            const auto* old = current.typeDescriptorAs<DateSpecificDescriptor>();
            return std::make_shared<DateSpecificDescriptor>(old ? old->dateFormat : QString(),
                                                            flag(settings, QStringLiteral("includeTime")), false);
        }
        // This is the same pointer the old schema holds, not a copy, so a descriptor must not be
        // changed in place after this call.
        return current.typeDescriptor;
    }
    // The type has changed, so nothing of the old options applies. Keys that were not sent take
    // the defaults: an empty number format, 3 lines, empty annotation parts, no sequence.
    if (type == ColumnType::Date) {
        return std::make_shared<DateSpecificDescriptor>(QString(), flag(settings, QStringLiteral("includeTime")),
                                                        false);
    }
    if (type == ColumnType::Number) return numberDescriptorFrom(settings);
    if (type == ColumnType::Paragraph) return paragraphDescriptorFrom(settings);
    if (type == ColumnType::Annotation) {
        return std::make_shared<AnnotationDescriptor>(valueOr(settings, annotationKeys[0]),
                                                      valueOr(settings, annotationKeys[1]),
                                                      valueOr(settings, annotationKeys[2]));
    }
    if (type == ColumnType::String) return MetadataUtils::stringDescriptorFrom(settings);
    return plainDescriptor();
}

VirtualColumnDescriptor virtualColumnFrom(const QString& code, const ColumnSettings& settings,
                                          std::optional<double> width) {
    // Relies on requireColumnSettings having passed for type, label and expression. "reference"
    // may be missing and is then stored as an empty text.
    const QString type = valueOr(settings, QStringLiteral("type"));
    return VirtualColumnDescriptor(
        code, type, valueOr(settings, QStringLiteral("label")), virtualDescriptorFrom(type, settings),
        valueOr(settings, QStringLiteral("reference")), valueOr(settings, QStringLiteral("expression")), width);
}

// ---- schema lookups ---------------------------------------------------------------------------

const SheetDescriptor& requireSheet(const MetaDatas& metadatas, const QString& sheet) {
    // The result points into the given schema and is valid only as long as that schema lives. The
    // edits read from it while they write to a separate clone.
    const auto it = metadatas.descriptors.find(sheet);
    if (it == metadatas.descriptors.end()) throw StoreSheetException(sheet);
    return it->second;
}

// There is no check for an absent sheet, so the code must be known to exist. Callers look it up in
// the source schema first and then pass a clone of it, which holds the same sheets.
SheetDescriptor& sheetOf(MetaDatas& metadatas, const QString& sheet) {
    return metadatas.descriptors.find(sheet).value();
}

SchemaEditException noColumnAt(const QString& sheet, int position) {
    return SchemaEditException(QStringLiteral("The sheet %1 has no column at position %2.").arg(sheet).arg(position));
}

// The codes come in schema order, so the entry at index i belongs to grid position P + i, where P
// is the number of stored columns. The edits below rest on that match.
QStringList virtualCodesOf(const SheetDescriptor& sheet) {
    QStringList codes;
    for (const auto& entry : sheet.virtualColumns) codes.append(entry.first);
    return codes;
}

// The list decides both order and content: a code left out of it drops that column. Deleting
// passes the list with one code less, moving passes it with two codes swapped. Each code must
// exist in the sheet.
VirtualColumnMap virtualColumnsInOrder(const SheetDescriptor& sheet, const QStringList& codes) {
    VirtualColumnMap columns;
    columns.reserve(codes.size());
    for (const QString& code : codes) columns.insert({code, sheet.virtualColumns.at(code).clone()});
    return columns;
}

// ---- the edits: the schema to write, or none when nothing is written ---------------------------

MetaDatas withPersistentColumnEdited(const MetaDatas& metadatas, const ColumnSettings& settings, int position,
                                     const QString& sheetCode) {
    const SheetDescriptor& sheet = requireSheet(metadatas, sheetCode);
    // Only stored columns are accepted. With 3 of them, positions 0 to 2 pass, and 3, the first
    // virtual column, is refused.
    if (position < 0 || position >= int(sheet.columns.size())) throw noColumnAt(sheetCode, position);
    requireColumnSettings(settings, false);
    const PersistentColumnDescriptor& current = (sheet.columns.begin() + position)->second;

    const QString type = valueOr(settings, QStringLiteral("type"));
    const bool isReference = type == ColumnType::Reference;
    const bool isMedia = type == ColumnType::Picture || type == ColumnType::Document;
    // A key that was sent decides by its value, so "false" clears the flag; a key that was not
    // sent leaves the flag as it was.
    auto keyOrKept = [&](const QString& key, bool kept) { return has(settings, key) ? flag(settings, key) : kept; };

    // Settings tied to a type are dropped when the type no longer supports them. Turning a
    // reference column into a string column empties its reference and clears both reference flags,
    // even if the settings still send those keys.
    const QString reference =
        isReference ? valueOr(settings, QStringLiteral("reference"), current.reference) : QString();
    const bool synchronized = isMedia && keyOrKept(QStringLiteral("synchronized"), current.synchronized);
    const bool mandatory = keyOrKept(QStringLiteral("mandatory"), current.mandatory);
    // A reference column cascades only if the settings send "true". A document column takes over
    // the value the column had, whatever the settings say, and any other type ends with false.
    bool cascadeDelete = false;
    if (isReference && has(settings, QStringLiteral("cascadeDelete"))) {
        cascadeDelete = flag(settings, QStringLiteral("cascadeDelete"));
    } else if (type == ColumnType::Document) {
        cascadeDelete = current.cascadeDelete;
    }
    const bool preventRemove =
        isReference && keyOrKept(QStringLiteral("preventRemoveIfReferenced"), current.preventRemoveIfReferenced);
    const bool clearOnDelete =
        isReference && keyOrKept(QStringLiteral("clearReferenceOnDelete"), current.clearReferenceOnDelete);

    // The code, the key flag, the link flag and the width come from the current column, since no
    // setting changes them. Keeping the code matters most: the column is found by it below, and a
    // new label must not alter it.
    PersistentColumnDescriptor column(current.columnCode, type, persistentDescriptorFrom(type, settings, current),
                                      valueOr(settings, QStringLiteral("label")), reference, current.primaryKey,
                                      cascadeDelete, synchronized, mandatory,
                                      {.allowLinkExisting = current.allowLinkExisting,
                                       .clearReferenceOnDelete = clearOnDelete,
                                       .preventRemoveIfReferenced = preventRemove,
                                       .width = current.width});
    // Assigning to the value under the existing key leaves the column at its place in the order;
    // removing and inserting it again would move it to the end.
    MetaDatas copy = metadatas.clone();
    sheetOf(copy, sheetCode).columns.find(current.columnCode).value() = std::move(column);
    return copy;
}

MetaDatas withVirtualColumnAdded(const MetaDatas& metadatas, int position, const QString& sheetCode,
                                 const ColumnSettings& settings) {
    const SheetDescriptor& sheet = requireSheet(metadatas, sheetCode);
    // The index counts from the first virtual column. With 3 stored and 2 virtual columns,
    // position 5 gives index 2 and appends, while position 6 gives 3 and is refused. Position 1
    // gives -2, which is raised to 0 below, so the column becomes the first virtual one.
    const int index = position - int(sheet.columns.size());
    const QStringList virtualCodes = virtualCodesOf(sheet);
    if (index > virtualCodes.size()) throw noColumnAt(sheetCode, position);
    requireColumnSettings(settings, true);

    // Stored and virtual columns are both looked up by code, so the new code is generated against
    // the codes of both kinds together.
    QStringList codesInUse;
    for (const auto& entry : sheet.columns) codesInUse.append(entry.first);
    codesInUse.append(virtualCodes);
    const QString label = valueOr(settings, QStringLiteral("label"));
    const QString code = SheetUtils::generateSheetName(label, codesInUse);
    // A label of signs alone gives no code, and a column without one cannot be stored.
    if (code.isEmpty()) throw SchemaEditException(QStringLiteral("The label \"%1\" gives no column code.").arg(label));

    // The map is filled again from the start because insertion order is column order. The loop
    // runs one step past the last code so that an insertion at the end is reached too: with codes
    // a and b, inserting at 1 gives a, new, b, and inserting at 2 gives a, b, new.
    VirtualColumnMap columns;
    columns.reserve(virtualCodes.size() + 1);
    const int insertAt = std::max(index, 0);
    for (int i = 0; i <= virtualCodes.size(); ++i) {
        if (i == insertAt) columns.insert({code, virtualColumnFrom(code, settings, std::nullopt)});
        if (i < virtualCodes.size())
            columns.insert({virtualCodes[i], sheet.virtualColumns.at(virtualCodes[i]).clone()});
    }
    MetaDatas copy = metadatas.clone();
    sheetOf(copy, sheetCode) = sheet.clone({.newVirtualColumns = std::move(columns)});
    return copy;
}

MetaDatas withVirtualColumnEdited(const MetaDatas& metadatas, const ColumnSettings& settings, const QString& columnCode,
                                  const QString& sheetCode) {
    const SheetDescriptor& sheet = requireSheet(metadatas, sheetCode);
    // The column is named by code here, not by position, and keeps that code even when the label
    // changes. Its width is passed on as well, because the settings hold none.
    const auto existing = sheet.virtualColumns.find(columnCode);
    if (existing == sheet.virtualColumns.end()) {
        throw SchemaEditException(QStringLiteral("The sheet %1 has no virtual column %2.").arg(sheetCode, columnCode));
    }
    requireColumnSettings(settings, true);
    MetaDatas copy = metadatas.clone();
    sheetOf(copy, sheetCode).virtualColumns.find(columnCode).value() =
        virtualColumnFrom(columnCode, settings, existing->second.width);
    return copy;
}

MetaDatas withVirtualColumnDeleted(const MetaDatas& metadatas, const QString& sheetCode, int position) {
    const SheetDescriptor& sheet = requireSheet(metadatas, sheetCode);
    // A position that is not a virtual column leaves "removed" empty. With 3 stored and 2 virtual
    // columns, position 1 gives index -2: no column, form entry or action is dropped, and the
    // result is a copy with the same columns.
    const int index = position - int(sheet.columns.size());
    QStringList codes = virtualCodesOf(sheet);
    std::optional<QString> removed;
    if (index >= 0 && index < codes.size()) removed = codes.takeAt(index);

    SheetReplacements replacements{.newVirtualColumns = virtualColumnsInOrder(sheet, codes)};
    // The form and the actions refer to the column by its code, so they are filtered in the same
    // replacement that drops it. Otherwise the saved sheet would name a column it no longer has.
    if (removed) {
        QStringList formVirtualColumns = sheet.formVirtualColumns;
        formVirtualColumns.removeAll(*removed);
        replacements.newFormVirtualColumns = std::move(formVirtualColumns);
        QList<ActionDescriptor> actions;
        for (const auto& action : sheet.actions) {
            if (action.column != *removed) actions.append(action.clone());
        }
        replacements.newActions = std::move(actions);
    }
    MetaDatas copy = metadatas.clone();
    sheetOf(copy, sheetCode) = sheet.clone(std::move(replacements));
    // These steps work on the clone, after the sheet in it was replaced. The label is therefore
    // read from the source sheet, as the clone has already lost the column.
    if (removed) {
        const QString column = *removed;
        PdfConfiguration::pruneAll(copy, [&](const QString& ownerSheet, const PdfConfiguration& configuration) {
            return configuration.withoutColumn(ownerSheet, sheetCode, column);
        });
        DeletedLabelTombstones::recordDeletedColumn(copy, sheetCode, column, sheet.virtualColumns.at(column).label);
    }
    return copy;
}

std::optional<MetaDatas> withVirtualColumnMoved(const MetaDatas& metadatas, const QString& sheetCode, int position,
                                                const QString& direction) {
    const SheetDescriptor& sheet = requireSheet(metadatas, sheetCode);
    QStringList codes = virtualCodesOf(sheet);
    const int index = position - int(sheet.columns.size());
    const int neighbour = direction == QStringLiteral("left") ? index - 1 : index + 1;
    // No neighbour on that side: nothing to swap, whatever the position. Only a swap needs the
    // column itself.
    if (neighbour < 0 || neighbour >= codes.size()) return std::nullopt;
    // Reached when the neighbour exists but the column itself is not virtual. With 3 stored and 2
    // virtual columns, position 2 moved right gives index -1 and neighbour 0, and throws here.
    // Position 3 moved left gives neighbour -1 and has already returned none.
    if (index < 0 || index >= codes.size()) throw noColumnAt(sheetCode, position);
    codes.swapItemsAt(index, neighbour);
    MetaDatas copy = metadatas.clone();
    sheetOf(copy, sheetCode) = sheet.clone({.newVirtualColumns = virtualColumnsInOrder(sheet, codes)});
    return copy;
}

std::optional<MetaDatas> withColumnWidth(const MetaDatas& metadatas, const QString& sheetCode, int position,
                                         double width) {
    // An unknown sheet ends the edit quietly here, whereas the other edits throw for it.
    if (metadatas.descriptors.find(sheetCode) == metadatas.descriptors.end()) return std::nullopt;
    MetaDatas copy = metadatas.clone();
    SheetDescriptor& sheet = sheetOf(copy, sheetCode);
    // With 3 stored and 2 virtual columns, position 4 sets the width of the virtual column at
    // index 1. A negative position or one from 5 on matches neither branch. The sheet reference
    // points into the clone, so writing through it leaves the source schema alone.
    const int persistentCount = int(sheet.columns.size());
    if (position >= 0 && position < persistentCount) {
        (sheet.columns.begin() + position).value().width = width;
    } else if (position >= persistentCount && position < persistentCount + int(sheet.virtualColumns.size())) {
        (sheet.virtualColumns.begin() + (position - persistentCount)).value().width = width;
    }
    return copy;
}

std::optional<MetaDatas> withSheetMoved(const MetaDatas& metadatas, const QString& sheetCode,
                                        const QString& direction) {
    QStringList codes;
    for (const auto& entry : metadatas.descriptors) codes.append(entry.first);
    const int index = int(codes.indexOf(sheetCode));
    // This must come before the neighbour test: with index -1, a move to the right would give
    // neighbour 0, pass the range test and swap with an invalid index.
    if (index < 0) throw StoreSheetException(sheetCode);
    const int neighbour = direction == QStringLiteral("left") ? index - 1 : index + 1;
    if (neighbour < 0 || neighbour >= codes.size()) return std::nullopt;
    codes.swapItemsAt(index, neighbour);
    // Sheet order is the insertion order of the map, so the map is filled again in the new order.
    // As this starts from an empty schema and not from a clone, each further member is carried
    // over by hand; a member added to MetaDatas must be added here too, or moving a sheet would
    // lose it.
    MetaDatas moved;
    moved.descriptors.reserve(codes.size());
    for (const QString& code : codes) moved.descriptors.insert({code, metadatas.descriptors.at(code)});
    moved.forms = metadatas.forms;
    moved.deletedSheets = metadatas.deletedSheets;
    moved.deletedColumns = metadatas.deletedColumns;
    return moved;
}

// Saving a new sheet takes both its generated code and the schema that already holds it, so the
// two are returned together.
struct NewSheet {
    QString code;
    MetaDatas metadatas;
};

NewSheet withSheetFromLabel(const MetaDatas& metadatas, const QString& label) {
    QStringList sheetCodes;
    for (const auto& entry : metadatas.descriptors) sheetCodes.append(entry.first);
    const QString code = SheetUtils::generateSheetName(label, sheetCodes);
    if (code.isEmpty()) throw SchemaEditException(QStringLiteral("The label \"%1\" gives no sheet code.").arg(label));

    // For the label "Client" the key column is labelled "Client ID". Both column codes are
    // generated against an empty list because the sheet has no columns yet.
    const QString keyLabel = label + QStringLiteral(" ID");
    const QString keyCode = SheetUtils::generateSheetName(keyLabel, {});
    const QString titleLabel = QStringLiteral("label");
    const QString titleCode = SheetUtils::generateSheetName(titleLabel, {});
    PersistentColumnMap columns;
    // The four flags are, in order, primary key, cascade delete, synchronized and mandatory. This
    // column is the key; the title column below is not the key but is mandatory.
    columns.insert({keyCode, PersistentColumnDescriptor(keyCode, ColumnType::String, plainDescriptor(), keyLabel,
                                                        QString(), true, false, false, false)});
    columns.insert({titleCode, PersistentColumnDescriptor(titleCode, ColumnType::String, plainDescriptor(), titleLabel,
                                                          QString(), false, false, false, true)});
    SheetDescriptor sheet =
        SheetDescriptor::fromUserValues(label, std::move(columns), {}, {}, QString(), QStringList{titleCode});

    // The sheet and its form go into the same copy. The form's sheetName has to be the code the
    // sheet is inserted under, and its columns start with the title column alone.
    MetaDatas copy = metadatas.clone();
    copy.descriptors.insert({code, std::move(sheet)});
    copy.forms.append(FormDescriptor{.sheetName = code,
                                     .label = label,
                                     .refCol = QString(),
                                     .condition = QString(),
                                     .columns = QStringList{titleCode},
                                     .sortColumn = QString(),
                                     .sortAscending = true});
    return {code, std::move(copy)};
}

// ---- running an edit --------------------------------------------------------------------------

// Each edit reads the schema and writes it back; one at a time, so that no edit is based on a
// schema that another one is about to replace.
AsyncMutex& editLock() {
    // The lock is a local static, created on first use and shared by all edits in the process, so
    // edits on different stores also wait for one another.
    static AsyncMutex lock;
    return lock;
}

// The refresh must finish before the schema is read, or the edit would start from an outdated one.
// The store is a bare pointer and has to outlive the task; callers pass themselves or a store they
// hold by shared pointer.
Task<std::shared_ptr<const MetaDatas>> refreshedSchema(SchemaEditStore* store) {
    co_await store->checkAndRefresh();
    auto metadatas = co_await store->getMetadatas();
    if (!metadatas) throw SchemaEditException(QStringLiteral("The spreadsheet has no schema loaded."));
    co_return metadatas;
}

}  // namespace

TypeDescriptorPtr MetadataUtils::stringDescriptorFrom(const ColumnSettings& settings) {
    // Without further keys a sequence gets an empty prefix and 4 digits.
    if (!flag(settings, QStringLiteral("sequence"))) return plainDescriptor();
    return std::make_shared<SequenceDescriptor>(valueOr(settings, QStringLiteral("sequencePrefix")),
                                                integerOr(settings, QStringLiteral("sequenceDigits"), 4));
}

// Named before it is awaited: GCC 12 destroys a lambda temporary inside a co_await twice.
using SchemaEdit = std::function<std::optional<MetaDatas>(const MetaDatas&)>;

Task<void> SchemaEditStore::editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit) {
    // The shared pointer stays in the coroutine while the edit runs, which keeps the references
    // the edit takes into the schema valid. If the edit throws or returns none, updateMetadatas is
    // not called.
    const auto current = co_await refreshedSchema(this);
    std::optional<MetaDatas> next = edit(*current);
    if (next) co_await updateMetadatas(std::move(*next));
}

Task<void> MetadataUtils::editPersistentColumn(ColumnSettings settings, int position, QString sheet,
                                               std::shared_ptr<SchemaEditStore> store) {
    // The lock is taken before the store reads the schema and the guard lives until this coroutine
    // ends, so it covers refresh, edit and save. The parameters are taken by value because the
    // caller's objects may be gone once the coroutine resumes. The other edits below follow the
    // same pattern.
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [settings, position, sheet](const MetaDatas& current) -> std::optional<MetaDatas> {
        return withPersistentColumnEdited(current, settings, position, sheet);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::addVirtualColumn(int position, QString sheet, ColumnSettings settings,
                                           std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [settings, position, sheet](const MetaDatas& current) -> std::optional<MetaDatas> {
        return withVirtualColumnAdded(current, position, sheet, settings);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::editVirtualColumn(ColumnSettings settings, QString columnCode, QString sheet,
                                            std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [settings, columnCode, sheet](const MetaDatas& current) -> std::optional<MetaDatas> {
        return withVirtualColumnEdited(current, settings, columnCode, sheet);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::deleteVirtualColumn(QString sheet, int position, std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    // The position is resolved against the schema read after the refresh, not against the one on
    // screen when the edit was requested.
    const SchemaEdit edit = [sheet, position](const MetaDatas& current) -> std::optional<MetaDatas> {
        return withVirtualColumnDeleted(current, sheet, position);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::moveVirtualColumn(QString sheet, int position, QString direction,
                                            std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [sheet, position, direction](const MetaDatas& current) {
        return withVirtualColumnMoved(current, sheet, position, direction);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::updateColumnWidth(QString sheet, int position, std::shared_ptr<SchemaEditStore> store,
                                            double width) {
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [sheet, position, width](const MetaDatas& current) {
        return withColumnWidth(current, sheet, position, width);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::moveSheet(QString sheet, QString direction, std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    const SchemaEdit edit = [sheet, direction](const MetaDatas& current) {
        return withSheetMoved(current, sheet, direction);
    };
    co_await store->editMetadatas(edit);
}

Task<void> MetadataUtils::createSheetFromLabel(QString label, std::shared_ptr<SchemaEditStore> store) {
    auto guard = co_await editLock().lock();
    // This path reads the schema itself because the generated code is needed for createSheet as
    // well, and editMetadatas hands back no such value. It still runs under the edit lock, so the
    // code is generated against sheets that no other edit here is changing.
    const auto current = co_await refreshedSchema(store.get());
    NewSheet created = withSheetFromLabel(*current, label);
    co_await store->createSheet(created.code, std::move(created.metadatas));
}

}  // namespace gridlark
