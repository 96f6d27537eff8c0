/*
 * Checks how the front store prepares a row for a form, lists a single row and evaluates
 * expressions for it. loadForm either seeds a new row from the context, the initial values and the
 * sequences, or copies a cached one, and works out the fixed columns in both cases. The tests run
 * on the sheets of the sites fixture, which open() must load first, and wait for each task before
 * looking at its result. Several expected values rest on the cells of visit V1.
 */
#include "sites_fixture.h"

#include "model/eval_value.h"
#include "filters/eval_variables.h"
#include "errors/filter_exceptions.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "platform/logger.h"

namespace form_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

const QString kVisits = QStringLiteral("VISITS");

// Reduces the typed cells to their raw texts in the row's own order, so that one comparison covers
// the whole row. The type of a cell is lost here and needs a check of its own.
RowValues rawValues(const DatasRow& row) {
    RowValues raw;
    for (const auto& [code, value] : row.values) raw.insert_or_assign(code, value.rawValue());
    return raw;
}

}  // namespace

class RowFormTest : public SitesFixture {};

TEST_F(RowFormTest, NewRowIsSeededFromContextInitialValuesAndSequences) {
    open();
    struct Case {
        const char* name;
        const char* sheet;
        Context context;
        // Without a value no initial values are given at all; an empty text inside the map is a
        // different case, which the table covers separately.
        std::optional<RowValues> initial;
        RowValues values;  // in the order the form gets them
        OrderedMap<QString, QString> labels;
        QStringList fixed;
    };
    // Several cases load a new visit and are offered VIS-011 and 13 each time, so a proposal does
    // not use up its number. Fixed columns begin with the single reference to the parent, even
    // when an initial value replaces its key: NOTE is given before BUILDING, yet the result is
    // BUILDING, NOTE. Two references to the parent leave it open which one is meant, so neither is
    // fixed by the context.
    const std::vector<Case> cases = {
        {"the one reference to the parent holds its key, labelled and fixed; sequences proposed",
         "VISITS",
         parentRow("BUILDINGS", "B1"),
         std::nullopt,
         texts({{"BUILDING", "B1"}, {"CODE", "VIS-011"}, {"TAG", "13"}}),
         texts({{"BUILDING", "Main"}}),
         {"BUILDING"}},
        {"two references to the parent both hold its key and neither is fixed",
         "MOVES",
         parentRow("SITES", "S2"),
         std::nullopt,
         texts({{"FROM", "S2"}, {"TO", "S2"}}),
         texts({{"FROM", "South"}, {"TO", "South"}}),
         {}},
        {"an initial value replaces the parent's key; non-empty initial values are fixed in their order",
         "VISITS",
         parentRow("BUILDINGS", "B1"),
         texts({{"NOTE", "n"}, {"BUILDING", "B2"}, {"PLAN", ""}}),
         texts({{"NOTE", "n"}, {"BUILDING", "B2"}, {"CODE", "VIS-011"}, {"TAG", "13"}}),
         texts({{"BUILDING", "Annex"}}),
         {"BUILDING", "NOTE"}},
        {"an empty initial value neither replaces the parent's key nor is fixed",
         "MOVES",
         parentRow("SITES", "S1"),
         texts({{"FROM", ""}, {"TO", "S2"}}),
         texts({{"FROM", "S1"}, {"TO", "S2"}}),
         texts({{"FROM", "North"}, {"TO", "South"}}),
         {"TO"}},
        {"a sequence given a text keeps it, an empty one is proposed; a missing row is labelled -",
         "VISITS",
         {},
         texts({{"CODE", "manual"}, {"TAG", ""}, {"SPOT", "nowhere"}}),
         texts({{"CODE", "manual"}, {"SPOT", "nowhere"}, {"TAG", "13"}}),
         texts({{"SPOT", "-"}}),
         {"CODE", "SPOT"}},
        {"a context without a matching reference presets nothing",
         "VISITS",
         parentRow("MOVES", "MV1"),
         std::nullopt,
         texts({{"CODE", "VIS-011"}, {"TAG", "13"}}),
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No key asks for a new row; a key that is not found behaves differently, as
        // MissingRowIsEmptyUnlessItMustExist shows.
        const DatasRow row = waitTask(front->loadForm(QString::fromUtf8(c.sheet), std::nullopt, c.context, c.initial));
        EXPECT_EQ(rawValues(row), c.values);
        EXPECT_EQ(row.referenceLabels, c.labels);
        EXPECT_EQ(row.fixedColumns, c.fixed);
        EXPECT_TRUE(row.files.empty());
        for (const auto& [code, value] : row.values)
            EXPECT_EQ(value.kind(), UIValue::Kind::plain) << code.toStdString();
    }
}

TEST_F(RowFormTest, ExistingRowIsACopyOfTheCachedCellsWithTheSheetSchema) {
    open();
    // The arguments contradict the stored row on purpose: V1 belongs to B1 and its note is
    // "First", so a value leaking in from the context or the initial values would show.
    const DatasRow row = waitTask(front->loadForm(kVisits, QStringLiteral("V1"), parentRow("BUILDINGS", "B2"),
                                                  texts({{"NOTE", "ignored"}, {"CODE", ""}})));
    // Initial values and the context do not change an existing row's cells; they still fix columns.
    EXPECT_EQ(rawValues(row), texts({{"ID", "V1"},
                                     {"CODE", "VIS-007"},
                                     {"TAG", "12"},
                                     {"NOTE", "First"},
                                     {"SITE", "S1"},
                                     {"BUILDING", "B1"},
                                     {"PLAN", "M1"},
                                     {"SPOT", "SP1"},
                                     {"COST", "1234.5"},
                                     {"DONE", "2024-05-01"}}));
    EXPECT_EQ(row.referenceLabels,
              texts({{"SITE", "North"}, {"BUILDING", "Main"}, {"PLAN", "Ground"}, {"SPOT", "Door"}}));
    // CODE was given as an empty text and is therefore not fixed, although its cell holds VIS-007.
    EXPECT_EQ(row.fixedColumns, (QStringList{"BUILDING", "NOTE"}));
    // The raw texts compared above would be the same for plain text cells, so the types are
    // checked here.
    EXPECT_TRUE(row.values.at(QStringLiteral("COST")).isNumber());
    EXPECT_TRUE(row.values.at(QStringLiteral("DONE")).isDate());

    // The schema parts of the form.
    EXPECT_EQ(row.primaryKeyColumn, QStringLiteral("ID"));
    EXPECT_EQ(row.columns.size(), 10u);
    EXPECT_EQ(row.columns.begin()->first, QStringLiteral("ID"));
    EXPECT_EQ(row.doneColumn, QStringLiteral("DONE"));
    EXPECT_EQ(row.formVirtualColumns, QStringList{QStringLiteral("TWICE")});
    // The size is asserted before first() is called, which is not allowed on an empty list.
    ASSERT_EQ(row.actions.size(), 1);
    EXPECT_EQ(row.actions.first().column, QStringLiteral("NOTE"));
    ASSERT_EQ(row.formDescriptors.size(), 1);
    EXPECT_EQ(row.formDescriptors.first().label, QStringLiteral("By building"));
    EXPECT_TRUE(row.virtualColumns.contains(QStringLiteral("TWICE")));

    // Editing the form's copy leaves the cache as it was.
    DatasRow edited = row;
    // If the form shared its cells with the cache, the cached COST below would read 9 instead of
    // 1234.5.
    edited.values.at(QStringLiteral("COST")).setUserEnteredValue(QStringLiteral("9"));
    const SheetRow* cached = front->getDatas(kVisits)->getDataByPrimaryKey(QStringLiteral("V1"));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->at(QStringLiteral("COST")).rawValue(), QStringLiteral("1234.5"));
}

TEST_F(RowFormTest, MissingRowIsEmptyUnlessItMustExist) {
    open();
    // An unknown key gives a row without cells, and no sequence is proposed for it as it would be
    // for a new row. The fixed columns are still worked out, because they depend on the context
    // and the initial values and not on the row.
    const DatasRow row =
        waitTask(front->loadForm(kVisits, QStringLiteral("V9"), parentRow("BUILDINGS", "B1"), texts({{"NOTE", "n"}})));
    EXPECT_TRUE(row.values.empty());
    EXPECT_TRUE(row.referenceLabels.empty());
    EXPECT_EQ(row.fixedColumns, (QStringList{"BUILDING", "NOTE"}));

    try {
        // With mustExist the same unknown key raises, and the exception carries the sheet's code,
        // its label and the key.
        waitTask(front->loadForm(kVisits, QStringLiteral("V9"), {}, std::nullopt, /*mustExist=*/true));
        FAIL() << "expected StoreRecordException";
    } catch (const StoreRecordException& e) {
        EXPECT_EQ(e.sheetName, kVisits);
        EXPECT_EQ(e.id, QStringLiteral("V9"));
        EXPECT_EQ(e.sheetLabel, QStringLiteral("Visits"));
    }
    // An unknown sheet raises even without mustExist. The type differs from the
    // StoreSheetException that loadListForSingleRow gives for the same mistake.
    EXPECT_THROW(waitTask(front->loadForm(QStringLiteral("NOPE"), std::nullopt, {})), UnavailableSheetsException);
}

TEST_F(RowFormTest, SingleRowListFindsAKeyWithAnApostrophe) {
    open();
    // The row is found through a condition on the key column, so the apostrophe has to be doubled
    // inside the quoted text: O'Neil becomes 'O''Neil'.
    const ListDatas list = waitTask(front->loadListForSingleRow(kVisits, QStringLiteral("O'Neil")));
    ASSERT_EQ(list.lines.size(), 1);
    EXPECT_EQ(list.lines.first().id, QStringLiteral("O'Neil"));
    EXPECT_EQ(list.form.label, QStringLiteral("Single row"));
    EXPECT_EQ(list.form.condition, QStringLiteral("ID = 'O''Neil'"));
    EXPECT_TRUE(list.form.refCol.isEmpty());
    // The ten columns of the sheet are followed by the virtual column TWICE.
    EXPECT_EQ(list.form.columns.size(), 11);
    EXPECT_EQ(list.form.columns.last(), QStringLiteral("TWICE"));
    // The virtual values are computed and kept for the row, as the form reads them next.
    const ListDatas first = waitTask(front->loadListForSingleRow(kVisits, QStringLiteral("V1")));
    ASSERT_EQ(first.lines.size(), 1);
    // COST of V1 is 1234.5, which doubled gives 2469.
    EXPECT_EQ(first.lines.first().values.at(QStringLiteral("TWICE")).rawValue(), QStringLiteral("2469"));
    const auto datas = front->getDatas(kVisits);
    // virtualValues is indexed by the row's position in the sheet and not by its key. The size is
    // asserted first, because the list may be shorter than the sheet while nothing has been
    // computed for later rows.
    const int v1 = *datas->getIndiceByPrimaryKey(QStringLiteral("V1"));
    ASSERT_GT(datas->virtualValues.size(), v1);
    EXPECT_TRUE(datas->virtualValues[v1].contains(QStringLiteral("TWICE")));
    // The key must match as a whole: "O" does not find O'Neil, and a key without a row gives an
    // empty list rather than an error.
    EXPECT_TRUE(waitTask(front->loadListForSingleRow(kVisits, QStringLiteral("O"))).lines.isEmpty());
    EXPECT_THROW(waitTask(front->loadListForSingleRow(QStringLiteral("NOPE"), QStringLiteral("x"))),
                 StoreSheetException);
}

TEST_F(RowFormTest, ExpressionsReadTheContextAndFailQuietlyOnBadSyntax) {
    open();
    auto datas = front->getDatas(kVisits);
    EvalVariables variables = waitTask(front->prepareVariables(datas, kVisits, 0));
    // Marker values show which of the two fields a context overwrites and which it leaves alone.
    variables.sheetName = QStringLiteral("KEPT");
    variables.sheetItemId = QStringLiteral("kept");

    struct Case {
        const char* name;
        Context context;
        const char* sheetName;
        const char* itemId;
    };
    const std::vector<Case> cases = {
        {"the empty context adds nothing", {}, "KEPT", "kept"},
        {"a key alone replaces only the key", Context{std::nullopt, QStringLiteral("B2")}, "KEPT", "B2"},
        {"a full context replaces both", parentRow("BUILDINGS", "B1"), "BUILDINGS", "B1"},
    };
    // The cases share one set of variables and evalExpression writes the context into it, so their
    // order matters: the second still expects KEPT because the first added nothing, and the full
    // context has to come last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(front->evalExpression(QStringLiteral("COST * 2"), variables, c.context).toText(),
                  QStringLiteral("2469.0"));
        EXPECT_EQ(variables.sheetName, QString::fromUtf8(c.sheetName));
        EXPECT_EQ(variables.sheetItemId, QString::fromUtf8(c.itemId));
    }

    // Texts that do not read answer none, whether the grammar refuses them at once or keeps
    // the faulty part as a node that fails when reached.
    // Nothing is added to the variables either, whatever the context.
    for (const char* text : {"COST >", "COST = = 2", "(COST >) OR COST = 1", "ABS() = 1"}) {
        for (const Context& context : {Context(), parentRow("BUILDINGS", "B1")}) {
            SCOPED_TRACE(text);
            SCOPED_TRACE(testing::PrintToString(context));
            // Fresh variables start without a sheet name or item id, so the checks below would
            // notice a context applied before the syntax error was found.
            EvalVariables untouched = waitTask(front->prepareVariables(datas, kVisits, 0));
            // The probe becomes the newest message, so the check on the last message passes only
            // if this evaluation logged the syntax error itself, and not thanks to an earlier
            // round.
            Logger::debug(QStringLiteral("probe"));
            EXPECT_TRUE(front->evalExpression(QString::fromUtf8(text), untouched, context).isNone());
            EXPECT_TRUE(Logger::debugMessages().back().endsWith(QStringLiteral("Condition : incorrect syntax.")));
            EXPECT_FALSE(untouched.sheetName.has_value());
            EXPECT_FALSE(untouched.sheetItemId.has_value());
        }
    }
    // Other evaluation failures reach the caller.
    EXPECT_THROW(front->evalExpression(QStringLiteral("ABS(COST, 2) = 1"), variables, {}), WrongTypeParameter);
}

}  // namespace form_test
