/*
 * Evaluates filter expressions on small in-memory sheets and compares each result with a written
 * text. A store gives the variables of one row, a list of cases runs on them in order, and each
 * result is reduced to its debug text, or to "raise:" and the error, so that values and failures
 * are checked the same way. Values of computed columns stay in the variables between cases, so the
 * order of cases can matter. Texts of dates and numbers are also parsed straight through a column
 * descriptor. The time zone and the clock are shared by the whole process, so the tests that
 * change them hold the change only while they run.
 */
#include "filter_test_support.h"
#include "model/error_variable.h"
#include "support/test_support.h"

#include <QTimeZone>

#include <bit>
#include <charconv>
#include <random>
#include <string>
#include <vector>
#include <time.h>

using namespace gridlark;
using namespace gridlark::test;

namespace evaluation_test {

// One sheet of typed cells; row r1 holds values, r2 holds empty and unreadable cells.
MemoryStore typedStore() {
    // A header is a code, a type and what the type needs: REF points back at T itself, so r1's
    // "r2" names a row and r2's "nope" names none, and the text after "=" is KG's number pattern.
    // Two cells of r2 do read, on purpose: AT as a date without a time, and KG as 1500 from its
    // grouped text with the unit.
    return MemoryStore({
        {QStringLiteral("T"),
         {QStringLiteral("ID:STRING"), QStringLiteral("AMOUNT:NUMBER"), QStringLiteral("X:NUMBER"),
          QStringLiteral("NAME:STRING"), QStringLiteral("DAY:DATE"), QStringLiteral("AT:DATE+T"),
          QStringLiteral("REF:REFERENCE>T"), QStringLiteral("KG:NUMBER=#,##0 'kg'")},
         {{"r1", "12", "1", "abc", "2024-03-05 10:30", "2024-03-05 10:30", "r2", "12"},
          {"r2", "", "~", "", "garbage", "2024-03-09", "nope", "1,500 kg"}}},
    });
}

// Both members point at string literals, which outlive the case, and are read as UTF-8.
struct EvalCase {
    const char* expression;
    const char* expected;  // debug text of the value, or "raise:" and the error text
};

// The variables are taken by reference and serve every case in turn, so a computed column's value
// found by one case is what the next one reads. A mismatch is reported with its expression and the
// remaining cases still run.
void runCases(EvalVariables& v, std::initializer_list<EvalCase> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(evalText(QString::fromUtf8(c.expression), v), QString::fromUtf8(c.expected)) << c.expression;
}

// Fixes which mistakes give none and which raise. Binary arithmetic on kinds it cannot combine
// gives none, while NOT and unary minus raise for an operand of the wrong kind. Comparing a text
// with a number also gives none, and AND then refuses that none and names its side: 'a' = 1 AND
// TRUE raises for left.
TEST(Evaluation, LiteralsArithmeticAndComparisons) {
    MemoryStore store = typedStore();
    EvalVariables v = store.variablesFor(QStringLiteral("T"), QStringLiteral("r1"));
    // The kind counts as much as the number: 6 / 3 is real:2.0 although it divides evenly, while 2
    // * 3 - 1 stays int:5. INT rounds down, so -1.5 gives -2 and not -1. Booleans order true
    // before false, hence FALSE > TRUE is true. The NOT 5 inside the IF cases would raise if
    // evaluated, so their results prove that the branch not chosen is left alone.
    runCases(v, {
                    {"'abc'", "text:abc"},
                    {"\"abc\"", "text:abc"},
                    {"'abc", "text:abc"},
                    {"'it''s'", "text:it's"},
                    {"\"say \"\"hi\"\"\"", "text:say \"hi\""},
                    {"''''", "text:'"},
                    {"\"it's\"", "text:it's"},
                    {"'say \"hi\"'", "text:say \"hi\""},
                    {"'O''Brien' = 'o''brien'", "bool:true"},
                    {"3", "int:3"},
                    {"3.0", "real:3.0"},
                    {"3e0", "real:3.0"},
                    {"7 / 2", "real:3.5"},
                    {"6 / 3", "real:2.0"},
                    {"1 / 0", "real:Infinity"},
                    {"2 * 3 - 1", "int:5"},
                    {"'a' + 'b'", "text:ab"},
                    // Arithmetic never fails for the kinds of its operands: what it cannot combine gives none.
                    {"'a' - 1", "none"},
                    {"'a' - 'b'", "none"},
                    {"'a' * 2", "none"},
                    {"'a' / 2", "none"},
                    {"TRUE + 1", "none"},
                    {"'a' + 1", "none"},
                    {"1 + 'a'", "none"},
                    {"AMOUNT * NAME", "none"},
                    {"NAME / 2", "none"},
                    {"DAY * 2", "none"},
                    {"DAY - 'x'", "none"},
                    {"DAY + DAY", "none"},
                    {"(1, 2) + 1", "none"},
                    {"TRUE * FALSE", "none"},
                    // What it gives none for is then an absent value to whatever reads it.
                    {"'a' * 2 = 1", "none"},
                    // A NUMBER cell reads as a real number; its empty text as none.
                    {"AMOUNT", "real:12.0"},
                    {"AMOUNT = 12", "bool:true"},
                    {"AMOUNT + 1", "real:13.0"},
                    // A number typed without the unit of its column's pattern reads as the sheet reads it.
                    {"KG", "real:12.0"},
                    {"NAME", "text:abc"},
                    {"'abc' = 'ABC'", "bool:true"},
                    {"'b' > 'A'", "bool:true"},
                    {"'a' = 1", "none"},
                    {"'a' = 1 AND TRUE", "raise:Incorrect parameter type for left in AND"},
                    {"TRUE AND 'a' = 1", "raise:Incorrect parameter type for right in AND"},
                    {"FALSE OR 1", "raise:Incorrect parameter type for right in OR"},
                    {"TRUE OR FALSE", "bool:true"},
                    {"FALSE AND TRUE", "bool:false"},
                    {"TRUE > FALSE", "bool:false"},
                    {"FALSE > TRUE", "bool:true"},
                    {"2 >= 2.0", "bool:true"},
                    {"1 <> 2", "bool:true"},
                    {"(1, 'a'), 2", "[int:1, text:a, int:2]"},
                    {"(1, 2) = (1, 2)", "bool:true"},
                    {"NOT 5", "raise:Incorrect parameter type for operand in NOT"},
                    {"-'a'", "raise:Incorrect parameter type for operand in NEGATE"},
                    {"--AMOUNT", "real:12.0"},
                    {"INT(-1.5)", "int:-2"},
                    {"INT(10.1)", "int:10"},
                    {"ABS(-3)", "int:3"},
                    {"ABS(-2.5)", "real:2.5"},
                    {"ABS('x')", "raise:Incorrect parameter type  in ABS"},
                    {"TRUE", "bool:true"},
                    {"true", "raise:Unknown variable: true"},
                    {"TRUE()", "bool:true"},
                    {"UNKNOWN", "raise:Unknown variable: UNKNOWN"},
                    {"IF(X = 1, 'yes', NOT 5)", "text:yes"},
                    {"IF(X = 2, NOT 5, 'no')", "text:no"},
                    {"IF(TRUE, 1)", "raise:Wrong number of parameters in IF function"},
                    {"IF(1, 2, 3)", "raise:Incorrect parameter type for condition in IF"},
                });
    // The same expressions on a row whose AMOUNT is empty and whose X cannot be read: both arrive
    // as none, and an empty number is not 0, so AMOUNT = 0 is none and not false.
    EvalVariables empty = store.variablesFor(QStringLiteral("T"), QStringLiteral("r2"));
    // A none operand passes through where a wrong kind raises: NOT (AMOUNT = 0) gives none but NOT
    // 5 raises. IF with a none condition gives none without evaluating either branch, since NOT 5
    // would have raised, whereas a condition of 1 raises.
    runCases(empty, {
                        {"AMOUNT", "none"},
                        {"KG", "real:1500.0"},
                        {"AMOUNT = 0", "none"},
                        {"X", "none"},
                        {"IF(X = 1, 'yes', NOT 5)", "none"},
                        {"NOT (AMOUNT = 0)", "none"},
                        {"-AMOUNT", "none"},
                        // An absent operand still gives an absent result, whatever the other one holds.
                        {"AMOUNT * 2", "none"},
                        {"AMOUNT + 'x'", "none"},
                        {"DAY - 1", "none"},
                        {"ABS(AMOUNT)", "none"},
                        {"DAY(DAY)", "none"},
                    });
}

// Dates and numbers mix in days: a date plus or minus a number is a date, a date minus a date is a
// real count of days, and other mixes give none. Only a result outside the date range raises from
// the arithmetic itself, while the date functions also refuse arguments of the wrong kind or
// count.
TEST(Evaluation, DatesAndDateFunctions) {
    MemoryStore store = typedStore();
    EvalVariables v = store.variablesFor(QStringLiteral("T"), QStringLiteral("r1"));
    // DATE drops fractions and lets months and days roll over: month 0 would be December 2023, so
    // month -24 is two years earlier, December 2021. AT - DAY is 10.5 hours of 24, 0.4375, and 1 /
    // 86400000000 of a day is one microsecond. DATEDIF counts complete units, but a month end
    // completes a month: 31 January to 28 February is 1 month and 28 days. Its unit is
    // case-sensitive, so 'd' gives none. Going back from 1 March 2024 to 1 March 2023 crosses 29
    // February, hence -366.
    runCases(v, {
                    // A date column without time ignores the stored time; with time, a date-only text reads at 00:00.
                    {"DAY", "date:2024-03-05 00:00:00.000"},
                    {"AT", "date:2024-03-05 10:30:00.000"},
                    {"AT + 1", "date:2024-03-06 10:30:00.000"},
                    {"AT + 0.5", "date:2024-03-05 22:30:00.000"},
                    {"1 + AT", "date:2024-03-06 10:30:00.000"},
                    {"AT - 1", "date:2024-03-04 10:30:00.000"},
                    {"AT - (AT - 1.5)", "real:1.5"},
                    {"AT + 1 / 86400000000", "date:2024-03-05 10:30:00.000001"},
                    {"AT - DAY", "real:0.4375"},
                    {"AT > DAY", "bool:true"},
                    {"AT * 2", "none"},
                    {"1 - AT", "none"},
                    {"DATE(2024, 2, 30)", "date:2024-03-01 00:00:00.000"},
                    {"DATE(2024, 13, 1)", "date:2025-01-01 00:00:00.000"},
                    {"DATE(2024, 3, 0)", "date:2024-02-29 00:00:00.000"},
                    {"DATE(2024.9, 1.9, 1.9)", "date:2024-01-01 00:00:00.000"},
                    {"DATE(2024, -24, 1)", "date:2021-12-01 00:00:00.000"},
                    // Months roll over a year 0, which comes before year 1 and is a leap year.
                    {"DATE(0, 13, 1)", "date:0001-01-01 00:00:00.000"},
                    {"YEAR(DATE(0, 6, 1))", "int:0"},
                    {"YEAR(DATE(1, 1, 1) - 1)", "int:0"},
                    {"DATE(1, 1, 1) - DATE(0, 1, 1)", "real:366.0"},
                    {"DATE(2024, 1)", "raise:Wrong number of parameters in DATE function"},
                    {"DATE('2024', 1, 1)", "raise:Incorrect parameter type for year in DATE"},
                    // The month is none, which DATE refuses.
                    {"DATE(2024, X + NAME, 1)", "raise:Incorrect parameter type for month in DATE"},
                    {"DATE(2024, NAME, 1)", "raise:Incorrect parameter type for month in DATE"},
                    {"YEAR(AT)", "int:2024"},
                    {"MONTH(AT)", "int:3"},
                    {"DAY(AT)", "int:5"},
                    {"DAY('x')", "raise:Incorrect parameter type  in DAY"},
                    {"DAY(AT, AT)", "raise:Incorrect parameter type  in DAY"},
                    {"DATEDIF(DATE(2023, 1, 31), DATE(2023, 2, 28), 'M')", "int:1"},
                    {"DATEDIF(DATE(2023, 1, 31), DATE(2023, 2, 28), 'Y')", "int:0"},
                    {"DATEDIF(DATE(2023, 1, 31), DATE(2023, 2, 28), 'D')", "int:28"},
                    {"DATEDIF(DATE(2023, 1, 31), DATE(2023, 2, 28), 'd')", "none"},
                    {"DATEDIF(DATE(2024, 2, 29), DATE(2025, 2, 28), 'Y')", "int:1"},
                    {"DATEDIF(DATE(2020, 5, 10), DATE(2024, 5, 9), 'Y')", "int:3"},
                    {"DATEDIF(DATE(2020, 5, 10), DATE(2024, 5, 9), 'M')", "int:47"},
                    {"DATEDIF(DATE(2024, 3, 1), DATE(2023, 3, 1), 'Y')", "int:-1"},
                    {"DATEDIF(DATE(2024, 3, 1), DATE(2023, 3, 1), 'M')", "int:-12"},
                    {"DATEDIF(DATE(2024, 3, 1), DATE(2023, 3, 1), 'D')", "int:-366"},
                    {"DATEDIF(DAY, AT, 'D')", "int:0"},
                    {"DATEDIF(AT, AT)", "raise:Wrong number of parameters in DATEDIF function"},
                    {"DATEDIF(AT, 'x', 'D')", "raise:Incorrect parameter type for end in DATEDIF"},
                    {"DATEDIF(AT, AT, 1)", "raise:Incorrect parameter type for unit in DATEDIF"},
                    {"DATEDIF(AT, X + NAME, 'D')", "none"},
                    // Date-times keep within 100,000,000 days of the epoch: what would leave that
                    // range fails instead of wrapping round to some other date, and the days
                    // between its far ends are counted although their microseconds overflow 64 bits.
                    {"DATE(2024, 1, 1) + 99000000", "date:273076-10-17 00:00:00.000"},
                    {"DATE(2024, 1, 1) + 99999999", "raise:Date out of range"},
                    {"AT + 1e300", "raise:Date out of range"},
                    {"AT - 1e300", "raise:Date out of range"},
                    {"AT + 1 / 0", "raise:Date out of range"},
                    {"AT + 0 / 0", "raise:Date out of range"},
                    {"AT + 9223372036854775807", "raise:Date out of range"},
                    {"AT - (-9223372036854775807 - 1)", "raise:Date out of range"},
                    {"DATE(300000, 1, 1)", "raise:Date out of range"},
                    {"DATE(275000, 1, 1) - DATE(-271000, 1, 1)", "real:199422405.0"},  // 546,000 years of 365.2425 days
                    {"DATE(-271000, 1, 1) < DATE(275000, 1, 1)", "bool:true"},
                });
    // An unreadable date gives none, as an empty cell does, instead of raising.
    EvalVariables r2 = store.variablesFor(QStringLiteral("T"), QStringLiteral("r2"));
    runCases(r2, {
                     {"DAY", "none"},
                     {"AT", "date:2024-03-09 00:00:00.000"},
                 });
}

// A date-time's text writes years as DATE and YEAR count them (a year 0 before year 1, five and
// six digits far out), and a date column with time reads that text back to the same minute.
TEST(Evaluation, DateTextsAtTheEdgesReadBackAsStored) {
    // The cases below read no cell; the row only supplies variables to evaluate with.
    MemoryStore store = typedStore();
    EvalVariables v = store.variablesFor(QStringLiteral("T"), QStringLiteral("r1"));
    // Built by hand because the text is parsed directly, without a cell of a sheet. It must be a
    // column with time: one without would drop the hours, and the cases at noon and 23:59 would
    // not read back equal.
    const PersistentColumnDescriptor at(QStringLiteral("AT"), QStringLiteral("DATE"),
                                        std::make_shared<DateSpecificDescriptor>(QString(), true), QStringLiteral("AT"),
                                        {}, false, false, false, false);
    // Times here are whole minutes, since the round trip keeps no more than that: 1 / 1440 of a
    // day is one minute and 1439 / 1440 is 23:59. Leap days follow the Gregorian rule carried back
    // before year 0: -4 has a 29 February, while in -1 and 1900 that day rolls over to 1 March. A
    // negative year is padded to four digits after its sign.
    const std::pair<const char*, const char*> cases[] = {
        {"DATE(0, 1, 1)", "0000-01-01 00:00:00.000"},
        {"DATE(0, 2, 29)", "0000-02-29 00:00:00.000"},  // year 0 is a leap year
        {"DATE(1, 1, 1) - 1 / 1440", "0000-12-31 23:59:00.000"},
        {"DATE(-1, 2, 29)", "-0001-03-01 00:00:00.000"},
        {"DATE(-4, 2, 29) + 0.5", "-0004-02-29 12:00:00.000"},
        {"DATE(-24, 3, 1)", "-0024-03-01 00:00:00.000"},
        {"DATE(-999, 12, 31)", "-0999-12-31 00:00:00.000"},
        {"DATE(1900, 2, 29)", "1900-03-01 00:00:00.000"},
        {"DATE(2000, 2, 29)", "2000-02-29 00:00:00.000"},
        {"DATE(9999, 12, 31) + 1439 / 1440", "9999-12-31 23:59:00.000"},
        {"DATE(10000, 1, 1)", "10000-01-01 00:00:00.000"},
        {"DATE(-271820, 1, 1)", "-271820-01-01 00:00:00.000"},
        {"DATE(275759, 12, 31)", "275759-12-31 00:00:00.000"},
    };
    for (const auto& [expression, text] : cases) {
        SCOPED_TRACE(expression);
        // Evaluated without evalText because the value itself is needed, both for its text and for
        // the comparison after reading back.
        const EvalValue value = filterParser().parseOrThrow(QString::fromUtf8(expression))->eval(v);
        // Stops the test here, as the text of another kind of value would say nothing about dates.
        ASSERT_TRUE(value.isDateTime()) << value.debugText().toStdString();
        EXPECT_EQ(value.toText(), QString::fromUtf8(text));
        const EvalValue read = Variable::parse(&at, std::optional<QString>(value.toText()));
        // Compares the values and not their texts, so the parsed date must equal the one that was
        // written, not merely print like it.
        EXPECT_TRUE(read == value) << read.debugText().toStdString();
    }
}

// Where the local clock jumps: a stored time that the jump skips reads as the instant the clock
// shows after it, a time it shows twice reads as itself, a midnight that does not exist as the
// first instant of that day, and a day added is 24 hours.
TEST(Evaluation, DateTextsWhereTheClockChanges) {
    // TZ belongs to the process and later tests read local times too, so it is put back at the
    // end. Whether it was set is kept apart from its text, so that an empty variable is restored
    // as empty and an unset one is removed.
    const QByteArray savedZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    struct Case {
        const char* zone;
        const char* stored;  // in a date column with time, or an expression when it has a "("
        const char* text;
    };
    // On 31 March 2024 Paris goes from 02:00 to 03:00: 02:30 does not exist and reads as 03:30,
    // midnight plus 3 hours shows 04:00, and midnight plus 24 hours shows 01:00 the next day. In
    // Santiago the skipped hour starts at midnight, so that day begins at 01:00. The last two
    // zones lie near opposite ends of the offsets from UTC and are tried near the two ends of the
    // date range.
    const Case cases[] = {
        {"Europe/Paris", "2024-03-31 02:30", "2024-03-31 03:30:00.000"},
        {"Europe/Paris", "2024-03-31 01:59", "2024-03-31 01:59:00.000"},
        {"Europe/Paris", "2024-10-27 02:30", "2024-10-27 02:30:00.000"},
        {"Europe/Paris", "DATE(2024, 3, 31) + 1", "2024-04-01 01:00:00.000"},
        {"Europe/Paris", "DATE(2024, 3, 31) + 3 / 24", "2024-03-31 04:00:00.000"},
        {"Europe/Paris", "DATE(0, 1, 1)", "0000-01-01 00:00:00.000"},
        {"America/Santiago", "DATE(2022, 9, 11)", "2022-09-11 01:00:00.000"},
        {"America/Santiago", "2022-09-11 00:30", "2022-09-11 01:30:00.000"},
        {"Pacific/Kiritimati", "DATE(-271820, 1, 1)", "-271820-01-01 00:00:00.000"},
        {"Pacific/Pago_Pago", "DATE(275759, 12, 31) + 1439 / 1440", "275759-12-31 23:59:00.000"},
    };
    // The check in this loop is an EXPECT on purpose: an ASSERT would return from the test before
    // the zone is restored.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.stored);
        qputenv("TZ", c.zone);
        // The C library keeps the zone it last read, so a new TZ counts only after this call. The
        // store and its variables are made afterwards, so that the cell is read under the zone of
        // its case.
        tzset();
        MemoryStore store({{QStringLiteral("T"),
                            {QStringLiteral("ID:STRING"), QStringLiteral("AT:DATE+T")},
                            {{"r1", QString::fromUtf8(c.stored)}}}});
        EvalVariables v = store.variablesFor(QStringLiteral("T"), QStringLiteral("r1"));
        // A case with a "(" is evaluated as an expression; its text also sits in the AT cell, but
        // nothing reads that cell then. Other cases evaluate AT and so go through the parsing of a
        // stored date.
        const QString expression =
            QString::fromUtf8(c.stored).contains(QLatin1Char('(')) ? QString::fromUtf8(c.stored) : QStringLiteral("AT");
        EXPECT_EQ(evalText(expression, v), QStringLiteral("date:") + QString::fromUtf8(c.text));
    }
    if (hadZone)
        qputenv("TZ", savedZone);
    else
        qunsetenv("TZ");
    // Needed after either branch, or the library would go on using the zone of the last case.
    tzset();
}

// The clock is set to 10:31:45.123 and NOW gives 10:31:00, so it drops seconds and milliseconds;
// TODAY drops the whole time of day.
TEST(Evaluation, NowAndTodayFollowTheClock) {
    ScopedVirtualClock clock;
    // The time is built as local time and turned into milliseconds since the epoch, so the
    // expected texts hold in whatever zone the test runs.
    clock.clock().now_ = QDateTime(QDate(2024, 3, 5), QTime(10, 31, 45, 123)).toMSecsSinceEpoch();
    EvalVariables v;
    runCases(v, {
                    {"NOW()", "date:2024-03-05 10:31:00.000"},
                    {"TODAY()", "date:2024-03-05 00:00:00.000"},
                });
}

// CURRENT gives the key of the parent row when its argument names the parent's sheet. Another
// sheet or an argument that is not a text gives none, so a filter using it finds no match instead
// of failing.
TEST(Evaluation, CurrentReadsTheParentRow) {
    EvalVariables v;
    v.sheetName = QStringLiteral("CLIENT");
    v.sheetItemId = QStringLiteral("c1");
    runCases(v, {{"CURRENT('CLIENT')", "text:c1"}, {"CURRENT('OTHER')", "none"}, {"CURRENT(1)", "none"}});
}

// HASVALUE accepts a column, but refuses a text literal and the result of a sum, even when that
// sum is a number: AMOUNT passes and AMOUNT + 1 raises. TRUE is accepted and counts as a value.
TEST(Evaluation, HasValue) {
    MemoryStore store = typedStore();
    EvalVariables v = store.variablesFor(QStringLiteral("T"), QStringLiteral("r1"));
    runCases(v, {
                    {"HASVALUE(REF)", "bool:true"},
                    {"HASVALUE(AMOUNT)", "bool:true"},
                    {"HASVALUE('x')", "raise:Incorrect parameter type  in HASVALUE"},
                    {"HASVALUE(AMOUNT + 1)", "raise:Incorrect parameter type  in HASVALUE"},
                    {"HASVALUE(NAME, AMOUNT)", "raise:Wrong number of parameters in HASVALUE function"},
                    {"HASVALUE(TRUE)", "bool:true"},
                });
    // Absent values answer false here instead of passing none on, as arithmetic and comparisons
    // do. The cell's text alone is not enough: "~", "garbage" and "nope" are not empty, yet none
    // of them counts as a value.
    EvalVariables r2 = store.variablesFor(QStringLiteral("T"), QStringLiteral("r2"));
    runCases(r2, {
                     {"HASVALUE(REF)", "bool:false"},  // names no row
                     {"HASVALUE(AMOUNT)", "bool:false"},
                     {"HASVALUE(X)", "bool:false"},
                     {"HASVALUE(DAY)", "bool:false"},  // does not read as a date
                 });
}

// Virtual columns are computed on demand, once per row; failures become error values.
TEST(Evaluation, VirtualColumns) {
    // The last list pairs each computed column with its expression. SELF reads itself, PING and
    // PONG read each other, since N is 4 and the IF takes PING, and VIA enters that loop from
    // outside. BAD parses but names an unknown variable, while BROKEN does not parse.
    MemoryStore store({
        {QStringLiteral("S"),
         {QStringLiteral("ID:STRING"), QStringLiteral("N:NUMBER")},
         {{"k", "4"}},
         {{QStringLiteral("DOUBLE"), QStringLiteral("N * 2")},
          {QStringLiteral("QUAD"), QStringLiteral("DOUBLE * 2")},
          {QStringLiteral("EMPTY"), QString()},
          {QStringLiteral("BAD"), QStringLiteral("MISSING + 1")},
          {QStringLiteral("BROKEN"), QStringLiteral("N +* 2 (")},
          {QStringLiteral("SELF"), QStringLiteral("SELF + 1")},
          {QStringLiteral("PING"), QStringLiteral("PONG + 1")},
          {QStringLiteral("PONG"), QStringLiteral("IF(N > 0, PING, 0)")},
          {QStringLiteral("VIA"), QStringLiteral("PING")},
          {QStringLiteral("TWICE_ID"), QStringLiteral("ID * 2")},
          {QStringLiteral("BAD_TWICE"), QStringLiteral("BAD * 2")}}},
    });
    // One set of variables serves the whole test, because the checks below look into the values it
    // has gathered.
    EvalVariables v = store.variablesFor(QStringLiteral("S"), QStringLiteral("k"));
    // QUAD needs DOUBLE, so 4 becomes 8 and then 16, and DOUBLE is left among the kept values
    // without having been asked for by name. EMPTY has no expression and gives an empty text, not
    // none, which HASVALUE still counts as no value.
    runCases(v, {
                    {"QUAD", "real:16.0"},
                    {"EMPTY", "text:"},
                    {"HASVALUE(EMPTY)", "bool:false"},
                    {"HASVALUE(DOUBLE)", "bool:true"},
                    {"BAD = 'anything'", "bool:true"},
                });
    // The values computed for the row are kept for it, and a kept value is read, not recomputed.
    EXPECT_EQ(v.virtualColumns->value(QStringLiteral("DOUBLE")).debugText(), QStringLiteral("real:8.0"));
    // Plants a value the expression cannot give: recomputing DOUBLE would return real:8.0, so
    // int:1 proves that the kept one was read.
    v.virtualColumns->insert(QStringLiteral("DOUBLE"), EvalValue::integer(1));
    runCases(v, {{"DOUBLE", "int:1"}});

    // Loops must end as error values like other failures; without a guard, PING and PONG would
    // call each other until the stack ran out.
    const char* failing[] = {"BAD", "BROKEN", "SELF", "PING", "PONG", "VIA"};
    for (const char* name : failing) {
        // Only the column's name is parsed here, which succeeds even for BROKEN. The failure of
        // the column's own expression has to come back as a value and not as an exception, which
        // would end the test.
        EvalValue value = filterParser().parseOrThrow(QString::fromLatin1(name))->eval(v);
        ASSERT_TRUE(value.isError()) << name << " " << value.debugText().toStdString();
        EXPECT_TRUE(value.toText().startsWith(QStringLiteral("__ERROR__"))) << name;
    }
    // The error keeps its reason and the expression it came from, so a failed column can be
    // explained after the evaluation is over.
    EXPECT_EQ(v.virtualColumns->value(QStringLiteral("BAD")).asError()->errorText(),
              QStringLiteral("Unknown variable: MISSING"));
    EXPECT_EQ(v.virtualColumns->value(QStringLiteral("BAD")).asError()->expression(), QStringLiteral("MISSING + 1"));
    // A text column times a number is an empty value, not a failure; an error value is an operand
    // arithmetic cannot combine, so a column computed from a failed one is empty too, while the
    // failed one keeps its error.
    runCases(v, {
                    {"TWICE_ID", "none"},
                    {"BAD_TWICE", "none"},
                    {"BROKEN + 1", "none"},
                    {"1 - BAD", "none"},
                    {"BAD * BAD", "none"},
                    {"BROKEN / 2", "none"},
                });
    EXPECT_TRUE(v.virtualColumns->value(QStringLiteral("BROKEN")).isError());
    EXPECT_TRUE(v.virtualColumns->value(QStringLiteral("BAD")).isError());
}

TEST(Evaluation, ValueTexts) {
    const std::pair<EvalValue, const char*> cases[] = {
        {EvalValue::real(3.0), "3.0"},      {EvalValue::real(0.1), "0.1"},
        {EvalValue::real(1e21), "1e+21"},   {EvalValue::real(1e20), "100000000000000000000.0"},
        {EvalValue::real(1e-7), "1e-7"},    {EvalValue::real(0.000001), "0.000001"},
        {EvalValue::real(-2.5), "-2.5"},    {EvalValue::real(1.0 / 3), "0.3333333333333333"},
        {EvalValue::integer(-4), "-4"},     {EvalValue(), "null"},
        {EvalValue::boolean(true), "true"}, {EvalValue::cell({QStringLiteral("S"), QStringLiteral("k")}), ""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.toText(), QString::fromLatin1(text)) << text;
}

// A stored number of a plain pattern is the double nearest to its decimal text, whichever way it
// is read: short texts are read apart from long ones, so both sides of that line are here, with
// signs, zeros, a point first and the ties between two doubles.
TEST(Evaluation, StoredDecimalsReadAsTheirNearestDouble) {
    // A number column with the default pattern, so the texts below carry no unit.
    const PersistentColumnDescriptor column(QStringLiteral("AMOUNT"), QStringLiteral("NUMBER"),
                                            std::make_shared<NumberFormatDescriptor>(), QStringLiteral("AMOUNT"), {},
                                            false, false, false, false);
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
    // 9007199254740992. 4503599627370497.5 is such a tie with a decimal point and goes to
    // 4503599627370498. Texts of 15 and 16 digits stand side by side, and the last four are not
    // plain decimals.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "-0.00",
                                      ".25",
                                      "-.5",
                                      "12",
                                      "1234.56",
                                      "0.1",
                                      "0.3",
                                      "2.675",
                                      "1.005",
                                      "9007199254740993",
                                      "999999999999999",
                                      "99999999999999.9",
                                      "9999999999999999",
                                      "0.000000000000001",
                                      "0.0000000000000001",
                                      "123456789012345.6",
                                      "000000000000000012.5",
                                      "4503599627370497.5",
                                      "1e5",
                                      "12.",
                                      "-",
                                      "1.2.3"};
    // The seed is fixed and this generator's sequence is set by the C++ standard, so a failing
    // text comes back on the next run. Plain remainders are used because the library's
    // distributions may differ between implementations.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 20000; ++i) {
        const int digits = 1 + int(random() % 18);
        std::string text = random() % 4 == 0 ? "-" : "";
        // Ranges from 0 to the number of digits. Either end writes no point at all, since the loop
        // below adds one only before a digit that is not the first: with 3 digits, 1 gives a text
        // like "4.07", while 0 and 3 give a whole number like "407".
        const int point = int(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) text += '.';
            text += char('0' + random() % 10);
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        double expected = 0;
        // The reference value: from_chars rounds to the nearest double and does not depend on the
        // locale.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
        // Reading to the end of the text rules out "-" and "1.2.3", where from_chars fails or
        // stops early. It does accept "1e5" and "12.", so these need the two tests that follow. No
        // text in the list is empty, which back() requires.
        const bool plain = error == std::errc() && end == text.data() + text.size() &&
                           text.find('e') == std::string::npos && text.back() != '.';
        const QString raw = QString::fromStdString(text);
        const EvalValue read = Variable::parse(&column, &raw);
        // The parse above has already run, so these texts still pass through it, but no result is
        // required of them.
        if (!plain) continue;  // read the long way, or not at all
        ASSERT_TRUE(read.isReal()) << text;
        // Compares the bits, with no tolerance: a result one step away from the nearest double
        // fails, and so does 0 for "-0", which == would accept.
        EXPECT_EQ(std::bit_cast<quint64>(read.asReal()), std::bit_cast<quint64>(expected)) << text;
    }
}

}  // namespace
