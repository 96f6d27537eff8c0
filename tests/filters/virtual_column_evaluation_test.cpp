/*
 * Evaluates a virtual column for one row of the fixture's sheets and compares the resulting text.
 * Each case wraps an expression in a descriptor and waits for the task, after open() has made the
 * sheets ready. A failure of any tested sort shows as an empty text, not as an exception.
 */
#include "store/front/virtual_column_evaluation.h"
#include "store/store_fixture.h"

using namespace gridlark;
using namespace gridlark::test;

namespace virtual_column_evaluation_test {

class VirtualColumnEvaluationTest : public StoreFixture {};

// The column is declared as a number, yet a text result comes through unchanged, as "Apollo /
// Acme" shows.
VirtualColumnDescriptor virtualColumn(const QString& expression) {
    return VirtualColumnDescriptor(QStringLiteral("V"), QStringLiteral("NUMBER"), QStringLiteral("V"),
                                   std::make_shared<NumberFormatDescriptor>(), QString(), expression);
}

// P1 has a budget of 1500, so doubling gives 3000.0. The override replaces it for this evaluation
// with the raw text "10", which is still read as a number and gives 20.0.
TEST_F(VirtualColumnEvaluationTest, EvaluatesOneRowWithOverridesAndGivesEmptyTextOnAnyFailure) {
    open();
    struct Case {
        const char* expression;
        const char* key;
        RowValues overrides;
        const char* expected;
    } cases[] = {
        {"BUDGET * 2", "P1", {}, "3000.0"},
        {"BUDGET * 2", "P1", {{QStringLiteral("BUDGET"), QStringLiteral("10")}}, "20.0"},
        {"NAME + ' / ' + #CLIENTS['CLIENT'].NAME", "P1", {}, "Apollo / Acme"},
        {"#CLIENTS.NAME", "P1", {}, ""},  // ambiguous: the two sheets reference each other
        {"BUDGET * 2", "P404", {}, ""},
        {"BUDGET", "P4", {}, ""},        // none
        {"MISSING + 1", "P1", {}, ""},   // unknown column: logged
        {"BUDGET = = 1", "P1", {}, ""},  // does not parse
        {"CURRENT('CLIENTS')", "P1", {}, "C1"},
    };
    for (auto& c : cases) {
        // The context names client C1, which is what CURRENT('CLIENTS') answers; the evaluated row
        // itself belongs to PROJECTS.
        const QString text = waitTask(evaluateVirtualColumn(
            Context{QStringLiteral("CLIENTS"), QStringLiteral("C1")}, virtualColumn(QString::fromUtf8(c.expression)),
            QString::fromUtf8(c.key), QStringLiteral("PROJECTS"), front, c.overrides));
        EXPECT_EQ(text, QString::fromUtf8(c.expected)) << c.expression << " " << c.key;
    }
}

TEST_F(VirtualColumnEvaluationTest, SheetThatIsNotLoadedGivesEmptyText) {
    open();
    // The constant 1 needs no column or row, so the empty text can only come from the sheet.
    EXPECT_EQ(waitTask(evaluateVirtualColumn({}, virtualColumn(QStringLiteral("1")), QStringLiteral("X"),
                                             QStringLiteral("NOSUCHSHEET"), front)),
              QString());
}

}  // namespace
