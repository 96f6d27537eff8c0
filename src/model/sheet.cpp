/*
 * Builds, compares and copies the descriptions of sheets, their columns and their forms, and
 * converts the small records kept with them to and from text. A column holds its type's settings
 * through a shared pointer, so the clone methods go down level by level, from the whole set of
 * sheets to each column's settings, and equality looks behind the pointer. Form paths are chains
 * of reference columns joined by '#': they are resolved one hop at a time against the map of
 * sheets, to search for paths, label them or turn them into a filter condition.
 */
#include "model/sheet.h"

#include "platform/async.h"
#include "platform/text.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <limits>

namespace gridlark {

QStringList ColumnType::all() { return {String, Number, Date, Paragraph, Picture, Document, Reference, Annotation}; }

// ---- Type-specific descriptors ----------------------------------------------------------------

std::shared_ptr<TypeSpecificDescriptor> TypeSpecificDescriptor::clone() const {
    return std::make_shared<TypeSpecificDescriptor>();
}

bool TypeSpecificDescriptor::equals(const TypeSpecificDescriptor& other) const {
    // typeid gives the dynamic type here, so a descriptor of a subclass, which has settings of its
    // own, does not pass for a plain one.
    return typeid(other) == typeid(TypeSpecificDescriptor);
}

QString SequenceDescriptor::stem() const {
    // Without a prefix there is no dash either: the formatted value is then the number alone.
    return sequencePrefix.isEmpty() ? QString() : sequencePrefix + QLatin1Char('-');
}

QString SequenceDescriptor::format(qint64 counter) const {
    // The digit count comes from stored data: a wild value must not pad a value to gigabytes.
    constexpr int maxDigits = 64;
    // A negative width would make arg() pad on the other side, so the lower bound is 0, which
    // means no padding.
    const int digits = std::clamp(sequenceDigits, 0, maxDigits);
    // The digit count is a minimum: with prefix INV and 5 digits, 42 gives INV-00042 and 1234567
    // gives INV-1234567, uncut. arg() applies to the literal alone, before the stem is joined, so
    // a percent sign in the prefix is not taken for a placeholder.
    return stem() + QStringLiteral("%1").arg(counter, digits, 10, QLatin1Char('0'));
}

std::shared_ptr<TypeSpecificDescriptor> SequenceDescriptor::clone() const {
    return std::make_shared<SequenceDescriptor>(sequencePrefix, sequenceDigits);
}

bool SequenceDescriptor::equals(const TypeSpecificDescriptor& other) const {
    auto* o = dynamic_cast<const SequenceDescriptor*>(&other);
    // The cast alone would also accept a subclass of this descriptor; comparing the exact types
    // keeps the answer the same whichever side is asked. The other equals methods below follow the
    // same pattern, and a new setting has to be added to both clone and equals.
    return o && typeid(other) == typeid(*this) && o->sequencePrefix == sequencePrefix &&
           o->sequenceDigits == sequenceDigits;
}

std::shared_ptr<TypeSpecificDescriptor> DateSpecificDescriptor::clone() const {
    return std::make_shared<DateSpecificDescriptor>(dateFormat, includeTime, hideDate);
}

bool DateSpecificDescriptor::equals(const TypeSpecificDescriptor& other) const {
    auto* o = dynamic_cast<const DateSpecificDescriptor*>(&other);
    return o && typeid(other) == typeid(*this) && o->dateFormat == dateFormat && o->includeTime == includeTime &&
           o->hideDate == hideDate;
}

std::shared_ptr<TypeSpecificDescriptor> NumberFormatDescriptor::clone() const {
    return std::make_shared<NumberFormatDescriptor>(numberFormat);
}

bool NumberFormatDescriptor::equals(const TypeSpecificDescriptor& other) const {
    auto* o = dynamic_cast<const NumberFormatDescriptor*>(&other);
    return o && typeid(other) == typeid(*this) && o->numberFormat == numberFormat;
}

std::shared_ptr<TypeSpecificDescriptor> ParagraphDescriptor::clone() const {
    return std::make_shared<ParagraphDescriptor>(linesCount);
}

bool ParagraphDescriptor::equals(const TypeSpecificDescriptor& other) const {
    auto* o = dynamic_cast<const ParagraphDescriptor*>(&other);
    return o && typeid(other) == typeid(*this) && o->linesCount == linesCount;
}

std::shared_ptr<TypeSpecificDescriptor> AnnotationDescriptor::clone() const {
    return std::make_shared<AnnotationDescriptor>(annotationRef, annotationPicture, annotationLabel);
}

bool AnnotationDescriptor::equals(const TypeSpecificDescriptor& other) const {
    auto* o = dynamic_cast<const AnnotationDescriptor*>(&other);
    return o && typeid(other) == typeid(*this) && o->annotationRef == annotationRef &&
           o->annotationPicture == annotationPicture && o->annotationLabel == annotationLabel;
}

// ---- Columns ----------------------------------------------------------------------------------

namespace {
// Replaces a null descriptor by a plain one, so that the constructors leave a pointer that clone
// and operator== can follow without a check.
TypeDescriptorPtr orPlain(TypeDescriptorPtr descriptor) {
    return descriptor ? std::move(descriptor) : std::make_shared<TypeSpecificDescriptor>();
}
}  // namespace

AbstractColumnDescriptor::AbstractColumnDescriptor() : typeDescriptor(std::make_shared<TypeSpecificDescriptor>()) {}

AbstractColumnDescriptor::AbstractColumnDescriptor(QString columnCode, QString type, QString label,
                                                   TypeDescriptorPtr typeDescriptor, QString reference,
                                                   std::optional<double> width)
    : columnCode(std::move(columnCode)),
      type(std::move(type)),
      label(std::move(label)),
      typeDescriptor(orPlain(std::move(typeDescriptor))),
      reference(std::move(reference)),
      width(width) {}

// Compares only what stored and virtual columns have in common; flags such as mandatory, or a
// virtual column's expression, are not looked at here. Two columns sharing one settings object are
// equal on that point at once, otherwise the settings are compared by content.
bool AbstractColumnDescriptor::operator==(const AbstractColumnDescriptor& other) const {
    return columnCode == other.columnCode && type == other.type && label == other.label &&
           reference == other.reference && width == other.width &&
           (typeDescriptor == other.typeDescriptor || typeDescriptor->equals(*other.typeDescriptor));
}

// The settings come before the label here, while the base constructor takes the label first. The
// width travels in the options and is handed to the base.
PersistentColumnDescriptor::PersistentColumnDescriptor(QString columnCode, QString type,
                                                       TypeDescriptorPtr typeDescriptor, QString label,
                                                       QString reference, bool primaryKey, bool cascadeDelete,
                                                       bool synchronized, bool mandatory,
                                                       PersistentColumnOptions options)
    : AbstractColumnDescriptor(std::move(columnCode), std::move(type), std::move(label), std::move(typeDescriptor),
                               std::move(reference), options.width),
      mandatory(mandatory),
      primaryKey(primaryKey),
      cascadeDelete(cascadeDelete),
      synchronized(synchronized),
      preventRemoveIfReferenced(options.preventRemoveIfReferenced),
      allowLinkExisting(options.allowLinkExisting),
      clearReferenceOnDelete(options.clearReferenceOnDelete) {}

// The member-wise copy still shares the settings object with the original, so it is replaced by a
// clone of its own: a later change to one column's settings must not show in the other.
PersistentColumnDescriptor PersistentColumnDescriptor::clone() const {
    PersistentColumnDescriptor copy = *this;
    copy.typeDescriptor = typeDescriptor->clone();
    return copy;
}

// Goes through clone, so the result owns its settings too; only the link flag differs from the
// original.
PersistentColumnDescriptor PersistentColumnDescriptor::copyWith(bool allowLink) const {
    PersistentColumnDescriptor copy = clone();
    copy.allowLinkExisting = allowLink;
    return copy;
}

VirtualColumnDescriptor::VirtualColumnDescriptor(QString columnCode, QString type, QString label,
                                                 TypeDescriptorPtr typeDescriptor, QString reference,
                                                 QString expression, std::optional<double> width)
    : AbstractColumnDescriptor(std::move(columnCode), std::move(type), std::move(label), std::move(typeDescriptor),
                               std::move(reference), width),
      expression(std::move(expression)) {}

VirtualColumnDescriptor VirtualColumnDescriptor::clone() const {
    VirtualColumnDescriptor copy = *this;
    copy.typeDescriptor = typeDescriptor->clone();
    return copy;
}

// ---- Views ------------------------------------------------------------------------------------

QStringList FormDescriptor::refColPath() const {
    if (refCol.isEmpty()) return {};
    // Empty pieces are dropped, so "A##B" and "A#B" give the same two hops.
    return refCol.split(QLatin1Char('#'), Qt::SkipEmptyParts);
}

namespace {

// Looks a column up among the stored columns only: a virtual column gives null, like an unknown
// sheet or column. The pointer leads into the map passed in, so it must not outlive that map or a
// change to it.
const PersistentColumnDescriptor* storedColumn(const SheetDescriptorMap& descriptors, const QString& sheet,
                                               const QString& column) {
    auto s = descriptors.find(sheet);
    if (s == descriptors.end()) return nullptr;
    auto c = s->second.columns.find(column);
    return c == s->second.columns.end() ? nullptr : &c->second;
}

// Inside a quoted text of a condition the quote character stands for itself when doubled.
QString quoted(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// Stands in for a condition that cannot be built. An empty condition would express no restriction,
// whereas comparing two different constants matches no row.
const QString neverTrue = QStringLiteral("'0' = '1'");

// Depth-first search from a sheet to the target through reference columns, adding each path found
// to result. `path` holds the columns crossed so far and `visited` the sheets on the current
// branch.
void walkRefPaths(const SheetDescriptorMap& descriptors, const QString& sheet, const QString& target,
                  const QStringList& path, const QSet<QString>& visited, QStringList& result) {
    // A path has at most four columns: with three crossed the search may still add a fourth, and
    // with four it stops.
    if (path.size() >= 4) return;
    auto s = descriptors.find(sheet);
    if (s == descriptors.end()) return;
    for (const auto& [code, column] : s->second.columns) {
        if (!column.isReferenceColumn()) continue;
        QStringList next = path;
        next.append(code);
        // Tested before the visited sheets, so a search whose start is also its target still finds
        // the columns that refer back to it. A path ends at the target and is not continued beyond
        // it.
        if (column.reference == target) {
            result.append(next.join(QLatin1Char('#')));
            continue;
        }
        // Sheets that reference each other would otherwise send the search round in circles up to
        // the depth limit.
        if (visited.contains(column.reference)) continue;
        // Each branch gets its own copy, so two different columns may lead through the same sheet
        // and both paths are found; only a repeat within one path is refused.
        QSet<QString> branch = visited;
        branch.insert(column.reference);
        walkRefPaths(descriptors, column.reference, target, next, branch, result);
    }
}

}  // namespace

// Follows the path from the form's sheet and tells whether it crosses the given column of the
// given sheet. The sheet counts as much as the code, since several sheets may use the same column
// code.
bool FormDescriptor::refPathUsesColumn(const QString& sheetCode, const QString& columnCode,
                                       const SheetDescriptorMap& descriptors) const {
    QString current = sheetName;
    for (const QString& hop : refColPath()) {
        // Compared before the lookup, so a hop is recognised even when its column is no longer in
        // the descriptors; the hops after such a column cannot be placed in a sheet, and the walk
        // ends with false.
        if (current == sheetCode && hop == columnCode) return true;
        const auto* column = storedColumn(descriptors, current, hop);
        if (!column) return false;
        current = column->reference;
    }
    return false;
}

// Writes the filter that keeps the rows linked to the current row of the parent sheet. For a form
// on sheet S with path "A#B", where A references sheet T and B, in T, references P, the first hop
// gives #T['A'] and the result is #T['A'].B = CURRENT('P'). With the single hop B it is B =
// CURRENT('P'). An empty path gives an empty condition.
QString FormDescriptor::buildParentCondition(const QString& parentSheet, const SheetDescriptorMap& descriptors) const {
    const QStringList path = refColPath();
    if (path.isEmpty()) return {};
    QString current = sheetName;
    QString hops;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const auto* column = storedColumn(descriptors, current, path[i]);
        // A column removed or changed to another type breaks the chain: the form then matches
        // nothing instead of showing rows unrelated to the parent.
        if (!column || column->type != ColumnType::Reference || column->reference.isEmpty()) return neverTrue;
        current = column->reference;
        // The last column gets no bracket: it is the one compared, and is added to the left side
        // after the loop.
        if (i + 1 < path.size())
            hops += QLatin1Char('#') + current + QLatin1Char('[') + quoted(path[i]) + QLatin1Char(']');
    }
    // Every hop may be valid and still end at another sheet, for instance when the last column was
    // pointed elsewhere; CURRENT would then be compared with keys of the wrong sheet.
    if (current != parentSheet) return neverTrue;
    const QString left = hops.isEmpty() ? path.last() : hops + QLatin1Char('.') + path.last();
    return left + QStringLiteral(" = CURRENT(") + quoted(parentSheet) + QLatin1Char(')');
}

// Lists the paths of reference columns from one sheet to another, in a form that refColPath can
// split again.
QStringList FormDescriptor::refPathsBetween(const QString& start, const QString& target,
                                            const SheetDescriptorMap& descriptors) {
    QStringList result;
    // The start counts as visited from the outset, so no path passes through it again on its way.
    walkRefPaths(descriptors, start, target, {}, QSet<QString>{start}, result);
    // Shortest paths first, then by text, so the order does not depend on that of the columns in
    // the sheets: "Z" comes before "A#B", which comes before "A#C".
    std::stable_sort(result.begin(), result.end(), [](const QString& a, const QString& b) {
        const auto hopsA = a.count(QLatin1Char('#'));
        const auto hopsB = b.count(QLatin1Char('#'));
        if (hopsA != hopsB) return hopsA < hopsB;
        return a < b;
    });
    return result;
}

// Turns a path into the labels of its columns, moving to the referenced sheet after each one. A
// column without a label shows its code, and a path without any piece is returned as it was given.
QString FormDescriptor::describeRefPath(const QString& path, const QString& start,
                                        const SheetDescriptorMap& descriptors) {
    QStringList labels;
    QString current = start;
    for (const QString& piece : path.split(QLatin1Char('#'), Qt::SkipEmptyParts)) {
        const auto* column = storedColumn(descriptors, current, piece);
        if (!column) {
            // Past an unknown column the next sheet is not known either, so its code closes the
            // description and the later pieces are left out.
            labels.append(piece);
            break;
        }
        labels.append(column->label.isEmpty() ? piece : column->label);
        current = column->reference;
    }
    return labels.isEmpty() ? path : labels.join(QStringLiteral("  >  "));
}

// ---- Records ----------------------------------------------------------------------------------

QString actionTypeName(ActionType type) {
    switch (type) {
    case ActionType::phoneCall: return QStringLiteral("phoneCall");
    case ActionType::email: return QStringLiteral("email");
    case ActionType::sms: return QStringLiteral("sms");
    case ActionType::mapAddress: return QStringLiteral("mapAddress");
    }
    return {};
}

// The text is the type's name, a colon, then the column, as in "email:CONTACT"; tryDecode reads
// the same form, so a change to a name also affects texts already written.
QString ActionDescriptor::encode() const { return actionTypeName(type) + QLatin1Char(':') + column; }

std::optional<ActionDescriptor> ActionDescriptor::tryDecode(const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Refuses a text without a colon, and one where the type or the column is empty. Only the
    // first colon separates, so the column may contain others.
    if (colon <= 0 || colon == text.size() - 1) return std::nullopt;
    const QString name = text.left(colon);
    // A new action type must be added to this list as well as to actionTypeName, or it would be
    // written but not read back.
    for (ActionType type : {ActionType::phoneCall, ActionType::email, ActionType::sms, ActionType::mapAddress}) {
        if (actionTypeName(type) == name) return ActionDescriptor{type, text.mid(colon + 1)};
    }
    return std::nullopt;
}

std::optional<UniqueConstraint> UniqueConstraint::tryDecode(const QString& text) {
    // "A+B" gives the columns A and B. Empty pieces are skipped, so a text made only of plus signs
    // has no column and is refused just below.
    QStringList columns = text.split(QLatin1Char('+'), Qt::SkipEmptyParts);
    if (columns.isEmpty()) return std::nullopt;
    return UniqueConstraint{std::move(columns)};
}

QString refExceptionKindName(RefExceptionKind kind) {
    switch (kind) {
    case RefExceptionKind::leaf: return QStringLiteral("leaf");
    case RefExceptionKind::disablePair: return QStringLiteral("disablePair");
    case RefExceptionKind::pinLevel: return QStringLiteral("pinLevel");
    case RefExceptionKind::unorderedPair: return QStringLiteral("unorderedPair");
    }
    return {};
}

QString toString(RefExceptionKind kind) { return QStringLiteral("RefExceptionKind.") + refExceptionKindName(kind); }

// Four fields separated by colons: kind, columns joined by '+', level and rest. A missing level is
// written as an empty field, which keeps the rest in its place.
QString ReferenceConstraintException::encode() const {
    return refExceptionKindName(kind) + QLatin1Char(':') + columns.join(QLatin1Char('+')) + QLatin1Char(':') +
           level.value_or(QString()) + QLatin1Char(':') + rest;
}

// Reads what encode writes: "pinLevel:A+B:L1:x:y" gives the columns A and B, level L1 and rest
// "x:y". An unknown kind or an empty list of columns gives nothing.
std::optional<ReferenceConstraintException> ReferenceConstraintException::tryDecode(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    // The rest may be absent, but the colon before the level is required, even when the level is
    // empty.
    if (parts.size() < 3) return std::nullopt;
    std::optional<RefExceptionKind> kind;
    for (auto k : {RefExceptionKind::leaf, RefExceptionKind::disablePair, RefExceptionKind::pinLevel,
                   RefExceptionKind::unorderedPair}) {
        if (refExceptionKindName(k) == parts[0]) {
            kind = k;
            break;
        }
    }
    // Older schemas named the leaf kind differently.
    if (!kind && parts[0] == QLatin1String("excludeEdge")) kind = RefExceptionKind::leaf;
    if (!kind) return std::nullopt;
    QStringList columns = parts[1].split(QLatin1Char('+'), Qt::SkipEmptyParts);
    if (columns.isEmpty()) return std::nullopt;
    ReferenceConstraintException result;
    result.kind = *kind;
    result.columns = std::move(columns);
    // An empty level is read as no level, and a leaf has none whatever the text says.
    if (*kind != RefExceptionKind::leaf && !parts[2].isEmpty()) result.level = parts[2];
    // The rest may itself contain colons; split cut it there, so the pieces are joined again.
    if (parts.size() > 3) result.rest = parts.mid(3).join(QLatin1Char(':'));
    return result;
}

DeletedLabel DeletedLabel::today(const QString& label) {
    // The day is taken in UTC, so it does not depend on the machine's time zone. The ISO text
    // starts with yyyy-MM-dd, whose ten characters are kept.
    const QString day = QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC).toString(Qt::ISODate).left(10);
    return DeletedLabel{label, day};
}

QString DeletedLabel::toString() const {
    return QStringLiteral("DeletedLabel(") + label + QStringLiteral(", ") + date + QLatin1Char(')');
}

// Qt's hashed containers need equal values to have equal hashes, so a field added here must also
// take part in the comparison.
size_t qHash(const DeletedLabel& deleted, size_t seed) noexcept {
    return qHashMulti(seed, deleted.label, deleted.date);
}

// Looks among the stored columns first, so a stored column wins over a virtual one with the same
// code. A virtual column is described without a reference, even if its own descriptor has one.
std::optional<MetaColDescriptor> MetaColDescriptor::getDescriptor(const PersistentColumnMap& columns,
                                                                  const VirtualColumnMap& virtualColumns,
                                                                  const QString& columnCode) {
    if (auto it = columns.find(columnCode); it != columns.end())
        return MetaColDescriptor{it->second.label, it->second.type, it->second.reference};
    if (auto it = virtualColumns.find(columnCode); it != virtualColumns.end())
        return MetaColDescriptor{it->second.label, it->second.type, QString()};
    return std::nullopt;
}

// ---- Sheets -----------------------------------------------------------------------------------

SheetDescriptor::SheetDescriptor(QString label, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                                 QList<FormDescriptor> formDescriptors, QString startColumn, int startRow,
                                 QString endColumn, int endRow, QString primaryKeyColumn, QStringList refDisplayName,
                                 SheetOptions options)
    : label(std::move(label)),
      columns(std::move(columns)),
      virtualColumns(std::move(virtualColumns)),
      refDisplayName(std::move(refDisplayName)),
      refDisplayNameSeparator(std::move(options.refDisplayNameSeparator)),
      formDescriptors(std::move(formDescriptors)),
      startColumn(std::move(startColumn)),
      startRow(startRow),
      endColumn(std::move(endColumn)),
      endRow(endRow),
      primaryKeyColumn(std::move(primaryKeyColumn)),
      doneColumn(std::move(options.doneColumn)),
      formVirtualColumns(std::move(options.formVirtualColumns)),
      actions(std::move(options.actions)),
      referenceConstraintExceptions(std::move(options.referenceConstraintExceptions)),
      uniqueConstraints(std::move(options.uniqueConstraints)),
      pdfConfigurations(std::move(options.pdfConfigurations)) {}

namespace {
// The group holds only digits: it fails to read only when empty. Nothing reads the range, so a row
// number past the integer range is kept as the largest one instead of failing the schema read.
int readRowNumber(const QString& digits, const QString& range) {
    if (digits.isEmpty()) throw NumberFormatError("Invalid row number in range \"" + range.toStdString() + "\"");
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok, 10);
    constexpr int largest = std::numeric_limits<int>::max();
    // A run of digits too long for 64 bits clears ok, and one that fits may still exceed an int;
    // both give the largest int.
    return ok && value <= largest ? int(value) : largest;
}
}  // namespace

// Builds a sheet from a range written like "B2:F200", which gives start column B, start row 2, end
// column F and end row 200. The key column is not passed in but found among the columns.
SheetDescriptor SheetDescriptor::fromUserValues(QString label, PersistentColumnMap columns,
                                                VirtualColumnMap virtualColumns, QList<FormDescriptor> formDescriptors,
                                                const QString& range, QStringList refDisplayName,
                                                SheetOptions options) {
    // Letters and digits may each be missing for the pattern to match, but the rows are then read
    // as numbers: "A:F" matches and throws, while a text without the colon does not match and
    // leaves the defaults A1:Z1000. Nothing anchors the end, so text after the second row is
    // ignored.
    static const QRegularExpression pattern(QStringLiteral("^([a-zA-Z]*)([0-9]*):([a-zA-Z]*)(([0-9])*)"));
    QString startColumn = QStringLiteral("A");
    int startRow = 1;
    QString endColumn = QStringLiteral("Z");
    int endRow = 1000;
    const auto match = pattern.match(range);
    if (match.hasMatch()) {
        startColumn = match.captured(1);
        startRow = readRowNumber(match.captured(2), range);
        endColumn = match.captured(3);
        endRow = readRowNumber(match.captured(4), range);
    }
    QString primaryKeyColumn = QStringLiteral("ID");
    for (const auto& [code, column] : columns) {
        // With several columns flagged as key the last one in map order is kept; with none the
        // name stays "ID".
        if (column.primaryKey) primaryKeyColumn = column.columnCode;
    }
    return SheetDescriptor(std::move(label), std::move(columns), std::move(virtualColumns), std::move(formDescriptors),
                           std::move(startColumn), startRow, std::move(endColumn), endRow, std::move(primaryKeyColumn),
                           std::move(refDisplayName), std::move(options));
}

// Copies the sheet, taking each part from the replacements when one is given and from this sheet
// otherwise. The replacements are passed by value, so their contents can be moved into the copy.
SheetDescriptor SheetDescriptor::clone(SheetReplacements r) const {
    SheetDescriptor copy;
    copy.label = r.newLabel ? std::move(*r.newLabel) : label;
    if (r.newColumns) {
        copy.columns = std::move(*r.newColumns);
    } else {
        copy.columns.reserve(columns.size());
        // Columns are cloned one by one because copying the map would leave both sheets sharing
        // the settings objects.
        for (const auto& [code, column] : columns) copy.columns.insert({code, column.clone()});
    }
    if (r.newVirtualColumns) {
        copy.virtualColumns = std::move(*r.newVirtualColumns);
    } else {
        copy.virtualColumns.reserve(virtualColumns.size());
        for (const auto& [code, column] : virtualColumns) copy.virtualColumns.insert({code, column.clone()});
    }
    // Lists of values: a copy is a new list (QList detaches on the first write).
    copy.formDescriptors = r.newFormDescriptors ? std::move(*r.newFormDescriptors) : formDescriptors;
    copy.refDisplayName = r.newRefDisplayName ? std::move(*r.newRefDisplayName) : refDisplayName;
    copy.refDisplayNameSeparator =
        r.newRefDisplayNameSeparator ? std::move(*r.newRefDisplayNameSeparator) : refDisplayNameSeparator;
    copy.doneColumn = r.newDoneColumn ? std::move(*r.newDoneColumn) : doneColumn;
    copy.formVirtualColumns = r.newFormVirtualColumns ? std::move(*r.newFormVirtualColumns) : formVirtualColumns;
    copy.actions = r.newActions ? std::move(*r.newActions) : actions;
    copy.referenceConstraintExceptions = r.newReferenceConstraintExceptions
                                             ? std::move(*r.newReferenceConstraintExceptions)
                                             : referenceConstraintExceptions;
    copy.uniqueConstraints = r.newUniqueConstraints ? std::move(*r.newUniqueConstraints) : uniqueConstraints;
    if (r.newPdfConfigurations) {
        copy.pdfConfigurations = std::move(*r.newPdfConfigurations);
    } else {
        // Configurations are cloned one by one, unlike the plain lists above, which are simply
        // assigned.
        for (const auto& configuration : pdfConfigurations) copy.pdfConfigurations.append(configuration.clone());
    }
    // The range and the key column have no replacement: they carry over unchanged even when new
    // columns are given.
    copy.startColumn = startColumn;
    copy.startRow = startRow;
    copy.endColumn = endColumn;
    copy.endRow = endRow;
    copy.primaryKeyColumn = primaryKeyColumn;
    return copy;
}

// Copies the whole set of sheets, each through SheetDescriptor::clone without replacements, so
// that the settings of the columns are not shared with the original.
MetaDatas MetaDatas::clone() const {
    MetaDatas copy;
    copy.descriptors.reserve(descriptors.size());
    for (const auto& [code, sheet] : descriptors) copy.descriptors.insert({code, sheet.clone()});
    copy.forms = forms;
    copy.deletedSheets = deletedSheets;
    copy.deletedColumns = deletedColumns;
    return copy;
}

// ---- Codes ------------------------------------------------------------------------------------

QString SheetUtils::generateSheetName(const QString& label, const QStringList& codesInUse) {
    static const QRegularExpression unwanted(QStringLiteral("[^A-Za-z0-9_ ]"));
    QString code = foldAccents(label);
    // Accents are folded first, because any character still outside the plain letters, digits,
    // underscore and space is removed here.
    code.remove(unwanted);
    code = code.toUpper().replace(QLatin1Char(' '), QLatin1Char('_'));
    // A code never starts with a digit: "3 rooms" becomes _3_ROOMS.
    if (!code.isEmpty() && code.at(0).isDigit()) code.prepend(QLatin1Char('_'));
    if (!codesInUse.contains(code)) return code;
    const QSet<QString> used(codesInUse.begin(), codesInUse.end());
    // Takes the first free number: with ROOMS and ROOMS_1 in use the result is ROOMS_2. The list
    // of used codes is finite, so the loop ends.
    for (int n = 1;; ++n) {
        QString candidate = code + QLatin1Char('_') + QString::number(n);
        if (!used.contains(candidate)) return candidate;
    }
}

}  // namespace gridlark
