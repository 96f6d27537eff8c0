/*
 * Checks the English text and the public fields of the store's exceptions. The first test throws
 * each exception through a small function and compares what textOf() catches with the expected
 * sentence; the second builds exceptions without throwing them and reads their fields. These are
 * the exceptions' own texts, which stay in English and mostly name sheets by code.
 */
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

#include <functional>

namespace exceptions_test {

using namespace gridlark;

namespace {
// The exception is thrown by a function rather than kept as a value, so one array can hold cases
// of many types, and each object keeps its full type when it is caught by reference to the base.
struct TextCase {
    std::function<void()> raise;
    QString text;
};

// Returns the text of what raise throws, after checking two rules common to the AppException
// types: what() and toString() agree, and a stack trace was recorded. An exception of another type
// is not caught here and fails the test through GoogleTest.
QString textOf(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const AppException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), e.toString());
        EXPECT_FALSE(e.stackTrace().toString().isEmpty());
        return e.toString();
    }
    // ADD_FAILURE lets the function go on to its return; FAIL() returns without a value and would
    // not compile in a function that gives back a QString.
    ADD_FAILURE() << "nothing thrown";
    return {};
}
}  // namespace

TEST(Exceptions, CarryTheirEnglishText) {
    // Several cases fix the order of arguments of the same type: StoreColumnCountException("CLI",
    // 3, 5, 4) means row 3, 5 expected, 4 found. UpdateException puts the text of its cause
    // between its own prefix and a full stop, whether the cause is one of our exceptions or a
    // standard one.
    const TextCase cases[] = {
        {[] { throw StoreSheetException("CLI", QStringLiteral("Clients")); }, "The sheet CLI cannot be found."},
        {[] { throw StoreViewException(); }, "The view does not exist."},
        {[] { throw StoreRecordException("CLI", "42"); }, "The record [CLI,42] cannot be found."},
        {[] { throw StoreDuplicateKeyException("CLI", "K1"); }, "Duplicate primary key [CLI,K1]."},
        {[] { throw StoreColumnCountException("CLI", 3, 5, 4); }, "Row 3 of CLI has 4 column(s), 5 expected."},
        {[] { throw StoreReferencedRecordException("CLI", "7", "ORD", "Orders", "CUST"); },
         "The record [CLI,7] is still referenced by column CUST of sheet Orders (ORD)."},
        {[] { throw StoreReferencePairConflictException("ORD", "Orders", "C", "P", "Client", "Plan", "Smith", "P2"); },
         "Reference pairing on Orders would be invalid: Client 'Smith' / Plan 'P2'."},
        {[] {
             throw StoreUniqueConflictException("ORD", "Orders", {"A", "B"}, {"Name", "Town"}, {"Smith", "Paris"});
         },
         "Unique constraint on Orders violated: Name, Town = Smith, Paris."},
        {[] { throw StoreReferenceNotFoundException("Orders", "Client", "CLI", "Clients", "X9"); },
         "Reference 'X9' of column Client on Orders does not exist in CLI."},
        {[] { throw StoreBadMediaId(""); }, "Can't extract media id from url: "},
        {[] {
             throw UnavailableSheetsException({"A", "B"});
         },
         "The following sheet(s) cannot be loaded : [A, B]."},
        {[] { throw UnavailableSheetsException({}); }, "The following sheet(s) cannot be loaded : []."},
        {[] { throw CsvParseException(12, "unclosed quote"); }, "CsvParseException(line 12): unclosed quote"},
        {[] { throw LocatedRowWithoutMapException("LOC", "L1", "Locations"); },
         "The record [LOC,L1] has no map and cannot be opened."},
        {[] { throw BackStoreHttpException(409, QStringLiteral("{}")); }, "status code : 409"},
        {[] { throw StaleDataException(); }, "Data has been modified by another user. Please refresh and try again."},
        {[] { throw LoginFailedException(); }, "login failed"},
        {[] { throw UpdateException(nullptr, std::make_exception_ptr(BackStoreHttpException(500))); },
         "Error during update : status code : 500."},
        {[] { throw UpdateException(nullptr, std::make_exception_ptr(std::runtime_error("disk full"))); },
         "Error during update : disk full."},
    };
    for (const TextCase& c : cases) EXPECT_EQ(textOf(c.raise), c.text);
}

TEST(Exceptions, KeepTheirFields) {
    const BackStoreHttpException refused(400, QStringLiteral("{\"errorCode\":\"X\"}"));
    EXPECT_EQ(refused.statusCode, 400);
    EXPECT_EQ(refused.body, QStringLiteral("{\"errorCode\":\"X\"}"));
    // A body that was not given is nullopt, so a caller can tell it from an answer whose body is
    // empty.
    EXPECT_FALSE(BackStoreHttpException(401).body.has_value());

    const UnavailableSheetsException unavailable({"A"}, QStringList{"Alpha"});
    EXPECT_EQ(unavailable.sheetLabels, QStringList{"Alpha"});

    // A copy (as made when thrown) keeps text and fields.
    const StoreRecordException original("CLI", "42", QStringLiteral("Clients"));
    const StoreRecordException copy = original;
    EXPECT_EQ(copy.toString(), original.toString());
    EXPECT_EQ(copy.sheetLabel, QStringLiteral("Clients"));
}

}  // namespace exceptions_test
