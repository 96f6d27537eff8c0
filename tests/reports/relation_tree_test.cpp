/*
 * Checks how the tree of report levels grows from the references between sheets, and how a stored
 * PDF configuration is laid over that tree and captured back from it. Tests describe sheets
 * briefly, schema() turns them into metadata, and the builder takes that metadata together with
 * the incoming relations computed from it. Stored levels find their place in the tree by path key,
 * the empty key being the root. Shapes are compared as text through outline(), column lists
 * through codes().
 */
#include "store/report/relation_tree.h"

#include "l10n/app_localizations.h"
#include "model/sheet.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <QRegularExpression>
#include <functional>

namespace gridlark {
namespace relation_tree_test {

// An aggregate, so a test names only the leading members it needs: Col{"N"} is a text column, and
// Col{"N", "NUMBER", {}, 40} skips the reference to set a width.
struct Col {
    QString code;
    QString type = QStringLiteral("STRING");
    QString reference{};
    std::optional<double> width{};
};

// A sheet whose key column is "ID"; labels are the codes in lower case.
struct Sheet {
    QString code;
    QList<Col> columns{};
    QList<Col> virtuals{};
    // Codes of the virtual columns to list in the descriptor's formVirtualColumns. The tests
    // expect printable virtual columns left out of it to be hidden by default.
    QStringList formVirtuals{};
};

MetaDatas schema(const QList<Sheet>& sheets) {
    MetaDatas meta;
    for (const Sheet& sheet : sheets) {
        PersistentColumnMap columns;
        // Each sheet gets this key column first, so tests leave it out of their lists. A column
        // they coded "ID" would replace it in the map.
        columns[QStringLiteral("ID")] = PersistentColumnDescriptor(QStringLiteral("ID"), QStringLiteral("STRING"),
                                                                   std::make_shared<TypeSpecificDescriptor>(),
                                                                   QStringLiteral("id"), {}, true, false, false, true);
        for (const Col& c : sheet.columns) {
            columns[c.code] = PersistentColumnDescriptor(c.code, c.type, std::make_shared<TypeSpecificDescriptor>(),
                                                         c.code.toLower(), c.reference, false, false, false, false,
                                                         PersistentColumnOptions{.width = c.width});
        }
        VirtualColumnMap virtuals;
        for (const Col& c : sheet.virtuals) {
            virtuals[c.code] =
                VirtualColumnDescriptor(c.code, c.type, c.code.toLower(), std::make_shared<TypeSpecificDescriptor>(),
                                        c.reference, QStringLiteral("1"), c.width);
        }
        SheetDescriptor descriptor(sheet.code.toLower(), columns, virtuals, {}, QStringLiteral("A"), 1,
                                   QStringLiteral("Z"), 1000, QStringLiteral("ID"), {});
        descriptor.formVirtualColumns = sheet.formVirtuals;
        // The order of the sheets matters: the case that lists C before B expects C's level before
        // those of B. A code listed twice would keep only the later descriptor.
        meta.descriptors[sheet.code] = descriptor;
    }
    return meta;
}

// The sheet that holds this column becomes a child of the target's level: the tree runs against
// the direction of the reference.
Col ref(const QString& code, const QString& target) { return Col{code, QStringLiteral("REFERENCE"), target}; }

std::unique_ptr<RelationNode> treeOf(const MetaDatas& meta, const QString& root) {
    return buildRelationTree(meta, root, std::nullopt, buildIncomingRelations(meta));
}

// One line per level in pre-order: depth as indentation, sheet, path key, "*" when on the path.
QStringList outline(const RelationNode& root) {
    QStringList lines;
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<void(const RelationNode&, int)> walk = [&](const RelationNode& node, int depth) {
        // The root's path key is empty, so its line ends in a space, as in "A ".
        lines << QString(depth * 2, QLatin1Char(' ')) + node.sheet + QLatin1Char(' ') + node.pathKey() +
                     (node.onPath ? QStringLiteral(" *") : QString());
        for (const auto& child : node.children) walk(*child, depth + 1);
    };
    walk(root, 0);
    return lines;
}

QStringList codes(const QList<SortableColumn>& columns) {
    QStringList result;
    for (const auto& c : columns) result << c.code;
    return result;
}

struct TreeCase {
    const char* name;
    QList<Sheet> sheets;
    QString root;
    QStringList expected;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class RelationTreeShape : public ::testing::TestWithParam<TreeCase> {};

TEST_P(RelationTreeShape, LevelsAndOrder) {
    const TreeCase& c = GetParam();
    EXPECT_EQ(outline(*treeOf(schema(c.sheets), c.root)), c.expected);
}

// Makes no level by itself, but one such column in a sheet with two references is enough to stop
// the sheet from being hopped as a junction.
const Col text{QStringLiteral("NAME")};

// A path key has one part per level below the root, joined by slashes. A plain part is the
// referring sheet and its column, as in B.TOA. A sheet whose own columns, key aside, are exactly
// two references is a junction: its level shows the sheet on the far side. In J.TOA>F.TOF, J
// points at the parent through TOA and at the shown sheet F through TOF. A sheet already on the
// path appears once more, starred, and gets no children, which is what ends cycles.
INSTANTIATE_TEST_SUITE_P(
    Schemas, RelationTreeShape,
    ::testing::Values(
        TreeCase{"unreferenced", {{"A", {text}}, {"B", {text}}}, "A", {"A "}},
        TreeCase{"self reference", {{"A", {ref("UP", "A")}}}, "A", {"A ", "  A A.UP *"}},
        TreeCase{"mutual",
                 {{"A", {ref("TOB", "B")}}, {"B", {ref("TOA", "A")}}},
                 "A",
                 {"A ", "  B B.TOA", "    A B.TOA/A.TOB *"}},
        TreeCase{"two columns to one sheet, sheet then column order",
                 {{"C", {ref("X", "A")}}, {"A", {text}}, {"B", {ref("R1", "A"), text, ref("R2", "A")}}},
                 "A",
                 {"A ", "  C C.X", "  B B.R1", "  B B.R2"}},
        TreeCase{"junction hopped",
                 {{"A", {text}}, {"F", {text}}, {"J", {ref("TOA", "A"), ref("TOF", "F")}}, {"G", {ref("TOF", "F")}}},
                 "A",
                 {"A ", "  F J.TOA>F.TOF", "    A J.TOA>F.TOF/J.TOF>A.TOA *", "    G J.TOA>F.TOF/G.TOF"}},
        TreeCase{"junction with a text column is a plain level",
                 {{"A", {text}}, {"F", {text}}, {"J", {ref("TOA", "A"), text, ref("TOF", "F")}}},
                 "A",
                 {"A ", "  J J.TOA"}},
        TreeCase{"three references is a plain level",
                 {{"A", {text}}, {"F", {text}}, {"J", {ref("TOA", "A"), ref("TOF", "F"), ref("TOG", "F")}}},
                 "A",
                 {"A ", "  J J.TOA"}},
        TreeCase{
            "a lone reference is a plain level", {{"A", {text}}, {"J", {ref("TOA", "A")}}}, "A", {"A ", "  J J.TOA"}},
        TreeCase{"junction back to the root",
                 {{"A", {text}}, {"J", {ref("P", "A"), ref("Q", "A")}}},
                 "A",
                 {"A ", "  A J.P>A.Q *", "  A J.Q>A.P *"}},
        TreeCase{"a virtual column does not stop the hop",
                 {{"A", {text}}, {"F", {text}}, {"J", {ref("TOA", "A"), ref("TOF", "F")}, {text}}},
                 "A",
                 {"A ", "  F J.TOA>F.TOF", "    A J.TOA>F.TOF/J.TOF>A.TOA *"}},
        TreeCase{"reference without target is ignored",
                 {{"A", {text}}, {"B", {ref("TOA", "A"), Col{"LOOSE", "REFERENCE", ""}}}},
                 "A",
                 {"A ", "  B B.TOA"}}),
    [](const auto& info) {
        QString name = QString::fromLatin1(info.param.name);
        // Test names may hold only letters, digits and underscores, so "self reference" becomes
        // "self_reference". They must also be unique, so two cases may not differ in punctuation
        // alone.
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
        return name.toStdString();
    });

TEST(RelationTree, ColumnsOfferedPrintedAndHidden) {
    const MetaDatas meta = schema({{"A",
                                    {Col{"N", "NUMBER", {}, 40}, Col{"P", "PICTURE"}, Col{"D", "DOCUMENT"},
                                     Col{"M", "ANNOTATION"}, Col{"W", "DATE", {}, 0}},
                                    {Col{"V1"}, Col{"V2", "PICTURE"}, Col{"V3", "ANNOTATION"}},
                                    {"V1"}}});
    const auto root = treeOf(meta, "A");
    EXPECT_EQ(root->label, "a");
    // Annotations, stored (M) or virtual (V3), are not offered for printing. The virtual columns
    // follow the stored ones.
    EXPECT_EQ(codes(root->columns), QStringList({"N", "P", "D", "W", "V1", "V2"}));
    // Sorting offers the key first and takes annotations, but no pictures or documents.
    EXPECT_EQ(codes(root->sortColumns), QStringList({"ID", "N", "M", "W", "V1", "V3"}));
    // The sort list without the key.
    EXPECT_EQ(codes(root->groupColumns), QStringList({"N", "M", "W", "V1", "V3"}));
    // Labels cover the columns left out of the lists as well: the key, five stored and three
    // virtual make 9.
    EXPECT_EQ(root->columnLabels.size(), 9u);
    // V1 is a form column and stays visible. V3 is not one either, but it is never offered, so
    // only V2 is left to hide.
    EXPECT_EQ(root->hiddenByDefault, QSet<QString>({"V2"}));
    EXPECT_EQ(root->hiddenColumns, root->hiddenByDefault);
    EXPECT_TRUE(root->selected);
    // Widths: a positive width is kept, anything else is 100; flags follow the type.
    EXPECT_EQ(root->columns[0].width, 40);
    EXPECT_TRUE(root->columns[0].isNumeric);
    EXPECT_TRUE(root->columns[1].isPicture);
    EXPECT_EQ(root->columns[3].width, 100);
    EXPECT_TRUE(root->columns[3].isNumeric);
    // Index 1 is N, which has the flag in the printed list but is expected without it here.
    EXPECT_FALSE(root->sortColumns[1].isNumeric);
}

TEST(RelationTree, LongCycleIsBoundedByThePath) {
    QList<Sheet> sheets;
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        sheets.append(Sheet{QStringLiteral("S%1").arg(i), {ref("NEXT", QStringLiteral("S%1").arg((i + 1) % n))}});
    }
    const auto root = treeOf(schema(sheets), "S0");
    int depth = 0;
    const RelationNode* node = root.get();
    while (!node->children.empty()) {
        ASSERT_EQ(node->children.size(), 1u);
        node = node->children.front().get();
        ++depth;
    }
    // S199 refers to S0, S198 to S199 and so on, so the walk goes S0, S199, S198 down to S1 at
    // depth 199, then meets S0 again at depth 200.
    EXPECT_EQ(depth, n);
    EXPECT_TRUE(node->onPath);
    EXPECT_EQ(node->sheet, "S0");
}

TEST(RelationTree, ManyPathsStopAtTheLevelCap) {
    // Every sheet references every other twice: the path rule alone would give a huge tree.
    QList<Sheet> sheets;
    for (int i = 0; i < 12; ++i) {
        Sheet s{QStringLiteral("S%1").arg(i)};
        for (int j = 0; j < 12; ++j) {
            // No self references, so each sheet is referred to by 11 others through two columns
            // each, which gives 22 children per complete level.
            if (i == j) continue;
            s.columns << ref(QStringLiteral("A%1").arg(j), QStringLiteral("S%1").arg(j))
                      << ref(QStringLiteral("B%1").arg(j), QStringLiteral("S%1").arg(j));
        }
        sheets << s;
    }
    const auto root = treeOf(schema(sheets), "S0");
    int levels = 0;
    root->visit([&](const RelationNode&) { ++levels; });
    EXPECT_LE(levels, kMaxRelationLevels);
    // The first levels are complete: cutting happens deepest first.
    EXPECT_EQ(root->children.size(), 22u);
    // These 22 include the two that lead back to S0, which the path rule keeps but does not
    // expand.
    EXPECT_EQ(root->children.front()->children.size(), 22u);
}

// Gives a root A with a single child B at path key "B.TOA". Of B's virtual columns only W is on
// the form, so V starts hidden.
MetaDatas shopSchema() {
    return schema({{"A", {Col{"N"}, Col{"P", "PICTURE"}}},
                   {"B", {ref("TOA", "A"), Col{"X"}, Col{"Y"}, Col{"Q", "PICTURE"}}, {Col{"V"}, Col{"W"}}, {"W"}}});
}

// Members that the edit leaves alone keep their defaults. The result is shared as const, so a test
// cannot change a level once it is stored.
PdfLevelPtr level(const std::function<void(PdfLevelConfiguration&)>& edit) {
    PdfLevelConfiguration l;
    edit(l);
    return std::make_shared<const PdfLevelConfiguration>(l);
}

TEST(RelationTree, ApplyingAStoredLevel) {
    const MetaDatas meta = shopSchema();
    PdfConfiguration config(QStringLiteral("c"), {});
    config.levels[QString()] = level([](auto& l) {
        // Has no effect on the root, which is expected to stay selected.
        l.selected = false;
        l.sort = QStringLiteral("N");
        l.ascending = false;
        l.group = QStringLiteral("ID");  // the key is not offered for grouping
        l.groupAscending = false;
        l.condition = QStringLiteral("N = 'x'");
        l.pictures[QStringLiteral("P")] = QStringLiteral("small");
        // Dropped, as is the entry for GONE: N is no picture column, "huge" is no size name, and
        // GONE is no column at all. Only P's size is left.
        l.pictures[QStringLiteral("N")] = QStringLiteral("huge");
        l.pictures[QStringLiteral("GONE")] = QStringLiteral("large");
    });
    config.levels[QStringLiteral("B.TOA")] = level([](auto& l) {
        // Unknown codes are skipped and a repeated one counts once, leaving Y and TOA. The columns
        // that the stored list does not name follow in their usual order: X, Q, V, W.
        l.columns = {QStringLiteral("Y"), QStringLiteral("GONE"), QStringLiteral("TOA"), QStringLiteral("Y")};
        l.hidden = {QStringLiteral("TOA"), QStringLiteral("GONE")};
        l.sort = QStringLiteral("REMOVED");
        l.ascending = false;
        l.isInline = true;
        l.inlineInto = QStringLiteral("N");
    });
    // No level has this path key, so the entry must be passed over without an error.
    config.levels[QStringLiteral("Z.NOWHERE")] = level([](auto& l) { l.condition = QStringLiteral("bad"); });

    const auto root = freshRelationTree(meta, "A", buildIncomingRelations(meta), {}, &config);
    EXPECT_TRUE(root->selected);
    EXPECT_EQ(root->sort, QStringLiteral("N"));
    EXPECT_FALSE(root->ascending);
    EXPECT_EQ(root->group, std::nullopt);
    // The stored direction was false, but it falls together with the refused group.
    EXPECT_TRUE(root->groupAscending);
    EXPECT_EQ(root->condition, "N = 'x'");
    ASSERT_EQ(root->pictureSizes.size(), 1u);
    EXPECT_EQ(root->pictureSizes.at("P"), PictureSize::small);

    const RelationNode& b = *root->children.at(0);
    EXPECT_TRUE(b.selected);  // a stored level is printed unless it says otherwise
    EXPECT_EQ(codes(b.columns), QStringList({"Y", "TOA", "X", "Q", "V", "W"}));
    // Stored hidden columns, then new columns hidden by default.
    EXPECT_EQ(b.hiddenColumns, QSet<QString>({"TOA", "V"}));
    // REMOVED is not a column of B, so the sort is dropped and its stored direction with it.
    EXPECT_EQ(b.sort, std::nullopt);
    EXPECT_TRUE(b.ascending);
    EXPECT_TRUE(b.isInline);
    EXPECT_EQ(b.inlineInto, QStringLiteral("N"));
}

TEST(RelationTree, StoredDirectionWithoutSortIsKept) {
    const MetaDatas meta = shopSchema();
    PdfConfiguration config(QStringLiteral("c"), {});
    config.levels[QString()] = level([](auto& l) { l.ascending = false; });
    const auto root = freshRelationTree(meta, "A", buildIncomingRelations(meta), {}, &config);
    EXPECT_EQ(root->sort, std::nullopt);
    // No sort column was refused here, so the direction stands by itself, unlike the one stored
    // beside an unknown column.
    EXPECT_FALSE(root->ascending);
}

TEST(RelationTree, OneRowConditionSurvivesApplyAndCapture) {
    const MetaDatas meta = shopSchema();
    PdfConfiguration config(QStringLiteral("c"), {});
    config.levels[QString()] = level([](auto& l) { l.condition = QStringLiteral("N = 'stored'"); });
    const auto root = freshRelationTree(meta, "A", buildIncomingRelations(meta), QStringLiteral("O'Neil"), &config);
    // The condition for the one row takes the place of the stored one, and the quote in the key is
    // doubled as a text literal needs.
    EXPECT_EQ(root->condition, "ID = 'O''Neil'");
    // The last argument is written as the root's condition. Without it, the condition for the
    // single row would end up in the saved configuration.
    const PdfConfiguration saved = captureConfiguration("c", *root, QStringLiteral("N = 'stored'"));
    EXPECT_EQ(saved.levels.at(QString())->condition, "N = 'stored'");
}

TEST(RelationTree, CapturingAnUntouchedTreeRoundTrips) {
    const MetaDatas meta = shopSchema();
    const auto incoming = buildIncomingRelations(meta);
    auto root = freshRelationTree(meta, "A", incoming);
    // Capturing trims the condition, so the outer spaces must not be saved.
    root->condition = QStringLiteral("  N = 'a'  ");
    root->pictureSizes[QStringLiteral("P")] = PictureSize::medium;  // the default is not written
    root->children.at(0)->pictureSizes[QStringLiteral("Q")] = PictureSize::large;
    const PdfConfiguration saved = captureConfiguration("mine", *root);
    EXPECT_EQ(saved.name, "mine");
    EXPECT_EQ(saved.levels.size(), 2u);
    const auto& top = *saved.levels.at(QString());
    EXPECT_EQ(top.condition, "N = 'a'");
    EXPECT_EQ(top.columns, QStringList({"N", "P"}));
    EXPECT_TRUE(top.pictures.empty());
    // Compares the whole level, so a member that differs from its default without being named here
    // fails the test.
    EXPECT_EQ(top, *level([](auto& l) {
                  l.columns = {QStringLiteral("N"), QStringLiteral("P")};
                  l.condition = QStringLiteral("N = 'a'");
              }));
    const auto& b = *saved.levels.at(QStringLiteral("B.TOA"));
    // A level with no stored configuration starts unselected, while a stored one counts as
    // selected unless it says otherwise, so the false has to be written.
    EXPECT_FALSE(b.selected);
    EXPECT_EQ(b.hidden, QStringList({"V"}));
    EXPECT_EQ(b.pictures.at(QStringLiteral("Q")), "large");

    // Applying what was captured gives back the same capture.
    const auto again = freshRelationTree(meta, "A", incoming, {}, &saved);
    EXPECT_EQ(captureConfiguration("mine", *again), saved);
}

TEST(RelationTree, ConditionErrorsAndInlineLevels) {
    // A chain, C referring to B and B to A, so C's level lies two below the root and errors must
    // travel up through B.
    const auto meta = std::make_shared<const MetaDatas>(
        schema({{"A", {Col{"N"}}}, {"B", {ref("TOA", "A"), Col{"X"}}}, {"C", {ref("TOB", "B")}}}));
    auto root = buildRelationTree(*meta, "A", std::nullopt, buildIncomingRelations(*meta));
    // Both references point into the tree that root owns and hold only while it lives.
    RelationNode& b = *root->children.at(0);
    RelationNode& c = *b.children.at(0);
    // Blank text counts as no condition, not as a faulty one.
    root->condition = QStringLiteral("   ");
    b.condition = QStringLiteral("X = 'a'");
    c.condition = QStringLiteral("TOB = = (");
    const AppLocalizationsEn en;
    flagConditionErrors(*root, meta, en);
    EXPECT_FALSE(root->conditionHasError);
    EXPECT_FALSE(b.conditionHasError);
    EXPECT_TRUE(c.conditionHasError);
    EXPECT_TRUE(root->subtreeConditionHasError());
    // An inline level takes its whole subtree out of the check: C keeps its own error flag, but
    // the root no longer reports it.
    b.isInline = true;
    EXPECT_FALSE(root->subtreeConditionHasError());

    c.openPanel = LevelPanel::condition;
    root->openPanel = LevelPanel::columns;
    // Must reach every depth: the panel open on C lies below B, which is inline by now.
    root->closePanels();
    EXPECT_FALSE(c.openPanel.has_value());
    EXPECT_FALSE(root->openPanel.has_value());
}

TEST(PictureSizes, NamesAndBounds) {
    struct Row {
        PictureSize size;
        const char* name;
        int minWidth;
        int maxHeight;
    };
    // Medium and large share the height limit of 500 and differ only in their least width.
    for (const Row& r : {Row{PictureSize::small, "small", 100, 75}, Row{PictureSize::medium, "medium", 200, 500},
                         Row{PictureSize::large, "large", 400, 500}}) {
        EXPECT_EQ(pictureSizeName(r.size), r.name);
        EXPECT_EQ(pictureSizeFromName(r.name), r.size);
        EXPECT_EQ(pictureMinWidth(r.size), r.minWidth);
        EXPECT_EQ(pictureMaxHeight(r.size), r.maxHeight);
    }
    // Names are matched by exact case, and an unknown one gives no size rather than a default.
    EXPECT_EQ(pictureSizeFromName("Small"), std::nullopt);
}

}  // namespace
}  // namespace gridlark
