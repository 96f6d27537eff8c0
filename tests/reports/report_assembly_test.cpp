// The printed records of a report from rows served by an in-memory source, and the whole
// document of a report over the spreadsheet fixture of the store's tests.
#include "store/report/report_assembly.h"

#include "store/report/report_html.h"
#include "support/test_support.h"

#include <QHash>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

namespace gridlark::report {
namespace report_assembly_test {

struct Col {
    QString code;
    QString type = QStringLiteral("STRING");
    QString reference{};
};

struct Table {
    QString code;
    QList<Col> columns;       // after the key column "ID"
    QList<QStringList> rows;  // key first
};

PersistentColumnDescriptor columnOf(const Col& c, bool key = false) {
    return PersistentColumnDescriptor(c.code, c.type, std::make_shared<TypeSpecificDescriptor>(), c.code.toLower(),
                                      c.reference, key, false, false, key);
}

MetaDatas schemaOf(const QList<Table>& tables) {
    MetaDatas meta;
    for (const Table& table : tables) {
        PersistentColumnMap columns;
        columns[QStringLiteral("ID")] = columnOf(Col{QStringLiteral("ID")}, true);
        for (const Col& c : table.columns) columns[c.code] = columnOf(c);
        meta.descriptors[table.code] = SheetDescriptor(table.code.toLower(), columns, {}, {}, QStringLiteral("A"), 1,
                                                       QStringLiteral("Z"), 1000, QStringLiteral("ID"), {});
    }
    return meta;
}

// Serves every row of a sheet; the labels of rows and references are their keys in capitals.
class MemorySource : public ReportRowSource {
public:
    explicit MemorySource(const QList<Table>& tables) {
        for (const Table& table : tables) {
            ListDatas list;
            list.primaryKeyColumn = QStringLiteral("ID");
            list.columns[QStringLiteral("ID")] = columnOf(Col{QStringLiteral("ID")}, true);
            for (const Col& c : table.columns) list.columns[c.code] = columnOf(c);
            for (const QStringList& row : table.rows) {
                FilteredLine line;
                line.id = row[0];
                line.values[QStringLiteral("ID")] = UIValue(row[0]);
                for (int i = 0; i < table.columns.size(); ++i) {
                    const QString raw = row.value(i + 1);
                    line.values[table.columns[i].code] = UIValue(raw);
                    if (table.columns[i].type == QStringLiteral("REFERENCE") && !raw.isEmpty()) {
                        line.referenceLabels[table.columns[i].code] = raw.toUpper();
                    }
                }
                list.lines.append(line);
            }
            lists.insert(table.code, list);
        }
    }
    Task<ListDatas> loadRows(QString sheet, QString filter, std::optional<QString> sort, bool ascending) override {
        asked << sheet + QLatin1Char('|') + filter + QLatin1Char('|') + sort.value_or(QString());
        if (failing.contains(sheet)) throw std::runtime_error("unreadable");
        ListDatas list = lists.value(sheet);
        if (sort) {
            std::stable_sort(list.lines.begin(), list.lines.end(), [&](const FilteredLine& a, const FilteredLine& b) {
                const QString x = a.values.at(*sort).rawValue(), y = b.values.at(*sort).rawValue();
                return ascending ? x < y : y < x;
            });
        }
        co_return list;
    }
    Task<QString> rowLabel(QString, QString key) override { co_return key.toUpper(); }
    Task<std::optional<double>> pictureRatio(QString media) override {
        ++ratioLookUps;
        co_return media == QStringLiteral("_media_1") ? std::optional<double>(0.5) : std::nullopt;
    }

    QHash<QString, ListDatas> lists;
    QStringList asked;
    QSet<QString> failing;
    int ratioLookUps = 0;
};

// One line per record: indentation by nesting, the title, then code=text of each field;
// inline rows follow their field with ">".
QStringList outline(const QList<Node>& records, int depth = 0) {
    QStringList lines;
    for (const Node& record : records) {
        QStringList cells;
        for (const Field& field : record.fields) {
            QString cell = field.code + QLatin1Char('=') + field.text;
            if (field.media) cell += QStringLiteral("[%1 %2]").arg(*field.media).arg(field.aspectRatio.value_or(-1));
            cells << cell;
        }
        QString line = QString(depth * 2, QLatin1Char(' ')) + record.title + QStringLiteral(" {") +
                       cells.join(QLatin1Char(' ')) + QLatin1Char('}');
        if (!record.groupKey.isEmpty()) line += QStringLiteral(" #") + record.groupLabel;
        lines << line;
        for (const Field& field : record.fields) {
            for (const QString& inner : outline(field.children, depth + 1))
                lines << QString(depth * 2 + 2, ' ') + ">" + inner.trimmed();
        }
        for (const ChildGroup& group : record.childGroups) lines << outline(group.nodes, depth + 1);
    }
    return lines;
}

RelationNode* levelAt(RelationNode& root, const QString& pathKey) {
    RelationNode* found = nullptr;
    root.visit([&](RelationNode& node) {
        if (!found && node.pathKey() == pathKey) found = &node;
    });
    EXPECT_TRUE(found) << pathKey.toStdString();
    return found;
}

QList<Node> assemble(MemorySource& source, std::shared_ptr<RelationNode> root) {
    auto shared = std::shared_ptr<MemorySource>(&source, [](MemorySource*) {});
    ReportAssembler assembler(shared, QStringLiteral("(already listed above)"));
    return waitTask(assembler.buildRootRecords(root));
}

const QList<Table> kJunctionTables = {
    {"A", {}, {{"a1"}, {"a2"}, {"a3"}}},
    {"J",
     {{"TOA", "REFERENCE", "A"}, {"TOF", "REFERENCE", "F"}},
     {{"j1", "a1", "f2"}, {"j2", "A1", "f1"}, {"j3", "a1", "F2"}, {"j4", "a1", ""}, {"j5", "a2", "f1"}}},
    {"F", {{"NAME"}}, {{"f1", "first"}, {"f2", "second"}, {"f3", "third"}}},
};

TEST(ReportAssembly, JunctionRowsListTheFarRowsOnceInTheirOrder) {
    const MetaDatas meta = schemaOf(kJunctionTables);
    std::shared_ptr<RelationNode> root = freshRelationTree(meta, "A", buildIncomingRelations(meta));
    levelAt(*root, "J.TOA>F.TOF")->selected = true;
    MemorySource source(kJunctionTables);
    EXPECT_EQ(outline(assemble(source, root)), QStringList({
                                                   "a: A1 {}",
                                                   "  f: F1 {NAME=first}",
                                                   "  f: F2 {NAME=second}",
                                                   "a: A2 {}",
                                                   "  f: F1 {NAME=first}",
                                                   "a: A3 {}",
                                               }));
    // One load per level, whatever the number of rows.
    EXPECT_EQ(source.asked, QStringList({"A||", "J||", "F||"}));

    // A far level that cannot be read is left out under every row; the report still comes.
    MemorySource failing(kJunctionTables);
    failing.failing = {"F"};
    EXPECT_EQ(outline(assemble(failing, root)), QStringList({"a: A1 {}", "a: A2 {}", "a: A3 {}"}));
}

const QList<Table> kFamily = {
    {"P",
     {{"NAME"}, {"PHOTO", "PICTURE"}, {"DOC", "DOCUMENT"}, {"KIND"}},
     {{"p1", "Ann", "_media_1", "_media_9", "b"}, {"p2", "Bob", "", "", ""}, {"p3", "Cy", "_media_1", "", "a"}}},
    {"N",
     {{"OWNER", "REFERENCE", "P"}, {"TEXT"}},
     {{"n1", "p1", "note one"}, {"n2", "p1", "note two"}, {"n3", "p3", "three"}}},
    {"T", {{"OWNER", "REFERENCE", "P"}, {"TITLE"}}, {{"t1", "p1", "task"}, {"t2", "p2", "other"}}},
    {"S", {{"FRIEND", "REFERENCE", "P"}}, {{"p9"}}},
};

TEST(ReportAssembly, InlineRowsGroupsPicturesAndHiddenColumns) {
    const MetaDatas meta = schemaOf(kFamily);
    std::shared_ptr<RelationNode> root = freshRelationTree(meta, "P", buildIncomingRelations(meta));
    root->group = "KIND";
    root->hiddenColumns = {"KIND"};
    RelationNode* notes = levelAt(*root, "N.OWNER");
    notes->selected = true;
    notes->isInline = true;
    notes->inlineInto = "NAME";
    RelationNode* tasks = levelAt(*root, "T.OWNER");
    tasks->selected = true;
    tasks->isInline = true;  // no target: a column of its own
    MemorySource source(kFamily);
    EXPECT_EQ(outline(assemble(source, root)), QStringList({
                                                   "p: P3 {NAME=Cy PHOTO=[_media_1 0.5] DOC=} #a",
                                                   "  >n: N3 {OWNER=P3 TEXT=three}",
                                                   "p: P1 {NAME=Ann PHOTO=[_media_1 0.5] DOC=X #inline:T:OWNER=} #b",
                                                   "  >n: N1 {OWNER=P1 TEXT=note one}",
                                                   "  >n: N2 {OWNER=P1 TEXT=note two}",
                                                   "  >t: T1 {OWNER=P1 TITLE=task}",
                                                   "p: P2 {NAME=Bob PHOTO= DOC= #inline:T:OWNER=}",
                                                   "  >t: T2 {OWNER=P2 TITLE=other}",
                                               }));
    EXPECT_EQ(source.ratioLookUps, 1);  // one look-up per picture and generation

    // The document of the same records: rows of a group nested under its header row, inline
    // rows below the name, the inline level's own column.
    const ReportDocument document =
        waitTask(buildReportDocument(std::make_shared<MemorySource>(kFamily), root, "People",
                                     ReportTexts{"No data.", "(already listed above)", "(empty)"}));
    EXPECT_TRUE(document.html.contains("<tr class=\"group\"><td>(empty)</td></tr>"));
    EXPECT_TRUE(document.html.contains("<td>Ann<div class=\"inline\"><div>P1</div><div>note one</div></div>"));
    EXPECT_TRUE(document.html.contains("<th style=\"width:20.00%;\">t</th>")) << document.html.toStdString();
    EXPECT_TRUE(document.overlays.empty());
}

TEST(ReportAssembly, RowsOnThePathPrintAsMarkers) {
    // A sheet that references itself: its level below the root is on the path and has no
    // sub-levels, and a row reached again below itself prints its title and the marker text.
    const QList<Table> tables = {
        {"A", {{"BOSS", "REFERENCE", "A"}}, {{"a1", ""}, {"a2", "a1"}, {"a3", "a2"}}},
    };
    const MetaDatas meta = schemaOf(tables);
    std::shared_ptr<RelationNode> root = freshRelationTree(meta, "A", buildIncomingRelations(meta));
    levelAt(*root, "A.BOSS")->selected = true;
    root->condition = "ID = 'a1'";  // the source serves every row: the filter reaches the store
    MemorySource source(tables);
    source.lists["A"].lines[0].values["BOSS"] = UIValue("a2");  // a1 and a2 are each other's boss
    QList<Node> records = assemble(source, root);
    EXPECT_EQ(outline(records).mid(0, 3), QStringList({"a: A1 {BOSS=a2}", "  a: A2 {BOSS=A1}", "a: A2 {BOSS=A1}"}));
    EXPECT_EQ(source.asked.first(), "A|ID = 'a1'|");

    // a2 is its own boss: below itself it is a marker.
    source.lists["A"].lines[1].values["BOSS"] = UIValue("a2");
    records = assemble(source, root);
    const QStringList lines = outline(records);
    EXPECT_TRUE(lines.contains("  a: A2 {=(already listed above)}")) << lines.join('\n').toStdString();
}

}  // namespace
}  // namespace gridlark::report
