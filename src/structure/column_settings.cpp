/*
 * Turns a stored or virtual column into editable dialog state and that state back into a settings
 * map. The from functions fill the state from a descriptor, the validate functions return one
 * message text per field, empty when it passes, and the result functions write the chosen type's
 * options. For annotation columns, ColumnSettingsChoices computes the lists that both the check
 * and the result compare the chosen codes with. Numbers stay as typed text until the result is
 * made, where an empty or unreadable one becomes a default; the result functions do not validate,
 * so the check has to come first.
 */
#include "structure/column_settings.h"

#include "l10n/app_localizations.h"

namespace gridlark {

namespace {

const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");

QString flag(bool on) { return on ? kTrue : kFalse; }

// Null for a sheet the schema does not hold. The pointer leads into the metadatas passed in, so it
// must not outlive them.
const SheetDescriptor* sheetOf(const MetaDatas& metadatas, const QString& sheet) {
    const auto it = metadatas.descriptors.find(sheet);
    return it == metadatas.descriptors.end() ? nullptr : &it->second;
}

QString sheetDisplayName(const QString& code, const SheetDescriptor& descriptor) {
    return descriptor.label.isEmpty() ? code : descriptor.label;
}

// A whole number read from a field, or none.
std::optional<int> wholeNumber(const QString& text) {
    // toInt reports failure through ok, which keeps a typed "0" apart from text that is no number.
    // Surrounding spaces are accepted.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The number is written anew rather than copied, so " 07 " becomes "7". Empty or unreadable text
// gives the fallback, but bounds are not checked here: that is numberFieldPasses' part.
QString numberOr(const QString& text, int fallback) { return QString::number(wholeNumber(text).value_or(fallback)); }

// The field passes when empty, or when it reads as a whole number within the bounds.
bool numberFieldPasses(const QString& text, int minimum, std::optional<int> maximum) {
    // Empty passes because numberOr later puts the default in its place. A field of spaces is not
    // empty here: it is read as a number, fails and is refused.
    if (text.isEmpty()) return true;
    const auto value = wholeNumber(text);
    return value && *value >= minimum && (!maximum || *value <= *maximum);
}

// Drops a choice its list no longer offers, for instance after another sheet or reference was
// picked. The empty text therefore means both "nothing chosen" and "not offered any more".
QString chosenIfOffered(const QString& code, const ColumnChoices& candidates) {
    return candidates.find(code) != candidates.end() ? code : QString();
}

}  // namespace

// Types are compared as texts, so a type added to the schema needs its own line here or its raw
// name is shown.
QString columnTypeDisplayName(const QString& type, const AppLocalizations& loc) {
    if (type == ColumnType::String) return loc.structureTypeText();
    if (type == ColumnType::Number) return loc.structureTypeNumber();
    if (type == ColumnType::Date) return loc.structureTypeDate();
    if (type == ColumnType::Picture) return loc.structureTypePicture();
    if (type == ColumnType::Document) return loc.structureTypeDocument();
    if (type == ColumnType::Reference) return loc.structureTypeReference();
    if (type == ColumnType::Paragraph) return loc.structureTypeParagraph();
    if (type == ColumnType::Annotation) return loc.structureTypeAnnotation();
    return type;
}

bool isDuplicateColumnLabel(const MetaDatas& metadatas, const QString& sheet, const QString& label,
                            const std::optional<QString>& ignoredCode) {
    const QString wanted = label.trimmed().toLower();
    if (wanted.isEmpty()) return false;
    const SheetDescriptor* descriptor = sheetOf(metadatas, sheet);
    if (!descriptor) return false;
    // While a column is edited its own code is skipped; otherwise saving it with its label
    // unchanged would count as a clash. Without an ignored code, as when adding, each column is
    // compared.
    const auto clashes = [&](const AbstractColumnDescriptor& column) {
        return (!ignoredCode || column.columnCode != *ignoredCode) && column.label.trimmed().toLower() == wanted;
    };
    for (const auto& [code, column] : descriptor->columns)
        if (clashes(column)) return true;
    for (const auto& [code, column] : descriptor->virtualColumns)
        if (clashes(column)) return true;
    return false;
}

QString columnLabelError(const MetaDatas& metadatas, const QString& sheet, const QString& label,
                         const std::optional<QString>& ignoredCode, const AppLocalizations& loc) {
    // Emptiness is tested first, since the duplicate check lets an empty label through.
    if (label.isEmpty()) return loc.structureEnterColumnLabel();
    if (isDuplicateColumnLabel(metadatas, sheet, label, ignoredCode)) return loc.structureColumnExists();
    return {};
}

// ---- Stored column ---------------------------------------------------------------------------

ColumnSettingsState ColumnSettingsState::from(const std::optional<PersistentColumnDescriptor>& column,
                                              const MetaDatas& metadatas) {
    ColumnSettingsState state;
    // A new column starts from the defaults in the struct: STRING, not required, number fields
    // empty.
    if (!column) return state;
    const PersistentColumnDescriptor& c = *column;
    state.editedCode = c.columnCode;
    state.label = c.label;
    state.type = c.type;
    state.required = c.mandatory;
    // Only the options of the column's own type are read; those of the other types keep their
    // defaults, ready if the user switches type.
    if (c.type == ColumnType::String) {
        // A sequence is recognised by its type descriptor being there. Without one the switch
        // stays off and prefix and digits stay empty.
        if (const auto* sequence = c.typeDescriptorAs<SequenceDescriptor>()) {
            state.sequence = true;
            state.prefix = sequence->sequencePrefix;
            state.digits = QString::number(sequence->sequenceDigits);
        }
    } else if (c.type == ColumnType::Number) {
        if (const auto* number = c.typeDescriptorAs<NumberFormatDescriptor>())
            state.numberFormat = number->numberFormat;
    } else if (c.type == ColumnType::Paragraph) {
        if (const auto* paragraph = c.typeDescriptorAs<ParagraphDescriptor>())
            state.lines = QString::number(paragraph->linesCount);
    } else if (c.type == ColumnType::Date) {
        if (const auto* date = c.typeDescriptorAs<DateSpecificDescriptor>()) state.includeTime = date->includeTime;
    } else if (c.type == ColumnType::Annotation) {
        if (const auto* annotation = c.typeDescriptorAs<AnnotationDescriptor>()) {
            state.annotationRef = annotation->annotationRef;
            state.annotationPicture = annotation->annotationPicture;
            state.annotationLabel = annotation->annotationLabel;
        }
    } else if (c.type == ColumnType::Reference) {
        // A reference to a sheet that has left the schema is opened as none, so
        // validateColumnSettings asks for a sheet before the dialog can be confirmed.
        if (metadatas.descriptors.find(c.reference) != metadatas.descriptors.end()) state.referenceSheet = c.reference;
        // The stored flags are folded into one policy, and their order decides: with both
        // cascadeDelete and clearReferenceOnDelete set the policy is cascade, with neither it is
        // prevent.
        state.policy = c.cascadeDelete            ? OnDeletePolicy::cascade
                       : c.clearReferenceOnDelete ? OnDeletePolicy::clear
                                                  : OnDeletePolicy::prevent;
    } else if (c.type == ColumnType::Picture || c.type == ColumnType::Document) {
        state.offline = c.synchronized;
    }
    return state;
}

// The metadatas are held by reference and must outlive this object; the sheet and the edited code
// are its own.
ColumnSettingsChoices::ColumnSettingsChoices(const MetaDatas& metadatas, QString sheet,
                                             std::optional<QString> editedCode)
    : metadatas_(metadatas), sheet_(std::move(sheet)), editedCode_(std::move(editedCode)) {}

ColumnChoices ColumnSettingsChoices::referenceSheets() const {
    ColumnChoices sheets;
    for (const auto& [code, descriptor] : metadatas_.descriptors)
        sheets.insert_or_assign(code, sheetDisplayName(code, descriptor));
    return sheets;
}

ColumnChoices ColumnSettingsChoices::annotationRefCandidates() const {
    ColumnChoices out;
    const SheetDescriptor* descriptor = sheetOf(metadatas_, sheet_);
    if (!descriptor) return out;
    for (const auto& [code, column] : descriptor->columns) {
        // The edited column may still be stored as a REFERENCE while the dialog has already turned
        // it into an ANNOTATION; offering it would let it be its own location.
        if (editedCode_ && code == *editedCode_) continue;
        if (column.type != ColumnType::Reference || column.reference.isEmpty()) continue;
        // With this test, a code taken from this list leads annotationPictureCandidates to an
        // existing sheet.
        if (!sheetOf(metadatas_, column.reference)) continue;
        out.insert_or_assign(code, column.label);
    }
    return out;
}

// The column's type is not tested: its reference text is returned as stored, possibly empty, and
// the caller still has to look the sheet up.
std::optional<QString> ColumnSettingsChoices::annotationMapSheet(const QString& annotationRef) const {
    if (annotationRef.isEmpty()) return std::nullopt;
    const SheetDescriptor* descriptor = sheetOf(metadatas_, sheet_);
    if (!descriptor) return std::nullopt;
    const auto it = descriptor->columns.find(annotationRef);
    if (it == descriptor->columns.end()) return std::nullopt;
    return it->second.reference;
}

// Goes from the chosen reference column to the sheet it points to and offers that sheet's PICTURE
// columns. The list is empty when no reference is chosen or the sheet is unknown, which
// validateColumnSettings takes as nothing to ask for.
ColumnChoices ColumnSettingsChoices::annotationPictureCandidates(const QString& annotationRef) const {
    ColumnChoices out;
    const auto map = annotationMapSheet(annotationRef);
    const SheetDescriptor* mapSheet = map ? sheetOf(metadatas_, *map) : nullptr;
    if (!mapSheet) return out;
    for (const auto& [code, column] : mapSheet->columns)
        if (column.type == ColumnType::Picture) out.insert_or_assign(code, column.label);
    return out;
}

ColumnChoices ColumnSettingsChoices::annotationLabelCandidates() const {
    ColumnChoices out;
    const SheetDescriptor* descriptor = sheetOf(metadatas_, sheet_);
    if (!descriptor) return out;
    for (const auto& [code, column] : descriptor->columns) {
        if (editedCode_ && code == *editedCode_) continue;
        if (column.type != ColumnType::String || column.primaryKey) continue;
        out.insert_or_assign(code, column.label);
    }
    return out;
}

// Checks the label and the fields of the chosen type. Text left over in another type's fields
// cannot block the dialog, as it does not reach the result either.
ColumnSettingsErrors validateColumnSettings(const ColumnSettingsState& state, const MetaDatas& metadatas,
                                            const QString& sheet, const AppLocalizations& loc) {
    ColumnSettingsErrors errors;
    errors.label = columnLabelError(metadatas, sheet, state.label, state.editedCode, loc);
    // Digits count only while the sequence is on: "1" to "9" pass, "0" and "10" do not, and an
    // empty field passes and is stored as 4.
    if (state.type == ColumnType::String && state.sequence && !numberFieldPasses(state.digits, 1, 9))
        errors.digits = loc.structureInvalidNumber();
    if (state.type == ColumnType::Paragraph && !numberFieldPasses(state.lines, 1, std::nullopt))
        errors.lines = loc.structureInvalidNumber();
    if (state.type == ColumnType::Reference && !state.referenceSheet) errors.reference = loc.structureReferenceSheet();
    if (state.type == ColumnType::Annotation) {
        const ColumnSettingsChoices choices(metadatas, sheet, state.editedCode);
        const ColumnChoices refs = choices.annotationRefCandidates();
        // A missing choice is an error only when there is something to choose: a sheet without
        // usable reference columns can still get the annotation column, with an empty
        // annotationRef.
        if (!refs.empty() && chosenIfOffered(state.annotationRef, refs).isEmpty())
            errors.annotationRef = loc.structureLocatedOn();
        // The pictures depend on the chosen reference. While none is chosen this list is empty, so
        // the user sees the location error alone, not a second one for the picture.
        const ColumnChoices pictures = choices.annotationPictureCandidates(state.annotationRef);
        if (!pictures.empty() && chosenIfOffered(state.annotationPicture, pictures).isEmpty())
            errors.annotationPicture = loc.structurePictureColumn();
    }
    return errors;
}

ColumnSettings columnSettingsResult(const ColumnSettingsState& state, const MetaDatas& metadatas,
                                    const QString& sheet) {
    ColumnSettings out;
    // Entries are put in the order of the calls below, which must stay as it is because the key
    // order is part of the map's contract.
    const auto put = [&out](const char* key, const QString& value) {
        out.insert_or_assign(QString::fromLatin1(key), value);
    };
    put("label", state.label);
    put("type", state.type);
    const QString& type = state.type;
    if (type == ColumnType::String) {
        // The flag is written even when off, while prefix and digits are left out then.
        put("sequence", flag(state.sequence));
        if (state.sequence) {
            put("sequencePrefix", state.prefix.trimmed());
            // " 6 " is stored as "6" and an empty field as "4".
            put("sequenceDigits", numberOr(state.digits, 4));
        }
    } else if (type == ColumnType::Number) {
        put("numberFormat", state.numberFormat);
    } else if (type == ColumnType::Paragraph) {
        put("linesCount", numberOr(state.lines, 3));
    } else if (type == ColumnType::Date) {
        put("includeTime", flag(state.includeTime));
    } else if (type == ColumnType::Annotation) {
        // The lists are computed again from the schema, so a code that is no longer offered is
        // written as the empty text instead of naming an unsuitable column.
        const ColumnSettingsChoices choices(metadatas, sheet, state.editedCode);
        put("annotationRef", chosenIfOffered(state.annotationRef, choices.annotationRefCandidates()));
        put("annotationPicture",
            chosenIfOffered(state.annotationPicture, choices.annotationPictureCandidates(state.annotationRef)));
        put("annotationLabel", chosenIfOffered(state.annotationLabel, choices.annotationLabelCandidates()));
    } else if (type == ColumnType::Reference) {
        put("reference", state.referenceSheet.value_or(QString()));
        // One policy becomes three flags of which exactly one is "true": clear gives "false",
        // "false", "true". ColumnSettingsState::from reads the same policy back from them.
        put("cascadeDelete", flag(state.policy == OnDeletePolicy::cascade));
        put("preventRemoveIfReferenced", flag(state.policy == OnDeletePolicy::prevent));
        put("clearReferenceOnDelete", flag(state.policy == OnDeletePolicy::clear));
    } else if (type == ColumnType::Picture || type == ColumnType::Document) {
        // Off is the empty text: readers take only "true" as set.
        put("synchronized", state.offline ? kTrue : QString());
    }
    // Written for each type, after the type's own options.
    put("mandatory", flag(state.required));
    return out;
}

// ---- Virtual column --------------------------------------------------------------------------

VirtualColumnSettingsState VirtualColumnSettingsState::from(const std::optional<VirtualColumnDescriptor>& column) {
    VirtualColumnSettingsState state;
    if (!column) return state;
    const VirtualColumnDescriptor& c = *column;
    state.editedCode = c.columnCode;
    state.label = c.label;
    state.expression = c.expression;
    state.type = c.type;
    if (c.type == ColumnType::Number) {
        if (const auto* number = c.typeDescriptorAs<NumberFormatDescriptor>())
            state.numberFormat = number->numberFormat;
    } else if (c.type == ColumnType::Paragraph) {
        if (const auto* paragraph = c.typeDescriptorAs<ParagraphDescriptor>())
            state.lines = QString::number(paragraph->linesCount);
    } else if (c.type == ColumnType::Date) {
        if (const auto* date = c.typeDescriptorAs<DateSpecificDescriptor>()) {
            state.includeTime = date->includeTime;
            state.hideDate = date->hideDate;
        }
    } else if (c.type == ColumnType::Reference && !c.reference.isEmpty()) {
        // No schema is at hand here, so the sheet code is kept as stored without checking that the
        // sheet exists; only an empty code counts as none.
        state.referenceSheet = c.reference;
    }
    return state;
}

void VirtualColumnSettingsState::setIncludeTime(bool on) {
    includeTime = on;
    // A hidden date needs the time to be shown, or nothing of the value would be left to display.
    if (!on) hideDate = false;
}

QStringList columnSettingsTypes() {
    return {ColumnType::String,   ColumnType::Number,    ColumnType::Date,      ColumnType::Picture,
            ColumnType::Document, ColumnType::Reference, ColumnType::Paragraph, ColumnType::Annotation};
}

QStringList virtualColumnTypes(const QString& chosenType) {
    QStringList types = columnSettingsTypes();
    // A column already of this type keeps it in the list, so its current choice can still be
    // shown; once another type is chosen, it is no longer offered.
    if (chosenType != ColumnType::Annotation) types.removeAll(QString(ColumnType::Annotation));
    return types;
}

VirtualColumnSettingsErrors validateVirtualColumnSettings(const VirtualColumnSettingsState& state,
                                                          const MetaDatas& metadatas, const QString& sheet,
                                                          const AppLocalizations& loc) {
    VirtualColumnSettingsErrors errors;
    errors.label = columnLabelError(metadatas, sheet, state.label, state.editedCode, loc);
    if (state.type == ColumnType::Paragraph && !numberFieldPasses(state.lines, 1, std::nullopt))
        errors.lines = loc.structureInvalidNumber();
    // Tests only that a sheet is chosen, not that the schema still holds it.
    if (state.type == ColumnType::Reference && !state.referenceSheet)
        errors.reference = loc.structureSelectSheetToReference();
    return errors;
}

ColumnSettings virtualColumnSettingsResult(const VirtualColumnSettingsState& state) {
    ColumnSettings out;
    const auto put = [&out](const char* key, const QString& value) {
        out.insert_or_assign(QString::fromLatin1(key), value);
    };
    // These three keys are written for each type; a type without a branch below, such as STRING or
    // PICTURE, adds nothing more.
    put("label", state.label);
    put("expression", state.expression);
    put("type", state.type);
    if (state.type == ColumnType::Number) {
        put("numberFormat", state.numberFormat);
    } else if (state.type == ColumnType::Date) {
        put("includeTime", flag(state.includeTime));
        // The rule of setIncludeTime is applied again, since the state's fields can also be set
        // directly: includeTime off with hideDate on is written as "false" for both.
        put("hideDate", flag(state.includeTime && state.hideDate));
    } else if (state.type == ColumnType::Paragraph) {
        put("linesCount", numberOr(state.lines, 3));
    } else if (state.type == ColumnType::Reference) {
        put("reference", state.referenceSheet.value_or(QString()));
    }
    return out;
}

}  // namespace gridlark
