/*
 * Pins down, string for string, the HTML that report records turn into, from the escaping of one
 * text up to a whole page read back by an XML parser. The tests build a level with its columns and
 * a list of records in memory, hand both to an HtmlWriter made with a page width and the text for
 * an empty group, and compare what it writes into a QString. No store or row source takes part, so
 * the parent pointers, relations and group keys of the trees are set by hand. Expected markup is
 * spelled out in full, so a changed class, style or number format in the writer shows up here.
 */
#include "store/report/report_html.h"

#include "support/test_support.h"

#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace gridlark::report {
namespace report_html_test {

// Both functions escape markup characters alike and differ only at line ends: esc keeps them,
// while escMultiline writes a break for a line feed, taking one carriage return directly before it
// along. A carriage return with no line feed after it passes through both, so
// "one\r\ntwo\nthree\rfour" gets two breaks, not three.
TEST(ReportHtmlText, Escaping) {
    struct Case {
        QString text;
        QString escaped;
        QString multiline;
    };
    const QList<Case> cases = {
        {"a < b & c's \"x\"/y >", "a &lt; b &amp; c&#39;s &quot;x&quot;&#47;y &gt;",
         "a &lt; b &amp; c&#39;s &quot;x&quot;&#47;y &gt;"},
        {"one\r\ntwo\nthree\rfour", "one\r\ntwo\nthree\rfour", "one<br/>two<br/>three\rfour"},
        // A carriage return before a line end stays; one split from its line feed only by
        // dropped characters joins it; blank lines and a trailing return keep their places.
        {"a\r\r\nb\n\nc\r", "a\r\r\nb\n\nc\r", "a\r<br/>b<br/><br/>c\r"},
        {QString("x\r") + QChar(0x01) + QChar(0xDC00) + "\ny", "x\r\ny", "x<br/>y"},
        // Characters that XML forbids are dropped; tabs, accents and characters beyond the
        // basic plane stay.
        {QString::fromUtf8("é\x01\tz\x1F") + QChar(0xFFFE) + QString::fromUtf8("😀") + QChar(0xD800) + "!",
         QString::fromUtf8("é\tz😀!"), QString::fromUtf8("é\tz😀!")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(esc(c.text), c.escaped);
        EXPECT_EQ(escMultiline(c.text), c.multiline);
    }
}

// Parent and relation stay unset, which suits a root. A test that hangs the result under another
// level has to fill in both itself.
RelationNode level(const QString& sheet, const QString& label, QList<SortableColumn> columns) {
    RelationNode node;
    node.sheet = sheet;
    node.label = label;
    node.columns = std::move(columns);
    node.selected = true;
    return node;
}

// The code also fills the second member, so a test names a column once.
Field textField(const QString& code, const QString& text) { return Field{code, code, text}; }

// The text stays empty and the picture flag is set apart from the media key. A ratio of nullopt
// stands for a picture whose proportions are unknown.
Field pictureField(const QString& code, const QString& media, std::optional<double> ratio,
                   PictureSize size = PictureSize::medium) {
    Field field{code, code, QString(), media};
    field.picture = true;
    field.aspectRatio = ratio;
    field.pictureSize = size;
    return field;
}

// The ratio is width over height: 0.5 gives about 494 pt at full width, hence a usable width near
// 247 pt. That is under the medium limit of 500 pt, so the width rules; the small limit of 75 pt
// is exceeded, so the height is fixed instead. At 0.3 the picture would be about 823 pt high and
// is held at 500. A ratio of zero is handled like a missing one, with limits in both directions
// and no division.
TEST(ReportHtmlPictures, StyleFollowsRatioSizeAndScale) {
    // A 400 px table on an A4 page is scaled by (595.28 - 85.04) / 300.
    const double scale = (595.28 - 85.04) / 300;
    struct Case {
        std::optional<double> ratio;
        PictureSize size;
        QString style;
    };
    const QList<Case> cases = {
        {0.5, PictureSize::medium, "width:100%;"},  // about 494 pt high at full width
        {0.5, PictureSize::small, "height:75.0pt;"},
        {0.3, PictureSize::large, "height:500.0pt;"},
        {std::nullopt, PictureSize::medium, "max-width:100%;max-height:500.0pt;"},
        {0.0, PictureSize::small, "max-width:100%;max-height:75.0pt;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HtmlWriter::pictureStyle(pictureField("P", "_media_1", c.ratio, c.size), 200 * scale), c.style);
    }
}

// Widths are shares of the column sum: 100 of 400 is 25%, 300 of 400 is 75%. The titles r0 to r3
// appear nowhere in the output, since the cells alone represent a record here.
TEST(ReportHtmlTable, HeaderWidthsRowClassesAndCells) {
    RelationNode root = level("S", "Things",
                              {SortableColumn("NAME", "Name", QStringLiteral("STRING"), 100),
                               SortableColumn("PRICE", "Price", QStringLiteral("NUMBER"), 300)});
    QList<Node> records(4);
    for (int i = 0; i < 4; ++i) {
        records[i].title = QStringLiteral("r%1").arg(i);
        records[i].fields = {textField("NAME", QStringLiteral("n%1").arg(i)), textField("PRICE", "")};
    }
    // A picture in a NUMBER column gets the picture cell class, not "num", and its row gains "pic"
    // next to "odd".
    records[1].fields[1] = pictureField("PRICE", "_media_7", std::nullopt);
    // The other PRICE cells are empty and carry no class; "num" comes only with a text.
    records[3].fields[1].text = "12.50";
    const HtmlWriter writer(595.28, "(empty)");
    QString out;
    writer.renderLevel(records, root, 0, out);
    EXPECT_EQ(out,
              "<div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level\"><thead><tr>"
              "<th style=\"width:25.00%;\">Name</th><th style=\"width:75.00%;\">Price</th></tr></thead><tbody>"
              "<tr><td>n0</td><td></td></tr>"
              "<tr class=\"odd pic\"><td>n1</td><td class=\"imgcell\"><img class=\"pic\" "
              "style=\"max-width:100%;max-height:500.0pt;\" src=\"media:_media_7\"/></td></tr>"
              "<tr><td>n2</td><td></td></tr>"
              "<tr class=\"odd\"><td>n3</td><td class=\"num\">12.50</td></tr></tbody></table></div>");
}

TEST(ReportHtmlTable, NestedLevelsMarkersSpotsAndInlineRows) {
    RelationNode root = level("A", "Clients", {SortableColumn("NAME", "Name")});
    auto child = std::make_unique<RelationNode>(level("B", "Orders", {SortableColumn("REF", "Ref")}));
    // The child points at the local root, so root must not be moved or copied from here on.
    child->parent = &root;
    child->relation = Relation{"B", "CLIENT", "Client"};
    // Taken before the move below: moving the unique_ptr hands over ownership but leaves the node
    // where it is, so the pointer stays valid for the child group.
    RelationNode* orders = child.get();
    root.children.push_back(std::move(child));

    Node inlineRow;
    inlineRow.title = "Note";
    Field hall = textField("P", "Hall");
    // The colour is written without its leading FF byte, as #2E7D32.
    hall.spot = Spot{0xFF2E7D32u};
    // The blank field E leaves no div behind, so the expected inline row has two parts for three
    // fields.
    inlineRow.fields = {textField("T", "first\nline"), textField("E", " "), hall};
    Node order;
    order.title = "Orders: o1";
    Field ref = textField("REF", "Room <1>");
    // A spot without a colour of its own still prints a dot, in the default #455A64.
    ref.spot = Spot{};
    order.fields = {ref};
    // Copied so that the two rows differ in the colour of the dot alone.
    Node located = order;
    located.fields[0].spot = Spot{0xFF00A1B2u};
    Node client;
    client.title = "Clients: Ann";
    Field name = textField("NAME", "Ann");
    name.children = {inlineRow, markerRecord("Clients: Ann", "(already listed above)")};
    client.fields = {name};
    // The marker is the third row of its level. It spans the columns with one note cell and, at an
    // even index, has no "odd" class.
    client.childGroups = {ChildGroup{orders, {order, located, markerRecord("Orders: o2", "(already listed above)")}}};

    const HtmlWriter writer(595.28, "(empty)");
    QString out;
    writer.renderLevel({client}, root, 0, out);
    EXPECT_EQ(
        out,
        "<div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level nests\"><thead><tr>"
        "<th style=\"width:100.00%;\">Name</th></tr></thead><tbody>"
        "<tr><td>Ann<div class=\"inline\"><div>first<br/>line</div><div><span class=\"plan\"><span class=\"dot\" "
        "style=\"background-color:#2E7D32;\"></span>Hall</span></div></div>"
        "<div class=\"inline\"><span class=\"note\">Clients: Ann (already listed above)</span></div></td></tr>"
        "<tr><td class=\"nested\" colspan=\"1\">"
        "<div class=\"record\" style=\"margin-left:24pt;\"><div class=\"rtitle\" style=\"font-size:10pt;\">Orders</div>"
        "<table class=\"level\"><thead><tr><th style=\"width:100.00%;\">Ref</th></tr></thead><tbody>"
        "<tr><td class=\"plan\"><span class=\"dot\" style=\"background-color:#455A64;\"></span>Room "
        "&lt;1&gt;</td></tr>"
        "<tr class=\"odd\"><td class=\"plan\"><span class=\"dot\" "
        "style=\"background-color:#00A1B2;\"></span>Room &lt;1&gt;</td></tr>"
        "<tr><td colspan=\"1\"><span class=\"note\">Orders: o2 (already listed above)</span></td></tr>"
        "</tbody></table></div></td></tr></tbody></table></div>");
}

// Records with the same key stand next to each other and share one table. Row striping starts
// again in each group: n2 is the third record but the first of its group. The column title "Kind"
// is printed in the first table only.
TEST(ReportHtmlTable, GroupedLevelWritesHeaderRowsWithTheirMembers) {
    RelationNode root = level("S", "Things", {SortableColumn("NAME", "Name")});
    root.group = "KIND";
    root.groupColumns = {SortableColumn("KIND", "Kind")};
    QList<Node> records(3);
    for (int i = 0; i < 3; ++i) records[i].fields = {textField("NAME", QStringLiteral("n%1").arg(i))};
    // The third record keeps an empty key and so falls under the writer's "(empty)" text.
    records[0].groupKey = "k";
    records[0].groupLabel = "Kitchen";
    records[1].groupKey = "k";
    records[1].groupLabel = "Kitchen";
    const HtmlWriter writer(595.28, "(empty)");
    QString out;
    writer.renderLevel(records, root, 0, out);
    // Only %1 is a place marker for arg(); the percent sign of the width is followed by a
    // semicolon and stays as it is.
    const QString members =
        "<div><table class=\"level\"><thead><tr><th "
        "style=\"width:100.00%;\">Name</th></tr></thead><tbody>%1</tbody></table></div>";
    // A table per group, its title in the head that continuation pages repeat; the first starts
    // with the header row.
    EXPECT_EQ(out,
              "<div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level nests\"><thead><tr>"
              "<th style=\"width:100.00%;\">Kind</th></tr>"
              "<tr class=\"group\"><td>Kitchen</td></tr></thead><tbody><tr><td class=\"nested\" colspan=\"1\">" +
                  members.arg("<tr><td>n0</td></tr><tr class=\"odd\"><td>n1</td></tr>") +
                  "</td></tr></tbody></table>"
                  "<table class=\"level nests\" style=\"margin-top:0pt;\"><thead>"
                  "<tr class=\"group\"><td>(empty)</td></tr></thead><tbody><tr><td class=\"nested\" colspan=\"1\">" +
                  members.arg("<tr><td>n2</td></tr>") + "</td></tr></tbody></table></div>");
}

TEST(ReportHtmlWidths, VisibleColumnsAndPageWidth) {
    RelationNode root = level("A", "A",
                              {SortableColumn("N", "N", std::nullopt, 150),
                               SortableColumn("P", "P", QStringLiteral("PICTURE"), 50), SortableColumn("H", "H")});
    root.hiddenColumns = {"H"};
    // The large size raises the column from its own 50 to 400.
    root.pictureSizes["P"] = PictureSize::large;
    auto inlined =
        std::make_unique<RelationNode>(level("B", "Bs", {SortableColumn("Q", "Q", QStringLiteral("PICTURE"))}));
    inlined->parent = &root;
    inlined->relation = Relation{"B", "TOA", "toA"};
    inlined->isInline = true;
    auto targeted = std::make_unique<RelationNode>(level("C", "Cs", {SortableColumn("X", "X")}));
    targeted->parent = &root;
    targeted->relation = Relation{"C", "TOA", "toA"};
    targeted->isInline = true;
    targeted->inlineInto = "N";
    // Kept because the target is changed further down, after root has taken ownership.
    RelationNode* c = targeted.get();
    root.children.push_back(std::move(inlined));
    root.children.push_back(std::move(targeted));

    QStringList shown;
    for (const SortableColumn& column : visibleColumns(root))
        shown << column.code + ":" + QString::number(column.width);
    EXPECT_EQ(shown, QStringList({"N:150", "P:400", "#inline:B:TOA:200"}));
    EXPECT_EQ(inlineTarget(*c), std::optional<QString>("N"));
    c->inlineInto = "H";  // a hidden column of the parent receives nothing
    EXPECT_EQ(inlineTarget(*c), std::nullopt);
    // With its target hidden, C takes a column of its own, which adds the last 100: 850 px times
    // 0.75 is 637.5 pt.
    EXPECT_DOUBLE_EQ(requiredWidthPt(root, 0), (150 + 400 + 200 + 100) * 0.75);
    // The 85.04 pt are the left and right page margins of 1.5 cm each.
    EXPECT_DOUBLE_EQ(reportPageWidthPt(root), 637.5 + 85.04);

    RelationNode narrow = level("A", "A", {SortableColumn("N", "N")});
    EXPECT_DOUBLE_EQ(reportPageWidthPt(narrow), 595.28);
    RelationNode wide = level("A", "A", {SortableColumn("N", "N", std::nullopt, 30000)});
    // 30000 px would need 22500 pt plus margins, so the page stops at its upper limit, as the
    // narrow level above stops at the lower one.
    EXPECT_DOUBLE_EQ(reportPageWidthPt(wide), 14400);
    wide.group = "N";
    // The required width itself is not capped; depth, the third argument and grouping add 80 pt to
    // the 22500.
    EXPECT_DOUBLE_EQ(requiredWidthPt(wide, 2, 5), 30000 * 0.75 + 66 + 14);
}

TEST(ReportHtmlDocument, IsWellFormedXmlWithThePageSize) {
    RelationNode root = level("S", "Things", {SortableColumn("NAME", "Name")});
    Node record;
    // The control character would make the XML invalid if it were not dropped, and the line end
    // becomes a break that splits the text into two runs.
    record.fields = {textField("NAME", QString::fromUtf8("Zoë & <co>\x02\r\nnext"))};
    const HtmlWriter writer(700.5, "(empty)");
    const QString html = HtmlWriter::htmlDocument(reportBody("Things/1", {record}, root, writer, "none"), 700.5);
    EXPECT_TRUE(
        html.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                        "<html><head><meta charset=\"UTF-8\"/><style>\n"
                        "@page { size: 700.50pt 841.89pt; margin: 1.5cm; }\n"
                        "body { font-family: Helvetica, sans-serif; font-size: 9pt; color: #000000; }\n"));
    EXPECT_TRUE(html.contains("\n.maps { margin-top: 6pt; }\n</style></head><body>\n<h1>Things&#47;1</h1>"));
    EXPECT_TRUE(html.endsWith("</table></div>\n</body></html>"));
    QXmlStreamReader xml(html);
    QStringList texts;
    // A parse error also ends this loop, so hasError() is checked after it.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isCharacters() && !xml.isWhitespace()) texts << xml.text().toString();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // The first run comes back unescaped and without "next", which follows the break.
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Zoë & <co>"))) << texts.join('|').toStdString();

    // Without records the heading is followed by the note alone, with no table or column heads.
    const QString empty = reportBody("Things", {}, root, writer, "This sheet has no data.");
    EXPECT_EQ(empty, "<h1>Things</h1><p class=\"note\">This sheet has no data.</p>");
}

}  // namespace
}  // namespace gridlark::report
