/*
 * Evaluates expressions whose paths, such as #PURCHASE#PRODUCT.NAME, walk from one row to the rows
 * linked with it in either direction. The sheets live in a MemoryStore built from shopSheets. Most
 * tests are tables run by runRowCases, which takes the variables of a starting row, evaluates the
 * text and compares the debug text. The later tests go below that level, to the hops of a joined
 * request, the combinations it yields, the dry run, and parsed nodes that are evaluated
 * repeatedly.
 */
#include "filter_test_support.h"
#include "filters/requests.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

using namespace gridlark;
using namespace gridlark::test;

namespace requests_test {

// Clients buy products; a purchase names its buyer and its item.
QList<SheetSpec> shopSheets(bool secondClientColumn = false) {
    // BUYER and ITEM are the links that paths follow: forward from a purchase to its client or
    // product, and backward from those to the purchases naming them.
    QStringList purchaseColumns{QStringLiteral("ID:STRING"), QStringLiteral("BUYER:REFERENCE>CLIENT"),
                                QStringLiteral("ITEM:REFERENCE>PRODUCT"), QStringLiteral("AMOUNT:NUMBER"),
                                QStringLiteral("STATUS:STRING")};
    // The purchase rows keep their five texts, so no row has a seller. The new column makes the
    // link to CLIENT ambiguous without adding a match: COUNT(#PURCHASE['SELLER']) gives 0 for c1.
    if (secondClientColumn) purchaseColumns << QStringLiteral("SELLER:REFERENCE>CLIENT");
    // The odd purchases carry the edge cases: p3 has no amount and a lower-case status, p5 has no
    // buyer, and the last row has no key and must stay out of every result although it names c1.
    // INVOICE has no links, and EMPLOYEE links to itself. PURCHASE has to stay second, since the
    // reload test picks it by index.
    return {
        {QStringLiteral("CLIENT"),
         {QStringLiteral("ID:STRING"), QStringLiteral("NAME:STRING")},
         {{"c1", "Alice"}, {"c2", "Bob"}, {"c3", "Carol"}},
         {{QStringLiteral("TOTAL"), QStringLiteral("SUM(#PURCHASE.AMOUNT)")}}},
        {QStringLiteral("PURCHASE"),
         purchaseColumns,
         {{"p1", "c1", "pr1", "10", "OPEN"},
          {"p2", "c1", "pr2", "20", "OPEN"},
          {"p3", "c1", "pr1", "", "open"},
          {"p4", "c3", "pr2", "5", "PAID"},
          {"p5", "", "pr2", "7", "OPEN"},
          {"~", "c1", "pr2", "99", "OPEN"}}},
        {QStringLiteral("PRODUCT"),
         {QStringLiteral("ID:STRING"), QStringLiteral("NAME:STRING")},
         {{"pr1", "Pen"}, {"pr2", "Ink"}}},
        {QStringLiteral("PAYMENT"),
         {QStringLiteral("ID:STRING"), QStringLiteral("PAYER:REFERENCE>CLIENT"), QStringLiteral("SUM:NUMBER")},
         {{"y1", "c1", "30"}}},
        {QStringLiteral("INVOICE"), {QStringLiteral("ID:STRING")}, {{"i1"}}},
        {QStringLiteral("EMPLOYEE"),
         {QStringLiteral("ID:STRING"), QStringLiteral("MANAGER:REFERENCE>EMPLOYEE")},
         {{"boss", ""}, {"e1", "boss"}, {"e2", "boss"}, {"e3", "e1"}}},
    };
}

// The expected text carries the kind of the value before it, so int:0 and real:0.0 would differ.
// An error is written as "raise:" and its message.
struct RowCase {
    const char* sheet;
    const char* key;
    const char* expression;
    const char* expected;
};

void runRowCases(MemoryStore& store, std::initializer_list<RowCase> cases) {
    for (const auto& c : cases) {
        // Variables are made anew for each case, because evaluating a path leaves the reached
        // cells in them and these must not carry over to the next expression.
        EvalVariables v = store.variablesFor(QString::fromLatin1(c.sheet), QString::fromLatin1(c.key));
        EXPECT_EQ(evalText(QString::fromUtf8(c.expression), v), QString::fromUtf8(c.expected))
            << c.sheet << "/" << c.key << ": " << c.expression;
    }
}

// Client c1 reaches p1, p2 and p3 with the amounts 10, 20 and none. SUM gives 30.0 and COUNT of
// the amounts gives 2, but AVERAGE gives 10.0, which is 30 over all three rows. Client c2 reaches
// nothing: COUNT, SUM and AVERAGE then give the integer 0, while MIN and MAX give none.
TEST(Requests, AggregatesOverReachedRows) {
    MemoryStore store(shopSheets());
    // Equality ignores case but COUNTDISTINCT does not: the statuses OPEN, OPEN and open all equal
    // 'open', yet count as two distinct values. COUNT over #PURCHASE#PRODUCT counts combinations
    // rather than products, so pr1, reached through p1 and p3, counts twice and the result is 3.
    // From pr2, Alice's only counted purchase is p2, as the other row of hers with that product
    // has no key.
    runRowCases(store, {
                           {"CLIENT", "c1", "COUNT(#PURCHASE)", "int:3"},
                           {"CLIENT", "c2", "COUNT(#PURCHASE)", "int:0"},
                           {"CLIENT", "c1", "SUM(#PURCHASE.AMOUNT)", "real:30.0"},
                           {"CLIENT", "c1", "AVERAGE(#PURCHASE.AMOUNT)", "real:10.0"},
                           {"CLIENT", "c2", "AVERAGE(#PURCHASE.AMOUNT)", "int:0"},
                           {"CLIENT", "c2", "SUM(#PURCHASE.AMOUNT)", "int:0"},
                           {"CLIENT", "c2", "MIN(#PURCHASE.AMOUNT)", "none"},
                           {"CLIENT", "c2", "MAX(#PURCHASE.AMOUNT)", "none"},
                           {"CLIENT", "c1", "MIN(#PURCHASE.AMOUNT)", "real:10.0"},
                           {"CLIENT", "c1", "MAX(#PURCHASE.AMOUNT)", "real:20.0"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE.AMOUNT, #PURCHASE.AMOUNT > 15)", "int:1"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE.AMOUNT)", "int:2"},
                           {"CLIENT", "c1", "COUNTDISTINCT(#PURCHASE.STATUS)", "int:2"},
                           {"CLIENT", "c1", "MAX(#PURCHASE.STATUS)", "text:OPEN"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE, #PURCHASE.STATUS = 'open')", "int:3"},
                           // Arithmetic over a text gives none, in the condition and in the summed values alike.
                           {"CLIENT", "c1", "COUNT(#PURCHASE, #PURCHASE.STATUS * 2 = 1)", "int:0"},
                           {"CLIENT", "c1", "SUM(#PURCHASE.AMOUNT) + #PURCHASE.STATUS", "none"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE) - 'x'", "none"},
                           // A path inside the condition starts from the folded row.
                           {"CLIENT", "c1", "COUNT(#PURCHASE, #PURCHASE#PRODUCT.NAME = 'Pen')", "int:2"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE#PRODUCT)", "int:3"},
                           {"CLIENT", "c1", "COUNTDISTINCT(#PURCHASE#PRODUCT.NAME)", "int:2"},
                           {"CLIENT", "c1", "COUNT(#PURCHASE['BUYER'])", "int:3"},
                           {"CLIENT", "c1", "TOTAL", "real:30.0"},
                           {"CLIENT", "c1", "SUM(#PURCHASE.AMOUNT) = TOTAL", "bool:true"},
                           {"PRODUCT", "pr2", "COUNT(#PURCHASE, #PURCHASE#CLIENT.NAME = 'Alice')", "int:1"},
                           {"EMPLOYEE", "boss", "COUNT(#EMPLOYEE['MANAGER'])", "int:2"},
                           {"EMPLOYEE", "e1", "COUNT(#EMPLOYEE['MANAGER'])", "int:1"},
                       });
}

// Outside an aggregate a path reads the first row it reaches, so #PURCHASE.AMOUNT gives 10.0 for
// c1, from p1, and none when no row is reached. Directions can mix: #CLIENT#PAYMENT goes forward
// from p1 to c1, then backward to y1 with its 30. A virtual column such as TOTAL can be read on
// the starting row but not through a path, where it counts as unknown.
TEST(Requests, VariablesReadReachedRows) {
    MemoryStore store(shopSheets());
    runRowCases(store, {
                           {"PURCHASE", "p1", "#CLIENT.NAME", "text:Alice"},
                           {"PURCHASE", "p1", "#CLIENT", "cell:CLIENT/c1"},
                           {"PURCHASE", "p1", "#CLIENT#PAYMENT.SUM", "real:30.0"},
                           {"PURCHASE", "p5", "#CLIENT.NAME", "none"},
                           {"PURCHASE", "p5", "HASVALUE(#CLIENT)", "bool:false"},
                           {"PURCHASE", "p1", "HASVALUE(#CLIENT.NAME)", "bool:true"},
                           {"PURCHASE", "p1", "#CLIENT.TOTAL", "raise:Unknown variable: CLIENT.TOTAL"},
                           {"PURCHASE", "p1", "#CLIENT.MISSING", "raise:Unknown variable: CLIENT.MISSING"},
                           {"PURCHASE", "p1", "#CLIENT#", "raise:Unknown variable: #CLIENT#"},
                           {"CLIENT", "c1", "#PURCHASE#PRODUCT.NAME", "text:Pen"},
                           {"CLIENT", "c1", "#PURCHASE.AMOUNT", "real:10.0"},
                           {"CLIENT", "c2", "#PURCHASE.AMOUNT", "none"},
                           // A sheet linked to itself reads the named column backward: the first direct report.
                           {"EMPLOYEE", "boss", "#EMPLOYEE['MANAGER']", "cell:EMPLOYEE/e1"},
                           {"EMPLOYEE", "e3", "#EMPLOYEE['MANAGER']", "none"},
                       });
}

TEST(Requests, RelationshipAndArgumentErrors) {
    MemoryStore store(shopSheets());
    // The type of a condition is checked as rows are folded, so COUNT(#PURCHASE, 1) raises for c1
    // but gives 0 for c2, which has no purchases. A wrong parameter count does not depend on such
    // rows. In EMPLOYEE the one link column matches twice because the sheet is at both ends of the
    // link, so the path has to name the column.
    runRowCases(store,
                {
                    {"CLIENT", "c1", "COUNT(#INVOICE)", "raise:Sheet 'CLIENT' can not reach sheet 'INVOICE'"},
                    {"CLIENT", "c1", "COUNT(#PURCHASE['AMOUNT'])",
                     "raise:Column 'AMOUNT' in sheet 'PURCHASE' does not reference 'CLIENT'"},
                    {"CLIENT", "c1", "COUNT(#EMPLOYEE)", "raise:Sheet 'CLIENT' can not reach sheet 'EMPLOYEE'"},
                    {"EMPLOYEE", "e1", "COUNT(#EMPLOYEE)",
                     "raise:Ambiguous relationship between 'EMPLOYEE' and 'EMPLOYEE': multiple columns match (MANAGER, "
                     "MANAGER)"},
                    {"CLIENT", "c1", "COUNT('x')", "raise:The first parameter of COUNT function must be a variable"},
                    {"CLIENT", "c1", "SUM(NAME)", "raise:Incorrect parameter type for collection in SUM"},
                    {"CLIENT", "c1", "COUNT(#PURCHASE, 1)", "raise:Incorrect parameter type for condition in COUNT"},
                    {"CLIENT", "c2", "COUNT(#PURCHASE, 1)", "int:0"},
                    {"CLIENT", "c1", "COUNT(#PURCHASE, 1, 2)", "raise:Wrong number of parameters in COUNT function"},
                    {"CLIENT", "c1", "COUNT(#PURCHASE.TOTAL)", "raise:Unknown variable: PURCHASE.TOTAL"},
                    {"CLIENT", "c1", "#MISSING.X", "raise:The following sheet(s) cannot be loaded : [MISSING]."},
                });
    // Two paths that start separately from the current sheet cannot be joined.
    EvalVariables v = store.variablesFor(QStringLiteral("CLIENT"), QStringLiteral("c1"));
    // Only the prefix is compared, which leaves the wording of this error free to change.
    EXPECT_TRUE(evalText(QStringLiteral("COUNT(#PURCHASE, #PAYMENT.SUM > 1)"), v).startsWith(QStringLiteral("raise:")));

    // With SELLER present a bare #PURCHASE no longer tells which link to follow from a client, and
    // the column in brackets settles it.
    MemoryStore twoLinks(shopSheets(true));
    runRowCases(
        twoLinks,
        {
            {"CLIENT", "c1", "COUNT(#PURCHASE)",
             "raise:Ambiguous relationship between 'CLIENT' and 'PURCHASE': multiple columns match (BUYER, SELLER)"},
            {"CLIENT", "c1", "COUNT(#PURCHASE['BUYER'])", "int:3"},
            {"CLIENT", "c1", "COUNT(#PURCHASE['SELLER'])", "int:0"},
        });
}

TEST(Requests, JoinedRequestSharesHopsByKey) {
    MemoryStore store(shopSheets());
    EvalVariables v = store.variablesFor(QStringLiteral("PURCHASE"), QStringLiteral("p1"));
    // The four paths spell out six hops but yield four sub-requests, as the hop to CLIENT is
    // shared by three of them. Naming BUYER does not split it off, since the key leaves the column
    // out and both spellings resolve to the same link.
    JoinedRequest r =
        RequestsMgr().buildJoinedRequest({QStringLiteral("#CLIENT"), QStringLiteral("#CLIENT#PURCHASE"),
                                          QStringLiteral("#PRODUCT"), QStringLiteral("#CLIENT['BUYER']#PAYMENT")},
                                         store, v);
    QStringList hops;
    // Each hop is written as key:table.column with > for forward and < for backward. The table is
    // the one that holds the reference column, not always the one reached: #CLIENT is listed under
    // PURCHASE.BUYER. The column is filled in even when the path did not name it.
    for (const auto& s : r.subRequests)
        hops << s.key + QLatin1Char(':') + s.tableName + QLatin1Char('.') + s.explicitColumn +
                    (s.isBackward() ? QLatin1String("<") : QLatin1String(">"));
    EXPECT_EQ(hops, (QStringList{
                        QStringLiteral("#CLIENT:PURCHASE.BUYER>"), QStringLiteral("#CLIENT#PURCHASE:PURCHASE.BUYER<"),
                        QStringLiteral("#PRODUCT:PURCHASE.ITEM>"), QStringLiteral("#CLIENT#PAYMENT:PAYMENT.PAYER<")}));

    // A column is split off only when the brackets hold a name and close the segment. With empty
    // brackets, or with text after them, the whole segment stays the table name.
    const std::pair<const char*, const char*> entries[] = {{"PURCHASE", "PURCHASE|"},
                                                           {"PURCHASE['BUYER']", "PURCHASE|BUYER"},
                                                           {"PURCHASE['']", "PURCHASE['']|"},
                                                           {"A['x']B", "A['x']B|"}};
    for (const auto& [segment, expected] : entries) {
        auto e = RequestsMgr::parseTableEntry(QString::fromLatin1(segment));
        EXPECT_EQ(e.tableName + QLatin1Char('|') + e.explicitColumn.value_or(QString()), QString::fromLatin1(expected));
    }
}

TEST(Requests, ExecuteLeavesTheLastCombinationInTheVariables) {
    MemoryStore store(shopSheets());
    EvalVariables v = store.variablesFor(QStringLiteral("CLIENT"), QStringLiteral("c1"));
    // The comparison serves only to make the expression mention the path; executeRequest looks for
    // the paths in it and yields the combinations.
    auto probe = filterParser().parseOrThrow(QStringLiteral("#PURCHASE#PRODUCT = #PURCHASE#PRODUCT"));
    auto results = RequestsMgr().executeRequest(*probe, v);
    QStringList reached;
    // A combination must hold a cell for the intermediate hop as well as for the end of the path,
    // as both results of findCell are dereferenced here.
    for (const auto& combination : results)
        reached << findCell(combination, QStringLiteral("#PURCHASE"))->key + QLatin1Char('>') +
                       findCell(combination, QStringLiteral("#PURCHASE#PRODUCT"))->key;
    EXPECT_EQ(reached, (QStringList{QStringLiteral("p1>pr1"), QStringLiteral("p2>pr2"), QStringLiteral("p3>pr1")}));
    // The variables passed in are changed by the run: after p1, p2 and p3 they still hold the cell
    // of p3. Code that needs its earlier bindings has to restore them or work on a copy.
    EXPECT_EQ(v.entries.value(QStringLiteral("#PURCHASE")).debugText(), QStringLiteral("cell:PURCHASE/p3"));
}

// In a dry run the paths are resolved and the condition's type is checked, but no row is folded:
// c1 would otherwise sum to 30.0 and here gives the integer 0. That is also why a text as
// condition raises, while a comparison with a text passes.
TEST(Requests, DryRunChecksPathsAndConditionWithoutFolding) {
    MemoryStore store(shopSheets());
    EvalVariables v = store.variablesFor(QStringLiteral("CLIENT"), QStringLiteral("c1"));
    v.mockEvaluation = true;
    EXPECT_EQ(evalText(QStringLiteral("COUNT(#PURCHASE, #PURCHASE.AMOUNT > 'x')"), v), QStringLiteral("int:0"));
    EXPECT_EQ(evalText(QStringLiteral("SUM(#PURCHASE.AMOUNT)"), v), QStringLiteral("int:0"));
    EXPECT_EQ(evalText(QStringLiteral("COUNT(#PURCHASE, 'x')"), v),
              QStringLiteral("raise:Incorrect parameter type for condition in COUNT"));
    EXPECT_EQ(evalText(QStringLiteral("COUNT(#INVOICE)"), v),
              QStringLiteral("raise:Sheet 'CLIENT' can not reach sheet 'INVOICE'"));
}

// One node evaluated for several rows in turn starts each evaluation from an empty accumulator.
TEST(Requests, AggregateNodeIsReusedAcrossRows) {
    MemoryStore store(shopSheets());
    auto tree = filterParser().parseOrThrow(QStringLiteral("SUM(#PURCHASE.AMOUNT, #PURCHASE.STATUS = 'OPEN')"));
    QStringList sums;
    // Client c1 comes first and last, so a total kept in the node would show as 60.0 at the end.
    // Client c3 has only a PAID purchase, which the condition drops, and its sum is the integer 0
    // as for c2, who has none.
    for (const char* key : {"c1", "c2", "c3", "c1"}) {
        EvalVariables v = store.variablesFor(QStringLiteral("CLIENT"), QString::fromLatin1(key));
        sums << tree->eval(v).debugText();
    }
    EXPECT_EQ(sums, (QStringList{QStringLiteral("real:30.0"), QStringLiteral("int:0"), QStringLiteral("int:0"),
                                 QStringLiteral("real:30.0")}));
}

// A node keeps its plan between rows; a sheet loaded anew (here with a second link column) is
// planned again.
TEST(Requests, PlanFollowsReloadedSheets) {
    // Two nodes are kept so that both directions are covered: the count goes backward from a
    // client to its purchases, the name forward from a purchase to its client. Each is evaluated
    // once before the reload, as only then is there a plan that could go stale.
    MemoryStore store(shopSheets());
    auto count = filterParser().parseOrThrow(QStringLiteral("COUNT(#PURCHASE)"));
    auto name = filterParser().parseOrThrow(QStringLiteral("#CLIENT.NAME"));
    EvalVariables client = store.variablesFor(QStringLiteral("CLIENT"), QStringLiteral("c1"));
    EXPECT_EQ(count->eval(client).debugText(), QStringLiteral("int:3"));
    EvalVariables purchase = store.variablesFor(QStringLiteral("PURCHASE"), QStringLiteral("p1"));
    EXPECT_EQ(name->eval(purchase).debugText(), QStringLiteral("text:Alice"));

    // Index 1 is PURCHASE, now with SELLER as a second link to CLIENT. The variables are taken
    // again afterwards so that they come from the new sheet, while the parsed nodes stay the same.
    store.reload(shopSheets(true)[1]);
    client = store.variablesFor(QStringLiteral("CLIENT"), QStringLiteral("c1"));
    EXPECT_THROW(count->eval(client), FilterAmbiguousRelationShip);
    purchase = store.variablesFor(QStringLiteral("PURCHASE"), QStringLiteral("p1"));
    EXPECT_THROW(name->eval(purchase), FilterAmbiguousRelationShip);
}

}  // namespace
