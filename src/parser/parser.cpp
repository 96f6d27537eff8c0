/*
 * Converts sheet schemas, views and labels of deleted items to and from a grid of text cells in
 * which indentation gives the nesting. For reading, parseAll turns rows into a tree of named
 * levels and key/value properties; parseDescriptors, parseForms and parseDeletedLabels each walk
 * that tree and pick the top-level nodes they know. For writing, formatMetadatas appends rows to
 * one grid: sheets with their columns and views, then views outside sheets, then deletion records.
 * The two directions share no table of keys, so a key or an indentation changed on one side has to
 * be changed on the other.
 */
#include "parser/parser.h"

#include <QRegularExpression>
#include <cmath>

namespace gridlark {

namespace {

// The one spelling that switches a flag on when read, and the one the column writers put in a flag
// row.
const QString TRUE_TEXT = QStringLiteral("TRUE");

// What one grid row says: the position of its first non-empty cell, that cell's text, and the last
// non-empty cell after it. A row without such a value opens a level; a row with one is a property.
struct RowKey {
    int depth = -1;  // -1: no non-empty cell
    QString key;
    std::optional<QString> value;
};

// Scans from the left for the key and from the right for the value, so cells between them are
// ignored: {"", "NAME", "", "x"} gives depth 1, key "NAME" and value "x". A value read here is
// never an empty string: an empty cell counts as absent.
RowKey readRow(const QStringList& row) {
    RowKey result;
    qsizetype first = -1;
    for (qsizetype i = 0; i < row.size(); ++i) {
        if (!row[i].isEmpty()) {
            first = i;
            break;
        }
    }
    if (first < 0) return result;
    result.depth = int(first);
    result.key = row[first];
    // Stops before the key's own cell, so a lone key never becomes its own value.
    for (qsizetype i = row.size() - 1; i > first; --i) {
        if (!row[i].isEmpty()) {
            result.value = row[i];
            break;
        }
    }
    return result;
}

// Keeps an unreadable text apart from a real 0, which lets callers put their own default in its
// place. The base is fixed at 10, so "0x10" does not read.
std::optional<int> readInt(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Unlike the integer settings, a bad width has no default: the exception leaves the parse under
// way.
double readWidth(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw NumberFormatError("Invalid column width \"" + text.toStdString() + "\" in the schema");
    return value;
}

// Halves away from zero, written as a whole decimal number.
QString formatWidth(double width) {
    // The fraction is lost on writing: 120.5 becomes "121" and 120.4 becomes "120".
    const double rounded = std::round(width);
    // Rounding -0.4 gives negative zero, which compares equal to 0 here; without this line it
    // could be written with a minus sign.
    if (rounded == 0) return QStringLiteral("0");
    return QString::number(rounded, 'f', 0);
}

// The match is exact: "true" or "1" leaves a flag off.
bool isFlag(const QString& value) { return value == TRUE_TEXT; }

// Appends a row made of `pad` empty cells followed by the given cells.
void addRow(Grid& grid, int pad, std::initializer_list<QString> cells) {
    // The number of leading empty cells is the depth readRow finds again, provided the first given
    // cell is not empty.
    QStringList row;
    row.reserve(pad + qsizetype(cells.size()));
    for (int i = 0; i < pad; ++i) row.append(QString());
    for (const auto& cell : cells) row.append(cell);
    grid.append(std::move(row));
}

// Collects the settings of one column block before its descriptor is built, since the rows may
// come in a different order than the type that decides which settings count. The initial values
// stand for rows that are absent.
struct ColumnFields {
    QString code;
    // Set by a NAME row; a block that leaves it false yields no column.
    bool hasCode = false;
    QString type = ColumnType::String;
    QString label;
    QString reference;
    std::optional<double> width;
    QString dateFormat;
    QString numberFormat;
    QString annotationRef;
    QString annotationPicture;
    QString annotationLabel;
    QString sequencePrefix;
    int linesCount = 3;
    // Having a value at all is what marks a text column as a sequence, so an absent row must stay
    // distinct from a number of digits.
    std::optional<int> sequenceDigits;
    bool includeTime = false;
    bool hideDate = false;
    bool cascadeDelete = false;
    bool preventRemoveIfReferenced = false;
    bool clearReferenceOnDelete = false;
    bool allowLinkExisting = false;
    bool primaryKey = false;
    bool mandatory = false;
    bool synchronized = false;
    QString expression;
};

// Keys read by both kinds of column.
bool readCommonColumnKey(ColumnFields& f, const QString& key, const QString& value) {
    // For the text settings a repeated key replaces the earlier value, so the last row wins.
    if (key == QLatin1String("NAME")) {
        f.code = value;
        f.hasCode = true;
    } else if (key == QLatin1String("TYPE")) {
        f.type = value;
    } else if (key == QLatin1String("LABEL")) {
        f.label = value;
    } else if (key == QLatin1String("REFERENCE")) {
        f.reference = value;
    } else if (key == QLatin1String("DATE_FORMAT")) {
        f.dateFormat = value;
    } else if (key == QLatin1String("NUMBER_FORMAT")) {
        f.numberFormat = value;
    } else if (key == QLatin1String("LINES_COUNT")) {
        // An unreadable count falls back to 3, the same as an absent row; "0" is readable and is
        // kept as 0.
        f.linesCount = readInt(value).value_or(3);
    } else if (key == QLatin1String("WIDTH")) {
        f.width = readWidth(value);
    } else if (key == QLatin1String("INCLUDE_TIME")) {
        // Can switch the flag on but not off: TRUE followed by FALSE stays on. The key counts as
        // handled whatever its value.
        if (isFlag(value)) f.includeTime = true;
    } else {
        // Tells the caller to try the keys of its own kind of column.
        return false;
    }
    return true;
}

// Builds a stored column from the properties of a COLUMN level. Nested levels and unknown keys are
// passed over, and the result is empty when there is no NAME row.
std::optional<PersistentColumnDescriptor> readStoredColumn(const ParserNode& level) {
    ColumnFields f;
    for (const auto& child : level.children) {
        if (!child.isProperty()) continue;
        const QString& key = child.name;
        const QString& value = *child.value;
        if (readCommonColumnKey(f, key, value)) continue;
        // Flags in this chain are combined with |=, so one TRUE row is enough and a later FALSE
        // does not clear it. SEQUENCE_DIGITS with an unreadable number still marks a sequence,
        // with 4 digits.
        if (key == QLatin1String("ANNOTATION_REF"))
            f.annotationRef = value;
        else if (key == QLatin1String("ANNOTATION_PICTURE"))
            f.annotationPicture = value;
        else if (key == QLatin1String("ANNOTATION_LABEL"))
            f.annotationLabel = value;
        else if (key == QLatin1String("SEQUENCE_PREFIX"))
            f.sequencePrefix = value;
        else if (key == QLatin1String("SEQUENCE_DIGITS"))
            f.sequenceDigits = readInt(value).value_or(4);
        else if (key == QLatin1String("CASCADE_DELETE"))
            f.cascadeDelete |= isFlag(value);
        else if (key == QLatin1String("PREVENT_REMOVE_IF_REFERENCED"))
            f.preventRemoveIfReferenced |= isFlag(value);
        else if (key == QLatin1String("CLEAR_REFERENCE_ON_DELETE"))
            f.clearReferenceOnDelete |= isFlag(value);
        else if (key == QLatin1String("ALLOW_LINK_EXISTING"))
            f.allowLinkExisting |= isFlag(value);
        else if (key == QLatin1String("PRIMARY_KEY"))
            f.primaryKey |= isFlag(value);
        else if (key == QLatin1String("MANDATORY"))
            f.mandatory |= isFlag(value);
        else if (key == QLatin1String("SYNCHRONIZED"))
            f.synchronized |= isFlag(value);
    }
    if (!f.hasCode) return std::nullopt;
    // Only the settings that belong to the final type reach the descriptor; a NUMBER_FORMAT row in
    // a date column, for example, is read and then dropped.
    TypeDescriptorPtr descriptor;
    if (f.type == ColumnType::Date) {
        // The last argument is the hidden-date flag, which stored columns do not read.
        descriptor = std::make_shared<DateSpecificDescriptor>(f.dateFormat, f.includeTime, false);
    } else if (f.type == ColumnType::Number) {
        descriptor = std::make_shared<NumberFormatDescriptor>(f.numberFormat);
    } else if (f.type == ColumnType::Paragraph) {
        descriptor = std::make_shared<ParagraphDescriptor>(f.linesCount);
    } else if (f.type == ColumnType::Annotation) {
        descriptor = std::make_shared<AnnotationDescriptor>(f.annotationRef, f.annotationPicture, f.annotationLabel);
    } else if (f.type == ColumnType::String && f.sequenceDigits && f.reference.isEmpty()) {
        // A sequence needs a text column, a SEQUENCE_DIGITS row and no reference. A prefix without
        // digits is ignored, and with a reference the column becomes a reference instead.
        descriptor = std::make_shared<SequenceDescriptor>(f.sequencePrefix, *f.sequenceDigits);
    } else {
        descriptor = std::make_shared<TypeSpecificDescriptor>();
    }
    // A text column that names a referenced sheet is retyped here, so a schema may leave out the
    // reference type. A column of another type keeps its type and still carries the reference.
    if (f.type == ColumnType::String && !f.reference.isEmpty()) f.type = ColumnType::Reference;
    return PersistentColumnDescriptor(f.code, f.type, descriptor, f.label, f.reference, f.primaryKey, f.cascadeDelete,
                                      f.synchronized, f.mandatory,
                                      {.allowLinkExisting = f.allowLinkExisting,
                                       .clearReferenceOnDelete = f.clearReferenceOnDelete,
                                       .preventRemoveIfReferenced = f.preventRemoveIfReferenced,
                                       .width = f.width});
}

// Counterpart of readStoredColumn for V_COLUMN levels: it adds the expression and the hidden-date
// flag, and has no descriptors for annotations or sequences, which get the plain one.
std::optional<VirtualColumnDescriptor> readVirtualColumn(const ParserNode& level) {
    ColumnFields f;
    for (const auto& child : level.children) {
        if (!child.isProperty()) continue;
        const QString& key = child.name;
        const QString& value = *child.value;
        if (readCommonColumnKey(f, key, value)) continue;
        if (key == QLatin1String("EXPRESSION"))
            f.expression = value;
        else if (key == QLatin1String("HIDE_DATE"))
            f.hideDate |= isFlag(value);
    }
    if (!f.hasCode) return std::nullopt;
    TypeDescriptorPtr descriptor;
    if (f.type == ColumnType::Date) {
        descriptor = std::make_shared<DateSpecificDescriptor>(f.dateFormat, f.includeTime, f.hideDate);
    } else if (f.type == ColumnType::Number) {
        descriptor = std::make_shared<NumberFormatDescriptor>(f.numberFormat);
    } else if (f.type == ColumnType::Paragraph) {
        descriptor = std::make_shared<ParagraphDescriptor>(f.linesCount);
    } else {
        descriptor = std::make_shared<TypeSpecificDescriptor>();
    }
    // Same retyping as for stored columns, so both kinds treat a text column with a reference
    // alike.
    if (f.type == ColumnType::String && !f.reference.isEmpty()) f.type = ColumnType::Reference;
    return VirtualColumnDescriptor(f.code, f.type, f.label, descriptor, f.reference, f.expression, f.width);
}

// The comma depends on the text so far, not on the position, so a leading empty code leaves no
// comma: {"", "A"} gives "A", while {"A", "", "B"} gives "A,,B".
QString joinTitleColumns(const QStringList& codes) {
    QString text;
    for (const auto& code : codes) {
        if (!text.isEmpty()) text += QLatin1Char(',');
        text += code;
    }
    return text;
}

// The rows of one column block: a flag is written only when set, a text only when not empty.
struct ParserColumnRows {
    // Refers to the caller's grid, so rows land there directly and the helper must not outlive it.
    Grid& grid;
    // Two empty cells put the row one step deeper than the block's heading. With an empty value
    // the row reads back as a level without children, which the column readers skip, so the
    // setting keeps its initial value.
    void row(const QString& key, const QString& value) const { addRow(grid, 2, {key, value}); }
    void flag(const char* key, bool set) const {
        if (set) row(QLatin1String(key), TRUE_TEXT);
    }
    void text(const char* key, const QString& value) const {
        if (!value.isEmpty()) row(QLatin1String(key), value);
    }

    // The block's heading and the rows both kinds of column share; true when the type's own rows
    // were written (the stored kind has more type descriptors than these).
    template <typename Column>
    bool head(const char* level, const Column& c, bool withHideDate) const {
        // The heading has one empty cell before it and no value, which makes it a level inside the
        // sheet; the rows after it become its properties.
        addRow(grid, 1, {QLatin1String(level)});
        row(QStringLiteral("NAME"), c.columnCode);
        row(QStringLiteral("LABEL"), c.label);
        row(QStringLiteral("TYPE"), c.type);
        // The rows follow the class of the descriptor, not the text in c.type.
        if (auto* date = c.template typeDescriptorAs<DateSpecificDescriptor>()) {
            text("DATE_FORMAT", date->dateFormat);
            flag("INCLUDE_TIME", date->includeTime);
            if (withHideDate) flag("HIDE_DATE", date->hideDate);
        } else if (auto* number = c.template typeDescriptorAs<NumberFormatDescriptor>()) {
            text("NUMBER_FORMAT", number->numberFormat);
        } else if (auto* paragraph = c.template typeDescriptorAs<ParagraphDescriptor>()) {
            row(QStringLiteral("LINES_COUNT"), QString::number(paragraph->linesCount));
        } else {
            return false;
        }
        return true;
    }
};

// Writes one COLUMN block. The rows after the heading may be in any order for readStoredColumn,
// which gathers them before building the column.
void formatStoredColumn(Grid& grid, const PersistentColumnDescriptor& c) {
    const ParserColumnRows rows{grid};
    // Stored date columns never show the date hidden, so they have no such row.
    if (!rows.head("COLUMN", c, false)) {
        if (auto* annotation = c.typeDescriptorAs<AnnotationDescriptor>()) {
            rows.text("ANNOTATION_REF", annotation->annotationRef);
            rows.text("ANNOTATION_PICTURE", annotation->annotationPicture);
            rows.text("ANNOTATION_LABEL", annotation->annotationLabel);
        } else if (auto* sequence = c.typeDescriptorAs<SequenceDescriptor>()) {
            rows.text("SEQUENCE_PREFIX", sequence->sequencePrefix);
            // Written even when there is no prefix, because this row alone makes the reader build
            // a sequence.
            rows.row(QStringLiteral("SEQUENCE_DIGITS"), QString::number(sequence->sequenceDigits));
        }
    }
    rows.flag("PRIMARY_KEY", c.primaryKey);
    rows.text("REFERENCE", c.reference);
    rows.flag("CASCADE_DELETE", c.cascadeDelete);
    rows.flag("PREVENT_REMOVE_IF_REFERENCED", c.preventRemoveIfReferenced);
    rows.flag("CLEAR_REFERENCE_ON_DELETE", c.clearReferenceOnDelete);
    rows.flag("ALLOW_LINK_EXISTING", c.allowLinkExisting);
    rows.flag("MANDATORY", c.mandatory);
    rows.flag("SYNCHRONIZED", c.synchronized);
    if (c.width) rows.row(QStringLiteral("WIDTH"), formatWidth(*c.width));
}

// Writes one V_COLUMN block. The result of head is not needed, as no further descriptor class has
// rows for a computed column.
void formatVirtualColumn(Grid& grid, const VirtualColumnDescriptor& c) {
    const ParserColumnRows rows{grid};
    rows.head("V_COLUMN", c, true);
    rows.text("REFERENCE", c.reference);
    if (c.width) rows.row(QStringLiteral("WIDTH"), formatWidth(*c.width));
    rows.row(QStringLiteral("EXPRESSION"), c.expression);
}

// Splits "code:rest" at the first ":"; nothing when the colon is missing, first or last.
std::optional<std::pair<QString, DeletedLabel>> decodeTombstone(const QString& value) {
    // Splitting at the first colon leaves later ones in the label: "S1:a:b" gives code "S1" and
    // label "a:b".
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == value.size() - 1) return std::nullopt;
    const QString code = value.left(colon);
    const QString rest = value.mid(colon + 1);
    const auto match = Parser::_tombstoneDate().match(rest);
    // The date is the first group and the label the second, but DeletedLabel takes the label
    // first.
    if (match.hasMatch()) return std::make_pair(code, DeletedLabel{match.captured(2), match.captured(1)});
    // Without a leading date the whole rest is the label and the date stays empty.
    return std::make_pair(code, DeletedLabel{rest, QString()});
}

}  // namespace

// ---- Reading ----------------------------------------------------------------------------------

ParserContext Parser::parse(std::vector<ParserNode>& nodes, const Grid& grid, int index, int depth) const {
    // Reads one node, with what is nested in it, starting at `index`, and returns the depth found
    // and the index of the next row to read. An index outside the grid gives the grid's size as
    // next, which ends a loop over the rows.
    if (index < 0 || index >= grid.size()) return {-1, int(grid.size())};
    const RowKey first = readRow(grid.at(index));
    // An empty row adds no node but is consumed, so the caller moves on.
    if (first.depth < 0) return {-1, index + 1};
    // A row not deeper than the caller's depth is left unread for the caller: next stays at the
    // same index.
    if (first.depth <= depth) return {first.depth, index};
    nodes.push_back(ParserNode{first.key, first.value, {}});
    // A property takes no children; a deeper row right after it is read as a node of its own by
    // the next call.
    if (first.value) return {first.depth, index + 1};

    // The deeper rows of a level. The open levels are kept on a stack rather than read through
    // recursion, so that a deep staircase of rows cannot exhaust the call stack. Only the
    // innermost open level ever grows, so the pointers on the stack stay valid.
    struct Open {
        // Depth of the level's heading; rows with a greater depth go into `children`.
        int depth;
        std::vector<ParserNode>* children;
    };
    // The loop below relies on the stack holding at least one level at the start of each pass, and
    // leaves as soon as it is empty. Nothing is added to `nodes` meanwhile, so this first pointer
    // stays valid too.
    std::vector<Open> open{{first.depth, &nodes.back().children}};
    int next = index + 1;
    const int rows = int(grid.size());
    while (next < rows) {
        const RowKey row = readRow(grid.at(next));
        if (row.depth < 0) {
            // An empty row closes the innermost open level.
            ++next;
            // After SHEET, COLUMN and NAME at depths 0, 1 and 2, one empty row closes COLUMN and a
            // second closes SHEET. The empty row is already counted in `next`, so the caller does
            // not meet it again.
            open.pop_back();
            if (open.empty()) break;
            continue;
        }
        while (!open.empty() && open.back().depth >= row.depth) open.pop_back();
        // Leaves `next` on this row, so that it starts the next node.
        if (open.empty()) break;  // the row belongs to an enclosing level
        auto& children = *open.back().children;
        // The depth need not grow by exactly one: a row at depth 3 under a level at depth 1 is
        // still its direct child.
        children.push_back(ParserNode{row.key, row.value, {}});
        if (!row.value) open.push_back({row.depth, &children.back().children});
        ++next;
    }
    return {first.depth, next};
}

// Depth -1 lies below that of any non-empty row, so each call consumes at least one row and the
// loop ends. Top-level nodes need not start in the first cell.
std::vector<ParserNode> Parser::parseAll(const Grid& grid) const {
    std::vector<ParserNode> nodes;
    int index = 0;
    while (index < grid.size()) index = parse(nodes, grid, index, -1).next;
    return nodes;
}

// Walks the children of each SHEET level twice, first for its properties and then for its column
// blocks, so the two may be mixed in the grid. Of sheets with the same code the first is kept.
SheetDescriptorMap Parser::parseDescriptors(const Grid& grid) const {
    SheetDescriptorMap sheets;
    for (const auto& node : parseAll(grid)) {
        if (!node.isLevel() || node.name != QLatin1String("SHEET")) continue;
        QString code;
        bool hasCode = false;
        QString label;
        QString range;
        QStringList refDisplayName;
        SheetOptions options;
        for (const auto& child : node.children) {
            if (!child.isProperty()) continue;
            const QString& key = child.name;
            const QString& value = *child.value;
            if (key == QLatin1String("NAME")) {
                code = value;
                hasCode = true;
            } else if (key == QLatin1String("LABEL")) {
                label = value;
            } else if (key == QLatin1String("DONE_COLUMN")) {
                options.doneColumn = value;
            } else if (key == QLatin1String("RANGE")) {
                range = value;
            } else if (key == QLatin1String("FORM_VIRTUAL_COLUMNS")) {
                QStringList codes;
                // Pieces are trimmed and blank ones dropped: "A, ,B" gives A and B. A later row
                // replaces the whole list.
                for (const auto& piece : value.split(QLatin1Char(','))) {
                    const QString trimmed = piece.trimmed();
                    if (!trimmed.isEmpty()) codes.append(trimmed);
                }
                options.formVirtualColumns = codes;
            } else if (key == QLatin1String("ACTION")) {
                // This key and the three after it may be repeated, each row adding one entry; a
                // text that does not decode is skipped without an error.
                if (auto action = ActionDescriptor::tryDecode(value)) options.actions.append(*action);
            } else if (key == QLatin1String("REF_CONSTRAINT")) {
                if (auto exception = ReferenceConstraintException::tryDecode(value))
                    options.referenceConstraintExceptions.append(*exception);
            } else if (key == QLatin1String("UNIQUE")) {
                if (auto unique = UniqueConstraint::tryDecode(value)) options.uniqueConstraints.append(*unique);
            } else if (key == QLatin1String("PDF_CONFIG")) {
                if (auto pdf = PdfConfiguration::tryDecode(value)) options.pdfConfigurations.append(*pdf);
            } else if (key == QLatin1String("REF_COLS")) {
                // Unlike FORM_VIRTUAL_COLUMNS, pieces are kept exactly as split: "A, B" gives "A"
                // and " B".
                refDisplayName = value.split(QLatin1Char(','));
            } else if (key == QLatin1String("REF_SEPARATOR")) {
                // Brackets let a separator be empty or have visible spaces: "[ - ]" gives " - "
                // and "[]" gives the empty text, which as a bare empty cell would not be a
                // property. A text without both brackets is taken whole.
                const bool bracketed =
                    value.size() >= 2 && value.startsWith(QLatin1Char('[')) && value.endsWith(QLatin1Char(']'));
                options.refDisplayNameSeparator = bracketed ? value.mid(1, value.size() - 2) : value;
            }
        }
        PersistentColumnMap columns;
        VirtualColumnMap virtualColumns;
        for (const auto& child : node.children) {
            if (!child.isLevel()) continue;
            if (child.name == QLatin1String("COLUMN")) {
                // The first block with a given code wins, whereas for repeated properties inside a
                // block the last one does. Stored and computed columns are checked separately.
                if (auto column = readStoredColumn(child); column && !columns.contains(column->columnCode))
                    columns.insert({column->columnCode, std::move(*column)});
            } else if (child.name == QLatin1String("V_COLUMN")) {
                if (auto column = readVirtualColumn(child); column && !virtualColumns.contains(column->columnCode))
                    virtualColumns.insert({column->columnCode, std::move(*column)});
            }
        }
        // The columns are already read at this point, so an invalid WIDTH throws even in a sheet
        // that is then dropped for lack of a name.
        if (!hasCode) continue;
        if (label.isEmpty()) label = code;
        auto sheet = SheetDescriptor::fromUserValues(label, std::move(columns), std::move(virtualColumns),
                                                     parseFormsInternal(node.children), range,
                                                     std::move(refDisplayName), std::move(options));
        if (!sheets.contains(code)) sheets.insert({code, std::move(sheet)});
    }
    return sheets;
}

// Returns the views at the top level only; those inside a SHEET level are read by
// parseDescriptors.
QList<FormDescriptor> Parser::parseForms(const Grid& grid) const { return parseFormsInternal(parseAll(grid)); }

// Works on top-level nodes and on a sheet's children alike, as it looks only at the given list.
// Views keep their order, and neither duplicates nor incomplete ones are removed.
QList<FormDescriptor> Parser::parseFormsInternal(const std::vector<ParserNode>& nodes) const {
    QList<FormDescriptor> views;
    for (const auto& node : nodes) {
        if (!node.isLevel() || node.name != QLatin1String("VIEW")) continue;
        FormDescriptor view;
        for (const auto& child : node.children) {
            if (child.isProperty()) {
                const QString& key = child.name;
                const QString& value = *child.value;
                // SORT_ASCENDING works the other way round from the column flags: any value except
                // exactly "FALSE" means ascending.
                if (key == QLatin1String("SHEET"))
                    view.sheetName = value;
                else if (key == QLatin1String("LABEL"))
                    view.label = value;
                else if (key == QLatin1String("CONDITION"))
                    view.condition = value;
                else if (key == QLatin1String("REF_COL"))
                    view.refCol = value;
                else if (key == QLatin1String("SORT_COLUMN"))
                    view.sortColumn = value;
                else if (key == QLatin1String("SORT_ASCENDING"))
                    view.sortAscending = value != QLatin1String("FALSE");
            } else if (child.name == QLatin1String("COLUMN")) {
                // Stays empty for a COLUMN level without a NAME property, which then adds nothing
                // to the view.
                std::optional<QString> name;
                for (const auto& grandChild : child.children) {
                    if (grandChild.isProperty() && grandChild.name == QLatin1String("NAME")) name = grandChild.value;
                }
                if (name) view.columns.append(*name);
            }
        }
        views.append(std::move(view));
    }
    return views;
}

// Reads the SHEET and COLUMN entries of DELETED levels. Entries that do not decode are skipped,
// and for a repeated code the last entry wins.
DeletedLabels Parser::parseDeletedLabels(const Grid& grid) const {
    DeletedLabels result;
    for (const auto& node : parseAll(grid)) {
        if (!node.isLevel() || node.name != QLatin1String("DELETED")) continue;
        for (const auto& child : node.children) {
            if (!child.isProperty()) continue;
            auto decoded = decodeTombstone(*child.value);
            if (!decoded) continue;
            auto& [code, deleted] = *decoded;
            // A column entry needs a dot in its code, since columns are recorded as
            // "sheet.column".
            if (child.name == QLatin1String("SHEET")) {
                result.deletedSheets.insert_or_assign(code, deleted);
            } else if (child.name == QLatin1String("COLUMN") && code.contains(QLatin1Char('.'))) {
                result.deletedColumns.insert_or_assign(code, deleted);
            }
        }
    }
    return result;
}

// ---- Writing ----------------------------------------------------------------------------------

Grid Parser::formatMetadatas(const MetaDatas& metaDatas) const {
    Grid grid;
    for (const auto& [code, sheet] : metaDatas.descriptors) {
        addRow(grid, 0, {QStringLiteral("SHEET")});
        auto row = [&grid](const QString& key, const QString& value) { addRow(grid, 1, {key, value}); };
        // Always written, because the reader drops a sheet without a name.
        row(QStringLiteral("NAME"), code);
        if (!sheet.label.isEmpty()) row(QStringLiteral("LABEL"), sheet.label);
        if (!sheet.doneColumn.isEmpty()) row(QStringLiteral("DONE_COLUMN"), sheet.doneColumn);
        if (!sheet.formVirtualColumns.isEmpty())
            row(QStringLiteral("FORM_VIRTUAL_COLUMNS"), sheet.formVirtualColumns.join(QLatin1Char(',')));
        for (const auto& action : sheet.actions) row(QStringLiteral("ACTION"), action.encode());
        for (const auto& exception : sheet.referenceConstraintExceptions)
            row(QStringLiteral("REF_CONSTRAINT"), exception.encode());
        for (const auto& unique : sheet.uniqueConstraints) row(QStringLiteral("UNIQUE"), unique.encode());
        for (const auto& pdf : sheet.pdfConfigurations) row(QStringLiteral("PDF_CONFIG"), pdf.encode());
        if (!sheet.refDisplayName.isEmpty()) row(QStringLiteral("REF_COLS"), joinTitleColumns(sheet.refDisplayName));
        // A single space is left out; other separators go in brackets, so that an empty one still
        // fills its cell.
        if (sheet.refDisplayNameSeparator != QLatin1String(" "))
            row(QStringLiteral("REF_SEPARATOR"), QLatin1Char('[') + sheet.refDisplayNameSeparator + QLatin1Char(']'));
        for (const auto& entry : sheet.columns) formatStoredColumn(grid, entry.second);
        for (const auto& entry : sheet.virtualColumns) formatVirtualColumn(grid, entry.second);
        formatViews(grid, code, sheet.formDescriptors);
    }
    formatViews(grid, std::nullopt, metaDatas.forms);
    formatDeletedLabels(grid, metaDatas);
    return grid;
}

// The code's text is not used: its presence alone decides whether the views are nested one step
// deeper. The sheet named in the rows is the view's own.
void Parser::formatViews(Grid& grid, const std::optional<QString>& sheetCode,
                         const QList<FormDescriptor>& views) const {
    // Inside a sheet VIEW has one empty cell before it, its keys two and a column's NAME three;
    // outside a sheet each has one less.
    const int pad = sheetCode ? 1 : 0;
    for (const auto& view : views) {
        addRow(grid, pad, {QStringLiteral("VIEW")});
        auto row = [&grid, pad](const QString& key, const QString& value) { addRow(grid, pad + 1, {key, value}); };
        row(QStringLiteral("SHEET"), view.sheetName);
        row(QStringLiteral("LABEL"), view.label);
        if (!view.refCol.isEmpty()) row(QStringLiteral("REF_COL"), view.refCol);
        if (!view.condition.isEmpty()) row(QStringLiteral("CONDITION"), view.condition);
        if (!view.sortColumn.isEmpty()) row(QStringLiteral("SORT_COLUMN"), view.sortColumn);
        // Only the descending case needs a row.
        if (!view.sortAscending) row(QStringLiteral("SORT_ASCENDING"), QStringLiteral("FALSE"));
        for (const auto& column : view.columns) {
            addRow(grid, pad + 1, {QStringLiteral("COLUMN")});
            addRow(grid, pad + 2, {QStringLiteral("NAME"), column});
        }
    }
}

// Writes the deletion records that still apply. One whose sheet or column exists again in the
// descriptors is left out, so recreating an item drops its record on the next write.
void Parser::formatDeletedLabels(Grid& grid, const MetaDatas& metaDatas) const {
    // Gathered apart so that the DELETED heading is written only when at least one record remains.
    Grid rows;
    for (const auto& [code, deleted] : metaDatas.deletedSheets) {
        if (metaDatas.descriptors.contains(code)) continue;
        addRow(rows, 1, {QStringLiteral("SHEET"), _encodeTombstone(code, deleted)});
    }
    for (const auto& [key, deleted] : metaDatas.deletedColumns) {
        const qsizetype dot = key.indexOf(QLatin1Char('.'));
        // Skips a key without a dot or with nothing before it, as it names no sheet.
        if (dot <= 0) continue;
        auto sheet = metaDatas.descriptors.find(key.left(dot));
        // When the sheet itself is gone the column's record is kept; it is dropped only if the
        // sheet exists and has a stored or computed column of that code.
        if (sheet != metaDatas.descriptors.end()) {
            const QString column = key.mid(dot + 1);
            if (sheet->second.columns.contains(column) || sheet->second.virtualColumns.contains(column)) continue;
        }
        addRow(rows, 1, {QStringLiteral("COLUMN"), _encodeTombstone(key, deleted)});
    }
    if (rows.isEmpty()) return;
    addRow(grid, 0, {QStringLiteral("DELETED")});
    grid.append(rows);
}

// Gives "code:label" without a date and "code:date:label" with one, the two forms decodeTombstone
// tells apart through _tombstoneDate.
QString Parser::_encodeTombstone(const QString& key, const DeletedLabel& deleted) {
    if (deleted.date.isEmpty()) return key + QLatin1Char(':') + deleted.label;
    return key + QLatin1Char(':') + deleted.date + QLatin1Char(':') + deleted.label;
}

// Built on the first call and shared afterwards. It checks only the digits and dashes of the date,
// not whether such a day exists, and needs at least one character of label.
const QRegularExpression& Parser::_tombstoneDate() {
    // A label may span lines; it still follows its date.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}):(.+)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

}  // namespace gridlark
