// What the CSV wizard's importer makes of the collected choices: the columns (codes, labels,
// key), the title column and view, the rows laid out in column order and the rows it leaves out.
#include "structure/create_sheet_with_datas_importer.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gridlark {
namespace csv_sheet_importer_test {

// One set of wizard choices and the plan expected from them. The cases fill this struct by
// position, so the field order is part of every case: name, then the choices, then the expected
// fields. A field added in the middle shifts each value after it.
struct ImportCase {
    const char* name;
    QString sheetLabel;
    // When true, a key column is generated in front of the file's columns and its cells stay empty
    // in the plan. With label "Clients" it gets the code CLIENTS_ID and the label "Clients ID".
    bool createPrimaryKey;
    QStringList labels;
    // When true, the first row holds titles, so it is neither laid out nor counted as dropped:
    // three rows in give two rows out.
    bool hasLabels;
    QList<QStringList> rows;
    // Index into labels, not into the file's columns. In removed_label_keeps_the_other_columns the
    // value 1 picks label "c", which reads file column 2. The cases that generate a key leave it
    // at 0, and the generated column is still the key.
    int identifier;
    // For each label, the file column its cells come from, with -1 for a label that has none and
    // so gets empty cells. An empty list pairs label i with column i.
    QList<int> sources;
    // expected
    QStringList codes;
    QStringList columnLabels;
    QString key;
    // The first column that is not the key. When the key is the sole column, as in
    // single_column_is_key_and_title, it serves as the title too.
    QString title;
    QList<QStringList> rowEntries;  // per row: "CODE=text" for every column, in order
    // Rows left out because their key cell is empty, missing or a repeat. The title row does not
    // count.
    int dropped;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name
// instead of dumping its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

// Each row's cells beside the codes of their columns; a row wider or narrower than the columns
// shows as such.
QList<QStringList> entriesOf(const CsvSheetPlan& plan) {
    QStringList codes;
    for (const auto& [code, column] : plan.descriptor.columns) codes << code;
    QList<QStringList> out;
    for (const QStringList& row : plan.rows) {
        QStringList entries;
        // Runs to the longer of the two lists, so a row with one cell too many adds "?=text" and a
        // row one cell short adds "CODE=?". Stopping at the shorter list would hide a wrong width.
        for (qsizetype c = 0; c < std::max(codes.size(), row.size()); ++c)
            entries << codes.value(c, QStringLiteral("?")) + QLatin1Char('=') + row.value(c, QStringLiteral("?"));
        out << entries;
    }
    return out;
}

class ImporterPlan : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImporterPlan, BuildsTheColumnsViewAndRows) {
    const ImportCase& c = GetParam();
    // The first argument is null because the test stops at building the plan and never runs the
    // import itself.
    CreateSheetWithDatasImporter importer(nullptr, QStringLiteral("NEW"), c.sheetLabel, c.createPrimaryKey, c.labels,
                                          c.hasLabels, c.rows, c.identifier, c.sources);
    CsvSheetPlan plan = importer.buildSchema();
    // Works on the plan that buildSchema returned, adding the rows and the dropped count, so the
    // two calls have to come in this order.
    importer.buildRows(plan);

    QStringList codes, labels;
    for (const auto& [code, column] : plan.descriptor.columns) {
        codes << code;
        labels << column.label;
        EXPECT_EQ(column.columnCode, code);
        EXPECT_EQ(column.type, QStringLiteral("STRING"));
        // Checked on each column, so the flag has to be set on the key and unset on the others, in
        // step with primaryKeyColumn below.
        EXPECT_EQ(column.primaryKey, code == c.key) << code.toStdString();
        EXPECT_FALSE(column.mandatory || column.cascadeDelete || column.synchronized ||
                     column.preventRemoveIfReferenced || column.allowLinkExisting || column.clearReferenceOnDelete);
        EXPECT_TRUE(column.reference.isEmpty());
        EXPECT_FALSE(column.width.has_value());
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(labels, c.columnLabels);
    EXPECT_EQ(plan.descriptor.primaryKeyColumn, c.key);
    EXPECT_EQ(plan.descriptor.label, c.sheetLabel);
    EXPECT_EQ(plan.descriptor.refDisplayName, QStringList{c.title});
    EXPECT_EQ(plan.view.sheetName, QStringLiteral("NEW"));
    EXPECT_EQ(plan.view.label, c.sheetLabel);
    EXPECT_EQ(plan.view.columns, QStringList{c.title});
    EXPECT_TRUE(plan.view.refCol.isEmpty() && plan.view.condition.isEmpty() && plan.view.sortColumn.isEmpty());
    EXPECT_TRUE(plan.view.sortAscending);
    EXPECT_EQ(entriesOf(plan), c.rowEntries);
    EXPECT_EQ(plan.droppedRows, c.dropped);
    // The importer reports the same count as the plan it has just filled.
    EXPECT_EQ(importer.droppedRowCount(), c.dropped);
}

// In file_column_as_key_drops_empty_and_repeated, Bob's phone is empty, Cy repeats 06 and Dee has
// no second cell, so three rows go. Fay stays, since "07 " with its blank differs from "07". In
// accents_and_suffixes, Café and Cafe both give CAFE, so the later one becomes CAFE_1. There
// "order_id" is shown as "Order", while "ORDER_ID" keeps its label and takes the code ORDER_ID_1.
// In blanks_kept_in_labels, "   " and "!!" leave nothing usable for a code and become COL_1 and
// COL_3 after their positions.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImporterPlan,
    ::testing::Values(ImportCase{"generated_key_in_front",
                                 "Clients",
                                 true,
                                 {"Name", "Phone"},
                                 true,
                                 {{"Name", "Phone"}, {"Ann", "06"}, {"Bob", ""}},
                                 0,
                                 {},
                                 {"CLIENTS_ID", "NAME", "PHONE"},
                                 {"Clients ID", "Name", "Phone"},
                                 "CLIENTS_ID",
                                 "NAME",
                                 {{"CLIENTS_ID=", "NAME=Ann", "PHONE=06"}, {"CLIENTS_ID=", "NAME=Bob", "PHONE="}},
                                 0},
                      ImportCase{"file_column_as_key_drops_empty_and_repeated",
                                 "Clients",
                                 false,
                                 {"Name", "Phone"},
                                 false,
                                 {{"Ann", "06"}, {"Bob", ""}, {"Cy", "06"}, {"Dee"}, {"Eve", "07"}, {"Fay", "07 "}},
                                 1,
                                 {},
                                 {"NAME", "PHONE"},
                                 {"Name", "Phone"},
                                 "PHONE",
                                 "NAME",
                                 {{"NAME=Ann", "PHONE=06"}, {"NAME=Eve", "PHONE=07"}, {"NAME=Fay", "PHONE=07 "}},
                                 3},
                      ImportCase{"identifiers_differ_by_case",
                                 "T",
                                 false,
                                 {"Code"},
                                 false,
                                 {{"a"}, {"A"}, {"a"}},
                                 0,
                                 {},
                                 {"CODE"},
                                 {"Code"},
                                 "CODE",
                                 "CODE",
                                 {{"CODE=a"}, {"CODE=A"}},
                                 1},
                      ImportCase{"single_column_is_key_and_title",
                                 "Codes",
                                 false,
                                 {"Code"},
                                 false,
                                 {{"x"}},
                                 0,
                                 {},
                                 {"CODE"},
                                 {"Code"},
                                 "CODE",
                                 "CODE",
                                 {{"CODE=x"}},
                                 0},
                      ImportCase{"title_row_only",
                                 "T",
                                 true,
                                 {"a", "b"},
                                 true,
                                 {{"a", "b"}},
                                 0,
                                 {},
                                 {"T_ID", "A", "B"},
                                 {"T ID", "a", "b"},
                                 "T_ID",
                                 "A",
                                 {},
                                 0},
                      ImportCase{"accents_and_suffixes",
                                 "T",
                                 false,
                                 {"Café", "Cafe", "order_id", "ORDER_ID", "customer-name_id"},
                                 false,
                                 {},
                                 4,
                                 {},
                                 {"CAFE", "CAFE_1", "ORDER_ID", "ORDER_ID_1", "CUSTOMERNAME_ID"},
                                 {"Café", "Cafe", "Order", "ORDER_ID", "Customer name"},
                                 "CUSTOMERNAME_ID",
                                 "CAFE",
                                 {},
                                 0},
                      ImportCase{"blanks_kept_in_labels",
                                 "T",
                                 true,
                                 {" Name ", "   ", "_id", "!!"},
                                 false,
                                 {{"1", "2", "3", "4"}},
                                 0,
                                 {},
                                 {"T_ID", "_NAME_", "COL_1", "_ID", "COL_3"},
                                 {"T ID", " Name ", "col_1", "_id", "!!"},
                                 "T_ID",
                                 "_NAME_",
                                 {{"T_ID=", "_NAME_=1", "COL_1=2", "_ID=3", "COL_3=4"}},
                                 0},
                      ImportCase{"short_and_long_rows",
                                 "T",
                                 true,
                                 {"a", "b", "c"},
                                 false,
                                 {{"1"}, {"1", "2", "3", "4"}},
                                 0,
                                 {},
                                 {"T_ID", "A", "B", "C"},
                                 {"T ID", "a", "b", "c"},
                                 "T_ID",
                                 "A",
                                 {{"T_ID=", "A=1", "B=", "C="}, {"T_ID=", "A=1", "B=2", "C=3"}},
                                 0},
                      ImportCase{"removed_label_keeps_the_other_columns",
                                 "T",
                                 false,
                                 {"a", "c", "added"},
                                 true,
                                 {{"a", "b", "c"}, {"1", "2", "3"}, {"4", "5", "6"}},
                                 1,
                                 {0, 2, -1},
                                 {"A", "C", "ADDED"},
                                 {"a", "c", "added"},
                                 "C",
                                 "A",
                                 {{"A=1", "C=3", "ADDED="}, {"A=4", "C=6", "ADDED="}},
                                 0},
                      ImportCase{"added_label_as_key_drops_every_row",
                                 "T",
                                 false,
                                 {"a", "added"},
                                 false,
                                 {{"1"}, {"2"}},
                                 1,
                                 {0, -1},
                                 {"A", "ADDED"},
                                 {"a", "added"},
                                 "ADDED",
                                 "A",
                                 {},
                                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One importer object goes through both build steps twice, as happens when an import is refused
// and started again.
TEST(ImporterInputs, AreLeftAsGivenSoThatARunCanBeRepeated) {
    const QList<QStringList> rows{{"Name"}, {"Ann"}, {"Bob"}};
    CreateSheetWithDatasImporter importer(nullptr, QStringLiteral("NEW"), QStringLiteral("T"), true,
                                          {QStringLiteral("Name")}, true, rows, 0);
    // Were the title row taken out of the importer's own rows, the second run would treat Ann as
    // the title and leave one row instead of two. The assertion prints the run number to tell the
    // two apart.
    for (int run = 0; run < 2; ++run) {
        CsvSheetPlan plan = importer.buildSchema();
        importer.buildRows(plan);
        ASSERT_EQ(plan.rows.size(), 2) << run;
        // The generated key comes first and is empty, so Ann sits at index 1.
        EXPECT_EQ(plan.rows[0], (QStringList{QString(), QStringLiteral("Ann")}));
    }
}

}  // namespace
}  // namespace gridlark
