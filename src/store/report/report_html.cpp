/*
 * Writes a report's printed records as one XHTML document and works out how wide its page must be.
 * The column rules serve both jobs: requiredWidthPt adds up the same columns that the writer later
 * prints, so a change to a column, indent or inset rule has to reach both sides. Output goes into
 * one growing string: reportBody writes the title and hands the root records to renderLevel,
 * renderTable writes the rows and calls renderLevel again for nested levels, and htmlDocument
 * wraps the finished body. Depth and inset travel down that recursion because they decide how much
 * width a table has left. The writer and htmlDocument must be given the same page width, since
 * picture sizes are worked out from it.
 */
#include "store/report/report_html.h"

#include <QHash>
#include <QSet>
#include <functional>
#include <algorithm>

namespace gridlark::report {

namespace {

// Has to agree with the margin in the @page rule that htmlDocument writes: 3 cm / 2.54 * 72 =
// 85.04.
constexpr double kPageMarginsPt = 85.04;  // 1.5 cm on either side
constexpr double kA4WidthPt = 595.28;
constexpr double kWidestPagePt = 14400;
// Width lost per nesting level: the 24pt left margin from renderLevel and the two 4pt side
// paddings of td.nested make 32pt, with 1pt over.
constexpr double kDepthIndentPt = 33;
// Width lost inside a group's row: members get no left margin, so only the two 4pt paddings of
// td.nested count, with 1pt over.
constexpr double kGroupInsetPt = 9;
constexpr double kPtPerPx = 0.75;

// QString::number ignores the user's locale, so the decimal separator is the point that CSS needs.
QString fixed2(double value) { return QString::number(value, 'f', 2); }

// 75 -> "75.0": the maxHeight and margins are written as real numbers.
QString real1(double value) { return QString::number(value, 'f', 1); }

// A marker is known by its shape alone: exactly one field, with an empty label. Builders of
// ordinary one-field records must therefore give the field a label, or the record prints as a note
// and its nested tables are skipped.
bool isMarker(const Node& record) { return record.fields.size() == 1 && record.fields[0].label.isEmpty(); }

// Whether a row of the record is followed by a row holding its nested tables.
bool htmlHasNestedRow(const Node& record) { return !record.childGroups.isEmpty() && !isMarker(record); }

// Of the control characters below 0x20 only tab, LF and CR pass. Half of a surrogate pair standing
// alone arrives here as its own code and is refused.
bool isXmlChar(char32_t c) {
    if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c != 0xFFFE && c != 0xFFFF;
}

// The renderer's cost goes with the cells: each is matched against every rule that names its tag
// (a descendant selector tests every ancestor of each cell it does not match, so rules reach a
// cell through its own row), and a table that collapses its borders resolves each cell's against
// its neighbours' and draws them edge by edge, a fifth of a report's rendering.
//
// The grid's lines are 0.5pt, centred on the lines between cells. In the tables of values each
// cell draws its half of every line around it and the table the outer half of its frame: the
// same lines at the same places, nothing to resolve. A table whose rows hold nested tables
// collapses its borders: its cells run onto further pages, and a collapsing table draws the line
// above a cell's continuation (a cell's own border would not be drawn at the break).
const char* const kStyleRules[][2] = {
    {"body", "font-family: Helvetica, sans-serif; font-size: 9pt; color: #000000"},
    {"h1", "font-size: 18pt; margin: 0 0 8pt 0"},
    {"table", "border-collapse: separate; border-spacing: 0; border: 0.25pt solid #bdbdbd; width: 100%"},
    {"th, td", "border: 0.25pt solid #bdbdbd; padding: 3pt 4pt; vertical-align: middle; text-align: left"},
    {"table.nests", "border-collapse: collapse; border: none"},
    {"table.nests > thead > tr > th, table.nests > thead > tr > td, table.nests > tbody > tr > th, "
     "table.nests > tbody > tr > td",
     "border-width: 0.5pt"},
    {"th", "background-color: #455a64; color: #ffffff; font-weight: bold; text-align: center"},
    {"td", "word-wrap: break-word"},
    {"td.num", "text-align: right"},
    {"tr.odd > td", "background-color: #f5f5f5"},
    {"tr.group > td", "background-color: #e3e7ea; color: #37474f; font-weight: bold"},
    {"td.imgcell", "text-align: center"},
    {"img.pic", "vertical-align: middle"},
    {".plan", "color: #1565c0"},
    // A location's dot is the padding of an empty inline box: an inline block of its size, drawn to
    // the same pixels, was laid out as a block of its own holding a line, for each of a report's
    // located rows.
    {".dot", "padding: 3.5pt; font-size: 0; border-radius: 3.5pt; margin-right: 3pt; vertical-align: middle"},
    {".record", "margin-top: 5pt; padding-top: 5pt; border-top: 0.5pt solid #d0d0d0"},
    {".rtitle", "font-weight: bold; color: #37474f"},
    {".note", "font-style: italic; color: #757575"},
    {"table.level", "margin-top: 3pt; table-layout: fixed"},
    {"tr.pic", "page-break-inside: avoid"},
    {"td.nested", "padding: 0 4pt 6pt 4pt"},
    {".inline", "margin-top: 4pt"},
    {".imgline", "text-align: center"},
    {".maps", "margin-top: 6pt"},
};

// Reads fields[0] unchecked, so it may be called only for a record that isMarker accepts.
QString markerHtml(const Node& record) {
    return QLatin1String("<span class=\"note\">") + esc(record.title) + QLatin1Char(' ') + esc(record.fields[0].text) +
           QLatin1String("</span>");
}

// The root level gets no title here because reportBody has already written the sheet's label as
// the h1.
QString levelTitle(const RelationNode& level, int depth) {
    if (depth == 0) return {};
    return QLatin1String("<div class=\"rtitle\" style=\"font-size:10pt;\">") + esc(level.label) +
           QLatin1String("</div>");
}

}  // namespace

PictureSize pictureSizeOf(const RelationNode& level, const QString& column) {
    auto it = level.pictureSizes.find(column);
    return it == level.pictureSizes.end() ? PictureSize::medium : it->second;
}

// Widens copies and leaves the level's own columns as they are. Page width and table layout both
// take their widths from here, so they see the same widened picture columns.
QList<SortableColumn> ownVisibleColumns(const RelationNode& level) {
    QList<SortableColumn> result;
    for (const SortableColumn& column : level.columns) {
        if (level.hiddenColumns.contains(column.code)) continue;
        SortableColumn shown = column;
        if (shown.isPicture)
            shown.width = std::max<double>(shown.width, pictureMinWidth(pictureSizeOf(level, column.code)));
        result.append(shown);
    }
    return result;
}

// Returns none when the level names no target, has no parent, or the parent hides or lacks that
// column. visibleColumns then gives an inline level a column of its own, so its rows still have a
// place to print.
std::optional<QString> inlineTarget(const RelationNode& level) {
    if (!level.inlineInto || !level.parent) return std::nullopt;
    const RelationNode& parent = *level.parent;
    if (parent.hiddenColumns.contains(*level.inlineInto)) return std::nullopt;
    for (const SortableColumn& column : parent.columns) {
        if (column.code == *level.inlineInto) return level.inlineInto;
    }
    return std::nullopt;
}

QList<SortableColumn> visibleColumns(const RelationNode& level) {
    QList<SortableColumn> result = ownVisibleColumns(level);
    for (const auto& child : level.children) {
        // Levels that are not inline print as nested tables, and inline levels with a target print
        // inside an existing parent column; neither needs an extra column.
        if (!child->selected || !child->parent || !child->isInline || inlineTarget(*child)) continue;
        // An inline column is at least 100 px wide, or as wide as the child's widest picture
        // column. The child's other columns do not count, since its fields are stacked under one
        // another in the cell.
        double width = 100;
        for (const SortableColumn& column : ownVisibleColumns(*child)) {
            if (column.isPicture) width = std::max(width, column.width);
        }
        result.append(SortableColumn(inlineColumnCode(*child), child->label, std::nullopt, width));
    }
    return result;
}

// Takes the widest of the level's own table, its map tables and its child levels. Example: columns
// of 1000 px at depth 0 need 750pt; the same columns one level down under a grouped root need 750
// + 33 + 9 = 792pt.
double requiredWidthPt(const RelationNode& level, int depth, double insetPt) {
    // The group inset is handed on to the child levels too, because their tables lie inside the
    // group's row. It mirrors the inset that renderTable adds for group members.
    const double b = level.groups() ? insetPt + kGroupInsetPt : insetPt;
    double total = 0;
    for (const SortableColumn& column : visibleColumns(level)) total += column.width;
    double w = total * kPtPerPx + depth * kDepthIndentPt + b;
    if (level.maps) {
        for (const MapOptionPtr& option : level.mapOptions()) {
            double mapWidth = 0;
            for (const SortableColumn& column : level.mapTableColumns(*option)) mapWidth += column.width;
            // Map tables written per group sit inside the group's row and lose its inset; a single
            // block after the grouped table does not.
            w = std::max(w, mapWidth * kPtPerPx + depth * kDepthIndentPt + (recordsMaps(level) ? b : insetPt));
        }
    }
    // Records of an inline level print in the parent's cells, and appendFieldValue writes no
    // nested tables for them, so levels below an inline one need no width.
    if (level.parent && level.isInline) return w;
    for (const auto& child : level.children) {
        if (child->selected) w = std::max(w, requiredWidthPt(*child, depth + 1, b));
    }
    return w;
}

// Examples: 400 px of columns need 300 + 85.04 = 385.04pt and are raised to A4's 595.28pt; 1000 px
// give 835.04pt, which is used as it is.
double reportPageWidthPt(const RelationNode& root) {
    return std::clamp(requiredWidthPt(root, 0) + kPageMarginsPt, kA4WidthPt, kWidestPagePt);
}

// For a level with maps exactly one of recordsMaps and groupLevelMaps holds, so its maps are not
// printed both per group and after the whole table.
bool recordsMaps(const RelationNode& level) { return level.maps && (level.mapsPerGroup || !level.groups()); }

bool groupLevelMaps(const RelationNode& level) { return level.maps && level.groups() && !level.mapsPerGroup; }

namespace {

// Whether the character at `i` is left out of documents (a valid surrogate pair is kept).
bool droppedAt(const QChar* data, qsizetype n, qsizetype i) {
    // Ask this only at the start of a pair: the low half looked at by itself counts as dropped.
    const QChar c = data[i];
    if (c.isHighSurrogate() && i + 1 < n && data[i + 1].isLowSurrogate()) return false;
    return !isXmlChar(c.unicode());
}

// Appends the text escaped; with `lineBreaks`, each line end (CR LF or LF) becomes "<br/>".
void appendEscaped(QString& out, const QString& text, bool lineBreaks) {
    const QChar* data = text.constData();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = data[i];
        // A valid pair is handled as one character and its second half is skipped. Taken singly,
        // both halves would be refused by isXmlChar and characters beyond the basic plane would
        // vanish.
        if (c.isHighSurrogate() && i + 1 < n && data[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, data[i + 1]);
            if (isXmlChar(code)) {
                out.append(c);
                out.append(data[i + 1]);
            }
            ++i;
            continue;
        }
        switch (c.unicode()) {
        case '&': out.append(QLatin1String("&amp;")); break;
        case '<': out.append(QLatin1String("&lt;")); break;
        case '>': out.append(QLatin1String("&gt;")); break;
        // Quotes are escaped as well, so the result also fits inside a quoted attribute, as in the
        // src of a stored picture.
        case '"': out.append(QLatin1String("&quot;")); break;
        case '\'': out.append(QLatin1String("&#39;")); break;
        case '/': out.append(QLatin1String("&#47;")); break;
        case '\r':
            if (lineBreaks) {
                // CR LF is one line end, also when characters that are dropped stand between.
                qsizetype next = i + 1;
                while (next < n && droppedAt(data, n, next)) ++next;
                // CR LF gives one break instead of a raw CR followed by a break. If no LF follows,
                // the CR is written as it stands.
                if (next < n && data[next] == QLatin1Char('\n')) {
                    out.append(QLatin1String("<br/>"));
                    // Moves onto the LF; the loop's own increment then steps past it, so it does
                    // not produce a second break.
                    i = next;
                    break;
                }
            }
            out.append(c);
            break;
        case '\n':
            if (lineBreaks) {
                out.append(QLatin1String("<br/>"));
            } else {
                out.append(c);
            }
            break;
        default:
            if (isXmlChar(c.unicode())) out.append(c);
        }
    }
}

}  // namespace

QString esc(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text, false);
    return out;
}

QString escMultiline(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text, true);
    return out;
}

HtmlWriter::HtmlWriter(double pageWidthPt, QString emptyGroupText)
    : pageWidthPt_(pageWidthPt), emptyGroupText_(std::move(emptyGroupText)) {}

// The body is inserted unchanged and must already be escaped, well-formed markup.
QString HtmlWriter::htmlDocument(const QString& body, double pageWidthPt) {
    QString out;
    out.reserve(body.size() + 2048);
    out += QLatin1String(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
        "<html><head><meta charset=\"UTF-8\"/><style>\n");
    // Only the width varies; the height stays that of A4, so a wide report gets wide pages and not
    // longer ones.
    out += QLatin1String("@page { size: ") + fixed2(pageWidthPt) + QLatin1String("pt 841.89pt; margin: 1.5cm; }\n");
    // The order of the rules matters: between selectors of equal weight the later one wins. For
    // example, "th" centres its text only because it comes after "th, td", which aligns it left.
    for (const auto& rule : kStyleRules) {
        out += QLatin1String(rule[0]) + QLatin1String(" { ") + QLatin1String(rule[1]) + QLatin1String("; }\n");
    }
    out += QLatin1String("</style></head><body>\n");
    out += body;
    out += QLatin1String("\n</body></html>");
    return out;
}

// A grouped level passes through here twice. The first pass turns the records into one header
// record per group and prints those; renderTable then calls back with groupMembers set, at the
// same depth, to print the group's own records.
void HtmlWriter::renderLevel(const QList<Node>& records, const RelationNode& level, int depth, QString& out,
                             bool groupMembers, double insetPt) const {
    const QString margin = depth >= 1 ? QStringLiteral("24") : QStringLiteral("0");
    if (!level.groups() || groupMembers) {
        if (groupMembers) {
            out += QLatin1String("<div>");
        } else {
            out += QLatin1String("<div class=\"record\" style=\"margin-left:") + margin + QLatin1String("pt;\">");
            out += levelTitle(level, depth);
        }
        renderTable(records, visibleColumns(level), depth, out, insetPt);
        out += QLatin1String("</div>");
        // Runs once per group when the level is grouped. Members are written without a left
        // margin, so their maps block is given an indent of 0 in place of the usual one for the
        // depth.
        if (recordsMaps(level)) {
            renderLevelMaps(records, level, depth, out, insetPt,
                            groupMembers ? std::optional<double>(0) : std::nullopt);
        }
        return;
    }
    std::optional<SortableColumn> groupColumn;
    for (const SortableColumn& column : level.groupColumns) {
        if (column.code == *level.group) {
            groupColumn = SortableColumn(column.code, column.label);
            break;
        }
    }
    // A group column that is not among groupColumns is headed by its code.
    if (!groupColumn) groupColumn = SortableColumn(*level.group, *level.group);

    QList<Node> headers;
    // Only neighbouring records with equal keys are joined, so the records must arrive ordered by
    // group. Keys A, A, B give two groups; A, B, A would give three, with A's heading printed
    // twice.
    for (qsizetype start = 0; start < records.size();) {
        qsizetype end = start + 1;
        while (end < records.size() && records[end].groupKey == records[start].groupKey) ++end;
        const Node& first = records[start];
        // The empty key stands for rows without a group value, and their heading comes from the
        // generation's texts.
        const QString label = first.groupKey.isEmpty() ? emptyGroupText_ : first.groupLabel;
        Node header;
        header.title = label;
        header.fields.append(Field{groupColumn->code, groupColumn->label, label});
        // The child group points back to this same level, and its last value marks the nodes as
        // group members. Without that mark renderLevel would group them again without end.
        header.childGroups.append(ChildGroup{&level, records.mid(start, end - start), true});
        headers.append(std::move(header));
        start = end;
    }
    out += QLatin1String("<div class=\"record\" style=\"margin-left:") + margin + QLatin1String("pt;\">");
    out += levelTitle(level, depth);
    renderTable(headers, {*groupColumn}, depth, out, insetPt, true);
    out += QLatin1String("</div>");
    // Given all the records, not one group's, so a plan shared by several groups appears once in
    // the block.
    if (groupLevelMaps(level)) renderLevelMaps(records, level, depth, out, insetPt);
}

// Columns are laid out in percent of the table, while picture heights need real widths; the scale
// converts between the two. The depth and inset passed in must be those of the place where the
// table is written, or pictures are sized for the wrong cell.
void HtmlWriter::renderTable(const QList<Node>& records, const QList<SortableColumn>& columns, int depth, QString& out,
                             double insetPt, bool groupRows) const {
    double total = 0;
    for (const SortableColumn& column : columns) total += column.width;
    const double available = pageWidthPt_ - kPageMarginsPt - depth * kDepthIndentPt - insetPt;
    // Example: an A4 page at depth 0 leaves 510.24pt; columns of 400 px take 300pt, so the scale
    // is 1.7008 and a 100 px column counts as 170.08 px. It does not go below 1, and a table
    // without width keeps 1.
    const double scale = total > 0 ? std::max(1.0, available / (kPtPerPx * total)) : 1.0;

    // The header row is the table's head, which the renderer repeats on every page the table
    // runs onto.
    const qsizetype headerStart = out.size();
    out += QLatin1String("<tr>");
    for (const SortableColumn& column : columns) {
        out += QLatin1String("<th style=\"width:") + fixed2(column.width / total * 100) + QLatin1String("%;\">") +
               esc(column.label) + QLatin1String("</th>");
    }
    out += QLatin1String("</tr>");
    // The header row was written into the output buffer only to be built there. It is cut out
    // again so that the branches below can place it inside their own thead.
    const QString header = out.mid(headerStart);
    out.truncate(headerStart);
    // A colspan of 0 is avoided when there are no columns.
    const QString span = QString::number(std::max<qsizetype>(1, columns.size()));

    auto writeRow = [&](qsizetype i) {
        const Node& record = records[i];
        // A marker takes the whole width of the table in one cell, since it has no values to put
        // under the columns.
        if (isMarker(record)) {
            out += QLatin1String("<tr><td colspan=\"") + span + QLatin1String("\">") + markerHtml(record) +
                   QLatin1String("</td></tr>");
            return;
        }
        // A later field with the same code wins.
        auto fieldFor = [&record](const QString& code) -> const Field* {
            for (qsizetype f = record.fields.size() - 1; f >= 0; --f) {
                if (record.fields[f].code == code) return &record.fields[f];
            }
            return nullptr;
        };
        // One picture in any printed column is enough to give the row the class that keeps it from
        // being split across pages.
        bool picture = false;
        for (const SortableColumn& column : columns) {
            const Field* field = fieldFor(column.code);
            if (field && field->media) {
                picture = true;
                break;
            }
        }
        // Shading follows the record's index, so the rows holding nested tables do not disturb the
        // alternation. The second, fourth and so on are shaded; group rows have their own colour.
        const QLatin1String rowClass = groupRows    ? QLatin1String("group")
                                       : i % 2 == 1 ? QLatin1String("odd")
                                                    : QLatin1String();
        if (rowClass.isEmpty() && !picture) {
            out += QLatin1String("<tr>");
        } else {
            out += QLatin1String("<tr class=\"");
            out += rowClass;
            if (picture) out += rowClass.isEmpty() ? QLatin1String("pic") : QLatin1String(" pic");
            out += QLatin1String("\">");
        }
        for (const SortableColumn& column : columns) {
            const Field* field = fieldFor(column.code);
            // A missing or empty field still gets its cell, otherwise the values after it would
            // slide under the wrong headings.
            if (!field || field->isEmpty()) {
                out += QLatin1String("<td></td>");
                continue;
            }
            if (field->picture) {
                out += QLatin1String("<td class=\"imgcell\">");
            } else if (field->spot && !field->media && field->children.isEmpty() && !column.isNumeric) {
                // One inline box fewer for each located row: the cell is the place's span.
                out += QLatin1String("<td class=\"plan\">");
                // appendSpot sets no text colour itself; here the cell's class supplies it, as the
                // surrounding span does in appendOwnValue.
                appendSpot(out, *field);
                out += QLatin1String("</td>");
                continue;
            } else if (column.isNumeric) {
                out += QLatin1String("<td class=\"num\">");
            } else {
                out += QLatin1String("<td>");
            }
            // Passes the width the column really gets on the page, which pictureStyle needs to
            // foresee a picture's height.
            appendFieldValue(out, *field, column.width * scale);
            out += QLatin1String("</td>");
        }
        out += QLatin1String("</tr>");
    };
    // Nested tables go into a row of their own below the record, one cell across all columns. A
    // marker gets no such row, even if it carries child groups.
    auto writeChildren = [&](const Node& record) {
        if (!htmlHasNestedRow(record)) return;
        out += QLatin1String("<tr><td class=\"nested\" colspan=\"") + span + QLatin1String("\">");
        for (const ChildGroup& group : record.childGroups) {
            if (group.groupMembers) {
                // Members of a group stay at the same depth and lose only the group inset; a real
                // child level goes one depth further, which brings its title and left margin.
                renderLevel(group.nodes, *group.level, depth, out, true, insetPt + kGroupInsetPt);
            } else {
                renderLevel(group.nodes, *group.level, depth + 1, out, false, insetPt);
            }
        }
        out += QLatin1String("</td></tr>");
    };

    if (groupRows) {
        // A table per group, the group's row in its head: a group whose members run onto further
        // pages shows its title there again, above its members' own repeated header. The first
        // group's head starts with the header row; the tables that follow join the one before.
        for (qsizetype i = 0; i < records.size(); ++i) {
            // Only the first group's table carries the column header. The later ones drop their
            // top margin so that the tables look like one.
            out += i == 0 ? QLatin1String("<table class=\"level nests\"><thead>") + header
                          : QLatin1String("<table class=\"level nests\" style=\"margin-top:0pt;\"><thead>");
            writeRow(i);
            out += QLatin1String("</thead><tbody>");
            writeChildren(records[i]);
            out += QLatin1String("</tbody></table>");
        }
        // Without groups the loop writes nothing, so the header is printed alone.
        if (records.isEmpty())
            out += QLatin1String("<table class=\"level\"><thead>") + header + QLatin1String("</thead></table>");
        return;
    }
    // One record with nested tables switches the whole table to collapsed borders; a table of
    // values alone keeps the cheaper separate ones.
    const bool nests = std::any_of(records.begin(), records.end(), htmlHasNestedRow);
    out += (nests ? QLatin1String("<table class=\"level nests\"><thead>")
                  : QLatin1String("<table class=\"level\"><thead>")) +
           header + QLatin1String("</thead><tbody>");
    for (qsizetype i = 0; i < records.size(); ++i) {
        writeRow(i);
        writeChildren(records[i]);
    }
    out += QLatin1String("</tbody></table>");
}

QString HtmlWriter::fieldValue(const Field& field, double widthPx) {
    QString out;
    appendFieldValue(out, field, widthPx);
    return out;
}

QString HtmlWriter::ownValue(const Field& field, double widthPx) {
    QString out;
    appendOwnValue(out, field, widthPx);
    return out;
}

// The field's own value comes first, then one block per inline record. Inner fields go through
// appendOwnValue, so this goes one level deep: children of an inner field are not printed.
void HtmlWriter::appendFieldValue(QString& out, const Field& field, double widthPx) {
    appendOwnValue(out, field, widthPx);
    for (const Node& inlineRecord : field.children) {
        out += QLatin1String("<div class=\"inline\">");
        if (isMarker(inlineRecord)) {
            out += markerHtml(inlineRecord);
        } else {
            for (const Field& inner : inlineRecord.fields) {
                if (inner.isEmpty()) continue;
                out += inner.media ? QLatin1String("<div class=\"imgline\">") : QLatin1String("<div>");
                // Inner pictures are measured against the full width of the parent's cell.
                appendOwnValue(out, inner, widthPx);
                out += QLatin1String("</div>");
            }
        }
        out += QLatin1String("</div>");
    }
}

// Media takes precedence: a field with a picture prints neither its text nor its spot. Without
// media, a spot gets its dot and text, and plain text keeps its line breaks.
void HtmlWriter::appendOwnValue(QString& out, const Field& field, double widthPx) {
    if (!field.media) {
        if (!field.spot) {
            appendEscaped(out, field.text, true);
            return;
        }
        out += QLatin1String("<span class=\"plan\">");
        appendSpot(out, field);
        out += QLatin1String("</span>");
        return;
    }
    out += QLatin1String("<img class=\"pic\" style=\"") + pictureStyle(field, widthPx) + QLatin1String("\" src=\"");
    // A rendered plan is named by its key. The field's media must still be set to reach this
    // point, but its value is then not written.
    if (field.mapPlan) {
        out += QLatin1String("local:") + field.mapPlan->key;
    } else {
        out += QLatin1String("media:");
        appendEscaped(out, *field.media, false);
    }
    out += QLatin1String("\"/>");
    if (field.mapPlan && !field.mapPlan->pictureNote.isEmpty()) {
        out += QLatin1String("<div class=\"note\">");
        appendEscaped(out, field.mapPlan->pictureNote, false);
        out += QLatin1String("</div>");
    }
}

// Requires field.spot to be set.
void HtmlWriter::appendSpot(QString& out, const Field& field) {
    const quint32 argb = field.spot->argb.value_or(0xFF455A64u);
    // The mask drops the alpha byte, and the padding to six digits keeps leading zeros: 0xFF00AB0C
    // becomes #00AB0C.
    const QString colour = QStringLiteral("#%1").arg(argb & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
    out += QLatin1String("<span class=\"dot\" style=\"background-color:") + colour + QLatin1String(";\"></span>");
    appendEscaped(out, field.text, false);
}

// Chooses between filling the cell's width and limiting the height, so that a tall picture does
// not outgrow its size setting. Without a usable ratio the height cannot be foreseen, and both
// dimensions are only capped.
QString HtmlWriter::pictureStyle(const Field& field, double widthPx) {
    const double maxHeight = pictureMaxHeight(field.pictureSize);
    if (field.aspectRatio && *field.aspectRatio > 0) {
        // The 8pt are the cell's left and right padding. Example: 200 px leave 150 - 8 = 142pt; a
        // ratio of 2 gives a height of 71pt, a ratio of 0.5 gives 284pt.
        const double height = (widthPx * kPtPerPx - 8) / *field.aspectRatio;
        // Only the height is fixed here; the width follows from the picture's own proportions.
        if (height > maxHeight) return QLatin1String("height:") + real1(maxHeight) + QLatin1String("pt;");
        return QStringLiteral("width:100%;");
    }
    return QLatin1String("max-width:100%;max-height:") + real1(maxHeight) + QLatin1String("pt;");
}

void HtmlWriter::renderLevelMaps(const QList<Node>& records, const RelationNode& level, int depth, QString& out,
                                 double insetPt, std::optional<double> indentPt) const {
    // Each plan once, in the order met walking the records depth first; plans printed in a
    // picture cell are left out.
    QHash<QString, QList<std::shared_ptr<PlanEntry>>> buckets;
    // Plans are told apart by their address, so records must share one entry for a plan to be
    // printed once.
    QSet<const PlanEntry*> seen;
    // A std::function because the lambda calls itself. A record's own plans come first, then those
    // of its inline records, then those of its nested levels.
    std::function<void(const QList<Node>&)> walk = [&](const QList<Node>& nodes) {
        for (const Node& record : nodes) {
            for (const auto& plan : record.plans) {
                if (!plan || plan->shownInCell || seen.contains(plan.get())) continue;
                seen.insert(plan.get());
                buckets[plan->mapKey].append(plan);
            }
            for (const Field& field : record.fields) walk(field.children);
            for (const ChildGroup& group : record.childGroups) walk(group.nodes);
        }
    };
    walk(records);
    if (buckets.isEmpty()) return;
    const QString margin = real1(indentPt.value_or(depth >= 1 ? 24 : 0));
    // The level's options set the order of the blocks, not the hash, whose order is not stable.
    // Plans whose map key matches none of the options are not printed.
    for (const MapOptionPtr& option : level.mapOptions()) {
        auto bucket = buckets.constFind(option->key());
        const QList<SortableColumn> columns = level.mapTableColumns(*option);
        if (bucket == buckets.constEnd() || columns.isEmpty()) continue;
        QList<Node> planRecords;
        for (const auto& plan : *bucket) {
            Node record;
            record.title = plan->title;
            record.fields = plan->fields;
            // Works on a copy of the plan's fields, so the size chosen for this level does not
            // change the shared entry, which another level may print at a different size. Only the
            // field showing this very plan is resized.
            for (Field& field : record.fields) {
                if (field.mapPlan == plan) field.pictureSize = level.planSizeOf(*option);
            }
            planRecords.append(std::move(record));
        }
        out += QLatin1String("<div class=\"maps\" style=\"margin-left:") + margin +
               QLatin1String("pt;\"><div class=\"rtitle\" style=\"font-size:10pt;\">") + esc(option->sheetLabel) +
               QLatin1String("</div>");
        renderTable(planRecords, columns, depth, out, insetPt);
        out += QLatin1String("</div>");
    }
}

QString reportBody(const QString& sheetLabel, const QList<Node>& rootRecords, const RelationNode& root,
                   const HtmlWriter& writer, const QString& emptyText) {
    QString out;
    // A rough guess that saves repeated growth of the buffer; a longer report still grows it as
    // needed.
    out.reserve(4096 + rootRecords.size() * 512);
    out += QLatin1String("<h1>") + esc(sheetLabel) + QLatin1String("</h1>");
    // An empty report prints the note alone, without a table header.
    if (rootRecords.isEmpty()) {
        out += QLatin1String("<p class=\"note\">") + esc(emptyText) + QLatin1String("</p>");
    } else {
        writer.renderLevel(rootRecords, root, 0, out);
    }
    return out;
}

}  // namespace gridlark::report
