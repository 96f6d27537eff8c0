/*
 * Checks the pure helpers that build a report: filter text for a level's rows, record titles and
 * markers, and the ordering of records into groups. The filter and title tests compare returned
 * values directly. The grouping tests run in two steps, as setGroup() must store a key in each
 * record before grouped() orders the list, and groupOrder() then flattens the result to strings so
 * that order and keys are compared together.
 */
#include "store/report/report_records.h"

#include "model/sheet.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace gridlark::report {
namespace report_records_test {

RelationNode levelWith(const QString& condition) {
    RelationNode level;
    level.sheet = QStringLiteral("B");
    level.label = QStringLiteral("Bons");
    level.condition = condition;
    return level;
}

// Embedded quotes are doubled before the outer pair is added, so a key of two quotes becomes six.
// A blank level condition leaves the row filter untouched; otherwise it is trimmed and both sides
// get parentheses, so an OR inside either one cannot change how they combine.
TEST(ReportFilters, QuotingAndConditions) {
    EXPECT_EQ(columnEquality("OWNER", "O'Neil"), "OWNER = 'O''Neil'");
    EXPECT_EQ(quoteKey("''"), "''''''");
    EXPECT_EQ(levelCondition("A = '1'", levelWith("  ")), "A = '1'");
    EXPECT_EQ(levelCondition("A = '1'", levelWith(" N > 2 ")), "(A = '1') AND (N > 2)");
}

TEST(ReportFilters, FarRowsOfAJunction) {
    struct Case {
        QStringList hops;
        QString keyColumn;
        std::optional<QString> expected;
    };
    // Blank hops are skipped and repeats dropped in first-seen order: f1, "", f2, f1 gives two
    // terms. With no usable hop or no key column the result is nullopt, not an empty filter.
    for (const Case& c : {Case{{"f1", "", "f2", "f1"}, "ID", QStringLiteral("ID = 'f1' OR ID = 'f2'")},
                          Case{{"", ""}, "ID", std::nullopt}, Case{{}, "ID", std::nullopt},
                          Case{{"it's"}, "KEY", QStringLiteral("KEY = 'it''s'")}, Case{{"f1"}, "", std::nullopt}}) {
        EXPECT_EQ(farRowsFilter(c.keyColumn, c.hops), c.expected) << c.hops.join(',').toStdString();
    }
}

TEST(ReportRecords, TitlesMarkersAndInlineColumns) {
    RelationNode level = levelWith({});
    level.relation = Relation{QStringLiteral("B"), QStringLiteral("TOA"), QStringLiteral("toa")};
    EXPECT_EQ(recordTitle(level, "n°4"), "Bons: n°4");
    EXPECT_EQ(recordTitle(level, ""), "Bons");
    const Node marker = markerRecord("Bons: n°4", "(already listed above)");
    ASSERT_EQ(marker.fields.size(), 1);
    EXPECT_TRUE(marker.fields[0].label.isEmpty());
    EXPECT_EQ(marker.fields[0].text, "(already listed above)");
    EXPECT_TRUE(marker.childGroups.isEmpty());
    EXPECT_EQ(inlineColumnCode(level), "#inline:B:TOA");

    Field field{QStringLiteral("P"), QStringLiteral("p"), QStringLiteral("  ")};
    EXPECT_TRUE(field.isEmpty());
    field.media = QString();  // a picture cell without a picture still prints as a picture
    EXPECT_FALSE(field.isEmpty());
}

// Gives one "title=key" string per record, in list order.
QStringList groupOrder(const QList<Node>& records) {
    QStringList keys;
    for (const Node& r : records) keys << r.title + QLatin1Char('=') + r.groupKey;
    return keys;
}

struct GroupCase {
    const char* name;
    QString type;
    bool ascending;
    QList<QPair<QString, QString>> rows;  // raw group value, label
    QStringList expected;                 // title=key, titles are the row numbers
};

class ReportGrouping : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ReportGrouping, GroupsInKeyOrder) {
    const GroupCase& c = GetParam();
    RelationNode level = levelWith({});
    level.group = QStringLiteral("G");
    level.groupAscending = c.ascending;
    QList<Node> records;
    for (int i = 0; i < c.rows.size(); ++i) {
        Node record;
        record.title = QString::number(i);
        // The title holds the original row number, so the expected strings show which row moved
        // where, even between equal keys.
        setGroup(record, level, c.rows[i].first, c.rows[i].second);
        records << record;
    }
    EXPECT_EQ(groupOrder(grouped(records, level, c.type)), c.expected);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GroupCase.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// Text ignores case, equal keys keep their row order (0 before 4), and empty keys come last even
// when descending. The non-number "x" lands between -1 and 9, as zero would. References sort by
// label but keep the raw key; k3, without a label, sorts where its key would. Error and blank
// values get an empty key.
INSTANTIATE_TEST_SUITE_P(
    Types, ReportGrouping,
    ::testing::Values(
        GroupCase{"text ascending",
                  "STRING",
                  true,
                  {{"b", ""}, {"A", ""}, {"", ""}, {"a2", ""}, {"b", ""}},
                  {"1=A", "3=a2", "0=b", "4=b", "2="}},
        GroupCase{"text descending",
                  "STRING",
                  false,
                  {{"b", ""}, {"A", ""}, {"", ""}, {"a2", ""}},
                  {"0=b", "3=a2", "1=A", "2="}},
        GroupCase{
            "numbers", "NUMBER", true, {{"10", ""}, {"9", ""}, {"x", ""}, {"-1", ""}}, {"3=-1", "2=x", "1=9", "0=10"}},
        GroupCase{"references by label",
                  "REFERENCE",
                  true,
                  {{"k1", "zoé"}, {"k2", "Alix"}, {"k3", ""}},
                  {"1=k2", "2=k3", "0=k1"}},
        GroupCase{"other types by code units", "DATE", true, {{"b", ""}, {"B", ""}, {"a", ""}}, {"1=B", "2=a", "0=b"}},
        GroupCase{"failed values stay ungrouped",
                  "STRING",
                  true,
                  {{"__ERROR__ bad", ""}, {" ", ""}, {"z", ""}},
                  {"2=z", "0=", "1="}}),
    [](const auto& info) {
        // GoogleTest accepts no spaces in parameter names, so "text ascending" becomes
        // "text_ascending".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(ReportGrouping, InlineAndUngroupedLevelsKeepTheirOrder) {
    RelationNode parent = levelWith({});
    RelationNode level = levelWith({});
    // The level holds a plain pointer, so parent must outlive it. Having a parent is what lets the
    // inline flag switch grouping off here.
    level.parent = &parent;
    level.group = QStringLiteral("G");
    level.isInline = true;
    Node record;
    setGroup(record, level, "b", "b");
    EXPECT_TRUE(record.groupKey.isEmpty());
    // Keys are set by hand in the order z, a, so any sorting would show.
    QList<Node> records(2);
    records[0].title = "first";
    records[0].groupKey = "z";
    records[1].title = "second";
    records[1].groupKey = "a";
    EXPECT_EQ(groupOrder(grouped(records, level, "STRING")), QStringList({"first=z", "second=a"}));
    // The report sheet's level groups even when marked inline.
    parent.group = QStringLiteral("G");
    parent.isInline = true;
    EXPECT_EQ(groupOrder(grouped(records, parent, "STRING")), QStringList({"second=a", "first=z"}));
}

}  // namespace
}  // namespace gridlark::report
