#pragma once
// The schema of one spreadsheet in memory. These are plain values: code that changes a schema
// builds a new MetaDatas (from clones with replacements) and hands it to the store; a schema
// held by the store is never edited in place.
#include "platform/locale_format.h"
#include "platform/ordered_map.h"
#include "model/pdf_configuration.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

namespace gridlark {

// A decimal number that does not read (a range row number, a column width in the outline). It is
// a format error like those of the number and date readers, so whoever handles unreadable texts
// catches both.
class NumberFormatError : public FormatError {
public:
    explicit NumberFormatError(const QString& message) : FormatError(message) {}
    explicit NumberFormatError(const std::string& message) : FormatError(QString::fromStdString(message)) {}
    explicit NumberFormatError(const char* message) : FormatError(QString::fromUtf8(message)) {}
};

// Column type names, exactly as stored in the schema outline.
namespace ColumnType {
inline constexpr QLatin1StringView String{"STRING"};
inline constexpr QLatin1StringView Number{"NUMBER"};
inline constexpr QLatin1StringView Date{"DATE"};
inline constexpr QLatin1StringView Paragraph{"PARAGRAPH"};
inline constexpr QLatin1StringView Picture{"PICTURE"};
inline constexpr QLatin1StringView Document{"DOCUMENT"};
inline constexpr QLatin1StringView Reference{"REFERENCE"};
inline constexpr QLatin1StringView Annotation{"ANNOTATION"};
// The eight names in the order above.
QStringList all();
}  // namespace ColumnType

// ---- Type-specific options of a column --------------------------------------------------------

// A plain instance means the column has no type-specific options.
class TypeSpecificDescriptor {
public:
    virtual ~TypeSpecificDescriptor() = default;
    virtual std::shared_ptr<TypeSpecificDescriptor> clone() const;
    // Same class and same field values.
    virtual bool equals(const TypeSpecificDescriptor& other) const;
};

// Shared between copies of a column; never changed after construction.
using TypeDescriptorPtr = std::shared_ptr<const TypeSpecificDescriptor>;

class SequenceDescriptor : public TypeSpecificDescriptor {
public:
    SequenceDescriptor(QString sequencePrefix = {}, int sequenceDigits = 4)
        : sequencePrefix(std::move(sequencePrefix)), sequenceDigits(sequenceDigits) {}
    QString sequencePrefix;
    int sequenceDigits;

    // The prefix and "-", or nothing without a prefix.
    QString stem() const;
    // The stem and the counter padded with zeros to sequenceDigits (a longer number stays whole);
    // padding stops at 64 digits.
    QString format(qint64 counter) const;

    std::shared_ptr<TypeSpecificDescriptor> clone() const override;
    bool equals(const TypeSpecificDescriptor& other) const override;
};

class DateSpecificDescriptor : public TypeSpecificDescriptor {
public:
    DateSpecificDescriptor(QString dateFormat = {}, bool includeTime = false, bool hideDate = false)
        : dateFormat(std::move(dateFormat)), includeTime(includeTime), hideDate(hideDate) {}
    QString dateFormat;  // carried and written back; dates are shown with the user's pattern
    bool includeTime;
    bool hideDate;

    std::shared_ptr<TypeSpecificDescriptor> clone() const override;
    bool equals(const TypeSpecificDescriptor& other) const override;
};

class NumberFormatDescriptor : public TypeSpecificDescriptor {
public:
    explicit NumberFormatDescriptor(QString numberFormat = {}) : numberFormat(std::move(numberFormat)) {}
    QString numberFormat;  // a number pattern; empty for the default
    // Character codes of "0" and "9": the bounds of the digit test of number texts.
    int zeroCodeUnit = 48;
    int nineCodeUnit = 57;

    std::shared_ptr<TypeSpecificDescriptor> clone() const override;
    bool equals(const TypeSpecificDescriptor& other) const override;
};

class ParagraphDescriptor : public TypeSpecificDescriptor {
public:
    explicit ParagraphDescriptor(int linesCount = 3) : linesCount(linesCount) {}
    int linesCount;

    std::shared_ptr<TypeSpecificDescriptor> clone() const override;
    bool equals(const TypeSpecificDescriptor& other) const override;
};

class AnnotationDescriptor : public TypeSpecificDescriptor {
public:
    AnnotationDescriptor(QString annotationRef = {}, QString annotationPicture = {}, QString annotationLabel = {})
        : annotationRef(std::move(annotationRef)),
          annotationPicture(std::move(annotationPicture)),
          annotationLabel(std::move(annotationLabel)) {}
    QString annotationRef;      // reference column of this sheet that leads to the map row
    QString annotationPicture;  // picture column of the map sheet that holds the plan
    QString annotationLabel;    // column whose value labels the marker

    bool isWired() const { return !annotationRef.isEmpty() && !annotationPicture.isEmpty(); }

    std::shared_ptr<TypeSpecificDescriptor> clone() const override;
    bool equals(const TypeSpecificDescriptor& other) const override;
};

// ---- Columns ----------------------------------------------------------------------------------

// Fields shared by stored and virtual columns; only its two subclasses are ever built.
class AbstractColumnDescriptor {
public:
    QString columnCode;
    QString type;
    QString label;
    TypeDescriptorPtr typeDescriptor;  // never null
    QString reference;                 // referenced sheet code; empty for none
    std::optional<double> width;       // absent: the grid's default width

    template <typename T>
    const T* typeDescriptorAs() const {
        return dynamic_cast<const T*>(typeDescriptor.get());
    }
    // A "REFERENCE" column that names a sheet.
    bool isReferenceColumn() const { return type == ColumnType::Reference && !reference.isEmpty(); }

    bool operator==(const AbstractColumnDescriptor& other) const;

protected:
    AbstractColumnDescriptor();
    AbstractColumnDescriptor(QString columnCode, QString type, QString label, TypeDescriptorPtr typeDescriptor,
                             QString reference, std::optional<double> width);
};

// Flags of a stored column that are usually left at false.
struct PersistentColumnOptions {
    bool allowLinkExisting = false;
    bool clearReferenceOnDelete = false;
    bool preventRemoveIfReferenced = false;
    std::optional<double> width{};
};

class PersistentColumnDescriptor : public AbstractColumnDescriptor {
public:
    PersistentColumnDescriptor() = default;
    PersistentColumnDescriptor(QString columnCode, QString type, TypeDescriptorPtr typeDescriptor, QString label,
                               QString reference, bool primaryKey, bool cascadeDelete, bool synchronized,
                               bool mandatory, PersistentColumnOptions options = {});

    bool mandatory = false;
    bool primaryKey = false;
    bool cascadeDelete = false;
    bool synchronized = false;
    bool preventRemoveIfReferenced = false;
    bool allowLinkExisting = false;
    bool clearReferenceOnDelete = false;

    PersistentColumnDescriptor clone() const;
    PersistentColumnDescriptor copyWith(bool allowLinkExisting) const;

    bool operator==(const PersistentColumnDescriptor& other) const = default;
};

class VirtualColumnDescriptor : public AbstractColumnDescriptor {
public:
    VirtualColumnDescriptor() = default;
    VirtualColumnDescriptor(QString columnCode, QString type, QString label, TypeDescriptorPtr typeDescriptor,
                            QString reference, QString expression, std::optional<double> width = std::nullopt);

    QString expression;  // in code form

    VirtualColumnDescriptor clone() const;

    bool operator==(const VirtualColumnDescriptor& other) const = default;
};

using PersistentColumnMap = OrderedMap<QString, PersistentColumnDescriptor>;
using VirtualColumnMap = OrderedMap<QString, VirtualColumnDescriptor>;

class SheetDescriptor;
using SheetDescriptorMap = OrderedMap<QString, SheetDescriptor>;

// ---- Views ------------------------------------------------------------------------------------

struct FormDescriptor {
    QString sheetName{};
    QString label{};
    QString refCol{};  // reference column codes joined by "#", from sheetName to the parent's sheet
    QString condition{};
    QStringList columns{};
    QString sortColumn{};
    bool sortAscending = true;

    FormDescriptor clone() const { return *this; }

    // refCol split at "#", empty pieces dropped.
    QStringList refColPath() const;
    bool isMultiHop() const { return refColPath().size() > 1; }

    // Whether a hop of the path, walked from sheetName, is that column of that sheet.
    bool refPathUsesColumn(const QString& sheetCode, const QString& columnCode,
                           const SheetDescriptorMap& descriptors) const;
    // The condition that keeps the rows leading to the current row of the parent sheet; a path
    // that no longer fits the schema gives a condition no row meets.
    QString buildParentCondition(const QString& parentSheet, const SheetDescriptorMap& descriptors) const;
    // Paths of one to four reference columns from `start` to `target`, shortest first.
    static QStringList refPathsBetween(const QString& start, const QString& target,
                                       const SheetDescriptorMap& descriptors);
    // The path told with column labels, joined by "  >  ".
    static QString describeRefPath(const QString& path, const QString& start, const SheetDescriptorMap& descriptors);

    bool operator==(const FormDescriptor& other) const = default;
};

// ---- Records held by a sheet ------------------------------------------------------------------

enum class ActionType { phoneCall, email, sms, mapAddress };
QString actionTypeName(ActionType type);

struct ActionDescriptor {
    ActionType type = ActionType::phoneCall;
    QString column{};

    // The type name, ":" and the column code.
    QString encode() const;
    static std::optional<ActionDescriptor> tryDecode(const QString& text);
    ActionDescriptor clone() const { return *this; }

    bool operator==(const ActionDescriptor& other) const = default;
};

struct UniqueConstraint {
    QStringList columns{};

    QString encode() const { return columns.join(QLatin1Char('+')); }
    static std::optional<UniqueConstraint> tryDecode(const QString& text);
    UniqueConstraint clone() const { return *this; }

    bool operator==(const UniqueConstraint& other) const = default;
};

enum class RefExceptionKind { leaf, disablePair, pinLevel, unorderedPair };
QString refExceptionKindName(RefExceptionKind kind);
// "RefExceptionKind." and the value's name, as log lines show it.
QString toString(RefExceptionKind kind);

// An exception to the pairing of reference columns.
struct ReferenceConstraintException {
    RefExceptionKind kind = RefExceptionKind::leaf;
    QStringList columns{};
    std::optional<QString> level{};  // a sheet code
    QString rest{};                  // carried unchanged, read by nothing

    // Always four parts: kind:columns:level:rest.
    QString encode() const;
    static std::optional<ReferenceConstraintException> tryDecode(const QString& text);
    ReferenceConstraintException clone() const { return *this; }

    bool operator==(const ReferenceConstraintException& other) const = default;
};

// The label a deleted sheet or column had.
struct DeletedLabel {
    QString label{};
    QString date{};  // "yyyy-MM-dd", or empty when unknown

    // Dated with the current day in UTC.
    static DeletedLabel today(const QString& label);
    QString toString() const;

    bool operator==(const DeletedLabel& other) const = default;
};
size_t qHash(const DeletedLabel& deleted, size_t seed = 0) noexcept;

using DeletedLabelMap = OrderedMap<QString, DeletedLabel>;

// Header description of a list column.
struct MetaColDescriptor {
    QString label{};
    QString type{};
    QString reference{};  // empty for a virtual column

    static std::optional<MetaColDescriptor> getDescriptor(const PersistentColumnMap& columns,
                                                          const VirtualColumnMap& virtualColumns,
                                                          const QString& columnCode);

    bool operator==(const MetaColDescriptor& other) const = default;
};

// ---- Sheets -----------------------------------------------------------------------------------

// The options a sheet is usually built without.
struct SheetOptions {
    QList<ActionDescriptor> actions{};
    QString doneColumn{};
    QStringList formVirtualColumns{};
    QList<PdfConfiguration> pdfConfigurations{};
    QString refDisplayNameSeparator = QStringLiteral(" ");
    QList<ReferenceConstraintException> referenceConstraintExceptions{};
    QList<UniqueConstraint> uniqueConstraints{};
};

// Replacements for SheetDescriptor::clone; whatever is absent is copied.
struct SheetReplacements {
    std::optional<QString> newLabel{};
    std::optional<PersistentColumnMap> newColumns{};
    std::optional<VirtualColumnMap> newVirtualColumns{};
    std::optional<QList<FormDescriptor>> newFormDescriptors{};
    std::optional<QStringList> newRefDisplayName{};
    std::optional<QString> newRefDisplayNameSeparator{};
    std::optional<QString> newDoneColumn{};
    std::optional<QStringList> newFormVirtualColumns{};
    std::optional<QList<ActionDescriptor>> newActions{};
    std::optional<QList<ReferenceConstraintException>> newReferenceConstraintExceptions{};
    std::optional<QList<UniqueConstraint>> newUniqueConstraints{};
    std::optional<QList<PdfConfiguration>> newPdfConfigurations{};
};

class SheetDescriptor {
public:
    SheetDescriptor() = default;
    SheetDescriptor(QString label, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                    QList<FormDescriptor> formDescriptors, QString startColumn, int startRow, QString endColumn,
                    int endRow, QString primaryKeyColumn, QStringList refDisplayName, SheetOptions options = {});

    // Derives the range from a text such as "A1:Z1000" (defaults when it does not match) and the
    // key column from the primary-key flags (the last flagged column, else "ID"). Throws
    // NumberFormatError for a matching range without row numbers ("B2:C").
    static SheetDescriptor fromUserValues(QString label, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                                          QList<FormDescriptor> formDescriptors, const QString& range,
                                          QStringList refDisplayName, SheetOptions options = {});

    // Deep copy; the range and the key column are copied, never derived again.
    SheetDescriptor clone(SheetReplacements replacements = {}) const;

    QString label;
    PersistentColumnMap columns;
    VirtualColumnMap virtualColumns;
    QStringList refDisplayName;
    QString refDisplayNameSeparator = QStringLiteral(" ");
    QList<FormDescriptor> formDescriptors;
    QString startColumn = QStringLiteral("A");
    int startRow = 1;
    QString endColumn = QStringLiteral("Z");
    int endRow = 1000;
    QString primaryKeyColumn = QStringLiteral("ID");
    QString doneColumn;
    QStringList formVirtualColumns;
    QList<ActionDescriptor> actions;
    QList<ReferenceConstraintException> referenceConstraintExceptions;
    QList<UniqueConstraint> uniqueConstraints;
    QList<PdfConfiguration> pdfConfigurations;

    bool operator==(const SheetDescriptor& other) const = default;
};

// The schema of one spreadsheet.
struct MetaDatas {
    SheetDescriptorMap descriptors{};  // the map order is the sheet order everywhere
    QList<FormDescriptor> forms{};     // main views
    DeletedLabelMap deletedSheets{};   // by sheet code
    DeletedLabelMap deletedColumns{};  // by sheet code, "." and column code

    MetaDatas clone() const;

    bool operator==(const MetaDatas& other) const = default;
};

class SheetUtils {
public:
    // A code for a new sheet or column: accents folded, only [A-Za-z0-9_ ] kept, upper case,
    // blanks as "_", "_" before a leading digit, then "_1", "_2"... until unused.
    static QString generateSheetName(const QString& label, const QStringList& codesInUse);
};

}  // namespace gridlark
