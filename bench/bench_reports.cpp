// The levels of a report over a 50-sheet schema: sheets reference their parent sheet in a
// hierarchy, some also a second earlier sheet, one closes a cycle back to the top, and a few are
// junctions between two others. Then the records and the document of a report over 10,000 rows
// of customers, each with its orders and each order with its lines.
#include "platform/wait.h"
#include "model/list_datas.h"
#include "model/sheet.h"
#include "store/report/relation_tree.h"
#include "store/report/report_assembly.h"
#include "store/report/report_html.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// Several conditions in reportSchema() depend on this count. The BACK column is added only if the
// last sheet is not a junction: 49 ends in 9, so it gets one, but with 48 sheets the last would be
// SHEET_47, a junction, and BACK would vanish.
constexpr int kSheets = 50;
// Data columns of each sheet that is not a junction. With five types taken in turn, 20 columns
// give four of each type.
constexpr int kColumns = 20;

MetaDatas reportSchema() {
    MetaDatas meta;
    const QStringList types = {QString(ColumnType::String), QString(ColumnType::Number), QString(ColumnType::Date),
                               QString(ColumnType::Paragraph), QString(ColumnType::Picture)};
    // One descriptor object is shared by every column of the schema, so a change made through one
    // column would show in all of them.
    auto plain = std::make_shared<TypeSpecificDescriptor>();
    for (int s = 0; s < kSheets; ++s) {
        const QString code = QStringLiteral("SHEET_%1").arg(s);
        PersistentColumnMap columns;
        columns[QStringLiteral("ID")] =
            PersistentColumnDescriptor(QStringLiteral("ID"), QString(ColumnType::String), plain, QStringLiteral("Clé"),
                                       {}, true, false, false, true);
        // True for sheets 7, 17, 27, 37 and 47. They get their key, the two references and the
        // virtual TOTAL, but none of the COL_ columns.
        const bool junction = s > 2 && s % 10 == 7;
        auto addRef = [&](const QString& column, int target) {
            columns[column] = PersistentColumnDescriptor(
                column, QString(ColumnType::Reference), plain, QStringLiteral("Référence à la feuille %1").arg(target),
                QStringLiteral("SHEET_%1").arg(target), false, false, false, false);
        };
        // A binary tree by number: sheets 1 and 2 point to 0, sheets 3 and 4 to 1, sheet 49 to 24.
        // The top sheet has no parent here. With the LAST column added after the loop, 49, 24, 11,
        // 5, 2 and 0 form a closed ring.
        if (s > 0) addRef(QStringLiteral("PARENT"), (s - 1) / 2);
        if (junction) {
            // Sheet 7 has PARENT 3 and FAR 4, so it joins two different sheets; sheet 17 joins 8
            // and 14.
            addRef(QStringLiteral("FAR"), s - 3);
        } else {
            // Sheet 9 has PARENT 4 and ALSO 3. Sheet 6 is a special case: both columns give 2, so
            // the same sheet is referenced twice through different columns. Sheet 27 is a multiple
            // of 3 too, but it is a junction and does not come here.
            if (s > 3 && s % 3 == 0) addRef(QStringLiteral("ALSO"), s / 3);
            // The last sheet also points to its neighbour, SHEET_48, which is not its parent.
            if (s == kSheets - 1) addRef(QStringLiteral("BACK"), kSheets - 2);
            for (int c = 0; c < kColumns; ++c) {
                const QString column = QStringLiteral("COL_%1").arg(c);
                columns[column] = PersistentColumnDescriptor(column, types[c % types.size()], plain,
                                                             QStringLiteral("Libellé élevé n°%1").arg(c), {}, false,
                                                             false, false, false);
            }
        }
        VirtualColumnMap virtuals;
        virtuals[QStringLiteral("TOTAL")] =
            VirtualColumnDescriptor(QStringLiteral("TOTAL"), QString(ColumnType::Number), QStringLiteral("Total"),
                                    plain, {}, QStringLiteral("1 + 1"));
        meta.descriptors[code] =
            SheetDescriptor(QStringLiteral("Feuille n°%1 — été").arg(s), columns, virtuals, {}, QStringLiteral("A"), 1,
                            QStringLiteral("Z"), 1000, QStringLiteral("ID"), {});
    }
    // The top sheet references the last one, so every chain down the hierarchy is a cycle.
    meta.descriptors[QStringLiteral("SHEET_0")].columns[QStringLiteral("LAST")] = PersistentColumnDescriptor(
        QStringLiteral("LAST"), QString(ColumnType::Reference), plain, QStringLiteral("Dernière"),
        QStringLiteral("SHEET_%1").arg(kSheets - 1), false, false, false, false);
    return meta;
}

// Times the inversion of the references and the building of the tree together; the schema is made
// once, before the loop. The count of the nodes and the release of the tree also fall inside the
// timed part.
void BM_RelationTree50Sheets(benchmark::State& state) {
    const MetaDatas meta = reportSchema();
    int levels = 0;
    for (auto _ : state) {
        const IncomingRelations incoming = buildIncomingRelations(meta);
        auto root = freshRelationTree(meta, QStringLiteral("SHEET_0"), incoming);
        // Reset in each iteration, otherwise the counter would add up the nodes of all iterations
        // instead of giving the size of one tree.
        levels = 0;
        root->visit([&](const RelationNode&) { ++levels; });
        benchmark::DoNotOptimize(root);
    }
    state.counters["levels"] = levels;
}
BENCHMARK(BM_RelationTree50Sheets)->Unit(benchmark::kMillisecond);

// ---- a report over 10,000 rows with two child levels ----

struct Col {
    const char* code;
    QString type;
    // Stays empty for columns that are not references, so their entries in shopSchema() can leave
    // it out.
    const char* reference = "";
};

// A chain of three sheets in which the child holds the reference: LINES points to ORDERS and
// ORDERS to CUSTOMERS. A tree rooted at CUSTOMERS therefore goes down against the direction of the
// references. The ID key is added to each sheet in the loop, not in the table.
MetaDatas shopSchema() {
    const QList<QPair<QString, QList<Col>>> sheets = {
        {"CUSTOMERS",
         {{"NAME", ColumnType::String},
          {"CITY", ColumnType::String},
          {"NOTES", ColumnType::Paragraph},
          {"SINCE", ColumnType::Date}}},
        {"ORDERS",
         {{"CUSTOMER", ColumnType::Reference, "CUSTOMERS"},
          {"LABEL", ColumnType::String},
          {"TOTAL", ColumnType::Number},
          {"PHOTO", ColumnType::Picture}}},
        {"LINES",
         {{"ORDER", ColumnType::Reference, "ORDERS"},
          {"PRODUCT", ColumnType::String},
          {"QUANTITY", ColumnType::Number},
          {"COMMENT", ColumnType::Paragraph}}},
    };
    MetaDatas meta;
    auto plain = std::make_shared<TypeSpecificDescriptor>();
    for (const auto& [code, columns] : sheets) {
        PersistentColumnMap map;
        map[QStringLiteral("ID")] = PersistentColumnDescriptor(QStringLiteral("ID"), QString(ColumnType::String), plain,
                                                               QStringLiteral("Clé"), {}, true, false, false, true);
        for (const Col& c : columns) {
            map[QString::fromLatin1(c.code)] = PersistentColumnDescriptor(
                QString::fromLatin1(c.code), c.type, plain, QString::fromLatin1(c.code).toLower(),
                QString::fromLatin1(c.reference), false, false, false, false);
        }
        meta.descriptors[code] = SheetDescriptor(code.toLower(), map, {}, {}, QStringLiteral("A"), 1,
                                                 QStringLiteral("Z"), 100000, QStringLiteral("ID"), {});
    }
    return meta;
}

// Every row of a sheet, built once; the report reads each level's rows once per generation.
class GeneratedSource : public report::ReportRowSource {
public:
    // The schema is read only during construction: each list takes its own copy of its sheet's
    // columns. The codes filled in below must match those of shopSchema().
    explicit GeneratedSource(const MetaDatas& meta) {
        // Makes `count` lines and lets `cells` fill each one from its row number. The helper does
        // not set the line's id, so every callback must do so.
        auto rows = [&](const QString& sheet, int count, auto cells) {
            ListDatas list;
            list.primaryKeyColumn = QStringLiteral("ID");
            list.columns = meta.descriptors.at(sheet).columns;
            list.lines.reserve(count);
            for (int i = 0; i < count; ++i) {
                FilteredLine line;
                cells(i, line);
                list.lines.append(std::move(line));
            }
            lists.insert(sheet, std::move(list));
        };
        const auto set = [](FilteredLine& line, const char* code, const QString& raw) {
            line.values[QString::fromLatin1(code)] = UIValue(raw);
        };
        // Names and notes hold accents, a line break and the characters &, < and >, which have a
        // meaning in HTML and must be escaped there. The day runs from 01 to 28 and starts again:
        // row 27 gives 28, row 28 gives 01, so every date is valid.
        rows(QStringLiteral("CUSTOMERS"), kCustomers, [&](int i, FilteredLine& line) {
            line.id = QStringLiteral("C%1").arg(i);
            set(line, "ID", line.id);
            set(line, "NAME", QStringLiteral("Société Écluse n°%1 & fils").arg(i));
            set(line, "CITY", i % 2 ? QStringLiteral("Saint-Étienne") : QStringLiteral("Orléans"));
            set(line, "NOTES", QStringLiteral("Client fidèle depuis longtemps.\r\nLivrer avant 9 h <quai 3>."));
            set(line, "SINCE", QStringLiteral("2019-04-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        });
        // Two orders for each customer by integer division: orders 14 and 15 both belong to C7.
        // One order in 50 has a picture, 400 of the 20,000, and they share seven media names.
        rows(QStringLiteral("ORDERS"), kCustomers * 2, [&](int i, FilteredLine& line) {
            line.id = QStringLiteral("O%1").arg(i);
            set(line, "ID", line.id);
            set(line, "CUSTOMER", QStringLiteral("C%1").arg(i / 2));
            // The customer's label travels with the line, beside the raw key kept in its values.
            line.referenceLabels[QStringLiteral("CUSTOMER")] = QStringLiteral("Société Écluse n°%1").arg(i / 2);
            set(line, "LABEL", QStringLiteral("Commande d'été n°%1").arg(i));
            set(line, "TOTAL", QString::number(i * 3.5, 'f', 2));
            set(line, "PHOTO", i % 50 == 0 ? QStringLiteral("_media_%1").arg(i % 7) : QString());
        });
        // Exactly one line for each order, since line i points to order i. Every third line has a
        // comment of two lines; the others have an empty one.
        rows(QStringLiteral("LINES"), kCustomers * 2, [&](int i, FilteredLine& line) {
            line.id = QStringLiteral("L%1").arg(i);
            set(line, "ID", line.id);
            set(line, "ORDER", QStringLiteral("O%1").arg(i));
            line.referenceLabels[QStringLiteral("ORDER")] = QStringLiteral("Commande d'été n°%1").arg(i);
            set(line, "PRODUCT", QStringLiteral("Crème brûlée / pièce %1").arg(i % 97));
            set(line, "QUANTITY", QString::number(1 + i % 9));
            set(line, "COMMENT", i % 3 ? QString() : QStringLiteral("Fragile.\nNe pas empiler."));
        });
    }
    // The unnamed arguments are ignored, so the whole sheet comes back whatever the caller asks
    // for. An unknown sheet gives a default ListDatas, not an error. Nothing is awaited: the
    // figures hold no disk or network time.
    Task<ListDatas> loadRows(QString sheet, QString, std::optional<QString>, bool) override {
        co_return lists.value(sheet);
    }
    // The key serves as its own label, without a lookup.
    Task<QString> rowLabel(QString, QString key) override { co_return key; }
    // A fixed ratio for any picture, so no image is opened.
    Task<std::optional<double>> pictureRatio(QString) override { co_return 1.5; }

    // Sets the scale of the whole data set: orders and lines are each twice this number.
    static constexpr int kCustomers = 10000;
    QHash<QString, ListDatas> lists;
};

// Times the report from the loading of the rows to the finished HTML. The rows and the relation
// tree are prepared before the loop and reused by each iteration.
void BM_ReportOf10000RowsWithTwoChildLevels(benchmark::State& state) {
    const MetaDatas meta = shopSchema();
    auto source = std::make_shared<GeneratedSource>(meta);
    std::shared_ptr<RelationNode> root =
        freshRelationTree(meta, QStringLiteral("CUSTOMERS"), buildIncomingRelations(meta));
    // ORDERS is the only sheet that references CUSTOMERS, and LINES the only one that references
    // ORDERS, so front() finds the right child at both levels. A further reference in shopSchema()
    // could put another sheet first.
    root->children.front()->selected = true;
    root->children.front()->children.front()->selected = true;
    qsizetype bytes = 0;
    for (auto _ : state) {
        const report::ReportDocument document = waitTask(
            report::buildReportDocument(source, root, QStringLiteral("Clients"),
                                        report::ReportTexts{QStringLiteral("Aucune donnée."),
                                                            QStringLiteral("(déjà listé)"), QStringLiteral("(vide)")}),
            std::chrono::seconds(120));
        // QString::size() counts UTF-16 units, hence the counter's name: an é counts as one here
        // but takes two bytes in UTF-8.
        bytes = document.html.size();
        benchmark::DoNotOptimize(bytes);
    }
    // Worked out, not measured: 10,000 customers, 20,000 orders and 20,000 lines make 50,000.
    // Change the factor together with the counts in GeneratedSource.
    state.counters["records"] = GeneratedSource::kCustomers * 5;
    state.counters["html_chars"] = double(bytes);
}
BENCHMARK(BM_ReportOf10000RowsWithTwoChildLevels)->Unit(benchmark::kMillisecond);

// The share of the document's writing in the whole: the same records, assembled once.
void BM_ReportHtmlOf10000RowsWithTwoChildLevels(benchmark::State& state) {
    const MetaDatas meta = shopSchema();
    auto source = std::make_shared<GeneratedSource>(meta);
    std::shared_ptr<RelationNode> root =
        freshRelationTree(meta, QStringLiteral("CUSTOMERS"), buildIncomingRelations(meta));
    root->children.front()->selected = true;
    root->children.front()->children.front()->selected = true;
    // The records are assembled before the loop, so the timed part holds only the writing of the
    // body and of the document around it.
    report::ReportAssembler assembler(source, QStringLiteral("(déjà listé)"));
    const QList<report::Node> records = waitTask(assembler.buildRootRecords(root), std::chrono::seconds(120));
    // The same width goes to the writer and to htmlDocument(), so the tables and the page around
    // them agree.
    const double pageWidth = report::reportPageWidthPt(*root);
    const report::HtmlWriter writer(pageWidth, QStringLiteral("(vide)"));
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QString html = report::HtmlWriter::htmlDocument(
            report::reportBody(QStringLiteral("Clients"), records, *root, writer, QStringLiteral("Aucune donnée.")),
            pageWidth);
        bytes = html.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["html_chars"] = double(bytes);
}
BENCHMARK(BM_ReportHtmlOf10000RowsWithTwoChildLevels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

// Written out instead of BENCHMARK_MAIN() because a QCoreApplication must exist before the
// benchmarks run, and last until they end.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
