#pragma once
// What the stored-column and virtual-column dialogs hold while open, how they check it on
// confirmation, and the settings map they close with. The map is what the schema edits read
// (MetadataUtils), so its keys, their order and their value forms are a contract: a flag is set
// only by the text "true".
#include "platform/ordered_map.h"
#include "store/edits/metadata_utils.h"
#include "model/sheet.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace gridlark {

class AppLocalizations;

// The display name of a column type; a name it does not know is shown unchanged.
QString columnTypeDisplayName(const QString& type, const AppLocalizations& loc);
// The types the column dialogs offer, in the order of their lists: the plain kinds first, the
// paragraph and the position on a picture last.
QStringList columnSettingsTypes();

// True when another column of the sheet (stored or virtual, other than `ignoredCode`) bears the
// label, compared trimmed and in lower case. An empty label or an unknown sheet never clashes.
bool isDuplicateColumnLabel(const MetaDatas& metadatas, const QString& sheet, const QString& label,
                            const std::optional<QString>& ignoredCode);

// What happens to a referencing row when its referenced row is deleted.
enum class OnDeletePolicy { prevent, cascade, clear };

// Code -> label of the columns a list offers, in column order.
using ColumnChoices = OrderedMap<QString, QString>;

// The text the label check gives: empty when the label passes.
QString columnLabelError(const MetaDatas& metadatas, const QString& sheet, const QString& label,
                         const std::optional<QString>& ignoredCode, const AppLocalizations& loc);

// ---- Stored column ---------------------------------------------------------------------------

struct ColumnSettingsErrors {
    QString label, digits, lines, reference, annotationRef, annotationPicture;
    bool ok() const {
        return label.isEmpty() && digits.isEmpty() && lines.isEmpty() && reference.isEmpty() &&
               annotationRef.isEmpty() && annotationPicture.isEmpty();
    }
};

// The whole dialog state: the options of every type are held at once, so switching the type
// back and forth keeps what was entered; only the chosen type's options reach the result.
struct ColumnSettingsState {
    std::optional<QString> editedCode;  // none when adding
    QString label;
    QString type = QStringLiteral("STRING");
    bool sequence = false;
    QString prefix;
    QString digits;
    QString numberFormat;
    QString lines;
    bool includeTime = false;
    std::optional<QString> referenceSheet;
    OnDeletePolicy policy = OnDeletePolicy::prevent;
    QString annotationRef;
    QString annotationPicture;
    QString annotationLabel;
    bool offline = false;
    bool required = false;

    // The state the dialog opens with, for a new column (none) or an edited one.
    static ColumnSettingsState from(const std::optional<PersistentColumnDescriptor>& column,
                                    const MetaDatas& metadatas);
};

// The lists of the dialog, computed from the schema at every redraw.
class ColumnSettingsChoices {
public:
    ColumnSettingsChoices(const MetaDatas& metadatas, QString sheet, std::optional<QString> editedCode);

    // Every sheet of the schema, in schema order, by its label (its code when it has none).
    ColumnChoices referenceSheets() const;
    // The sheet's REFERENCE columns that name an existing sheet, the edited one left out.
    ColumnChoices annotationRefCandidates() const;
    // The sheet referenced by the chosen location reference, when it is a column of the sheet.
    std::optional<QString> annotationMapSheet(const QString& annotationRef) const;
    ColumnChoices annotationPictureCandidates(const QString& annotationRef) const;
    // The sheet's STRING columns other than the key and the edited column.
    ColumnChoices annotationLabelCandidates() const;

private:
    const MetaDatas& metadatas_;
    QString sheet_;
    std::optional<QString> editedCode_;
};

ColumnSettingsErrors validateColumnSettings(const ColumnSettingsState& state, const MetaDatas& metadatas,
                                            const QString& sheet, const AppLocalizations& loc);
// The map the dialog closes with (keys in their fixed order).
ColumnSettings columnSettingsResult(const ColumnSettingsState& state, const MetaDatas& metadatas, const QString& sheet);

// ---- Virtual column --------------------------------------------------------------------------

struct VirtualColumnSettingsErrors {
    QString label, lines, reference;
    bool ok() const { return label.isEmpty() && lines.isEmpty() && reference.isEmpty(); }
};

struct VirtualColumnSettingsState {
    std::optional<QString> editedCode;
    QString label;
    QString expression;  // code form, as last reported by the expression editor
    QString type = QStringLiteral("STRING");
    QString numberFormat;
    QString lines;
    bool includeTime = false;
    bool hideDate = false;
    std::optional<QString> referenceSheet;

    static VirtualColumnSettingsState from(const std::optional<VirtualColumnDescriptor>& column);
    // Clearing "Include time" also clears "Hide date".
    void setIncludeTime(bool on);
};

// The display types offered: every type but ANNOTATION, which stays only while it is chosen.
QStringList virtualColumnTypes(const QString& chosenType);

VirtualColumnSettingsErrors validateVirtualColumnSettings(const VirtualColumnSettingsState& state,
                                                          const MetaDatas& metadatas, const QString& sheet,
                                                          const AppLocalizations& loc);
ColumnSettings virtualColumnSettingsResult(const VirtualColumnSettingsState& state);

}  // namespace gridlark
