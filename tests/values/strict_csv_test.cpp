#include "errors/store_exceptions.h"
#include "support/test_support.h"
#include "utils/strict_csv.h"

namespace gridlark {
namespace strict_csv_test {

using Records = QList<QStringList>;

TEST(StrictCsv, ReadsRecordsAndQuoting) {
    const std::pair<const char*, Records> cases[] = {
        {"", {}},
        {"a,b\r\n\r\nc", {{"a", "b"}, {"c"}}},  // blank line skipped
        {"a,b\n", {{"a", "b"}}},                // no extra record after the last break
        {"a\rb\nc\r\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {",", {{"", ""}}},
        {"a,", {{"a", ""}}},
        {"\"\"", {{""}}},
        {"\"\"\n\"\"", {{""}, {""}}},  // a record of one empty quoted field is not blank
        {"\"a\"\"b\"", {{"a\"b"}}},
        {"a\"b,c", {{"a\"b", "c"}}},  // a quote inside an unquoted field is ordinary
        {"\"x, y\",\"line1\nline2\"", {{"x, y", "line1\nline2"}}},
        {"\"a\r\nb\"", {{"a\r\nb"}}},
        {" a , b ", {{" a ", " b "}}},  // blanks belong to the fields
        {"007,1.50", {{"007", "1.50"}}},
        {"a,b,c\nd", {{"a", "b", "c"}, {"d"}}},  // records may differ in length
        {"\n\n\na\n\n", {{"a"}}},
        {"é,\"ü\"", {{"é", "ü"}}},
    };
    for (const auto& [text, records] : cases) {
        EXPECT_EQ(StrictCsv::parse(QString::fromUtf8(text)), records) << text;
    }
}

TEST(StrictCsv, MalformedQuotingNamesTheLine) {
    struct Case {
        const char* text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"\"a\" ,b", 1, "unexpected text after a closing quote"},
        {"\"a\"b", 1, "unexpected text after a closing quote"},
        {"x\ny\n\"a\"\"\"z", 3, "unexpected text after a closing quote"},
        {"\"one\ntwo\",x\n\"b\"c", 2, "unexpected text after a closing quote"},  // quoted breaks do not count
        {"a\r\n\r\n\"b\"c", 3, "unexpected text after a closing quote"},         // skipped blank lines do
        {"\"never closed", 1, "unterminated quoted field"},
        {"a\nb,\"c\nd", 2, "unterminated quoted field"},
        {"\"a\"\"", 1, "unterminated quoted field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            StrictCsv::parse(QString::fromUtf8(c.text));
            ADD_FAILURE() << "no error";
        } catch (const CsvParseException& error) {
            EXPECT_EQ(error.line, c.line);
            EXPECT_EQ(error.reason, c.reason);
            EXPECT_EQ(error.toString(), QStringLiteral("CsvParseException(line %1): %2").arg(c.line).arg(c.reason));
        }
    }
}

}  // namespace
}  // namespace gridlark
