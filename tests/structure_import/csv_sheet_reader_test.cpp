#include "utils/csv_sheet_reader.h"

#include "errors/store_exceptions.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace gridlark {
namespace csv_sheet_reader_test {

struct ReadCase {
    const char* name;
    QByteArray bytes;
    QList<QStringList> rows;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CsvSheetReaderRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvSheetReaderRead, GivesTheCellsAsTyped) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(CsvSheetReader::read(c.bytes), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSheetReaderRead,
    ::testing::Values(
        ReadCase{"crlf_lines", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"lf_lines", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"lone_cr_lines", "a,b\r1,2", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"mixed_line_ends", "a\r\nb\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        ReadCase{"numbers_kept_as_typed", "007,1.50,0x10,+5, 42 ,1e3,-0",
                 {{"007", "1.50", "0x10", "+5", " 42 ", "1e3", "-0"}}},
        ReadCase{"quoted_separators_and_line_ends", "\"a,b\",\"x\r\ny\",\"p\nq\"\n2,3",
                 {{"a,b", "x\r\ny", "p\nq"}, {"2", "3"}}},
        ReadCase{"doubled_quotes", "\"say \"\"hi\"\"\",\"\"\"\",\"\"", {{"say \"hi\"", "\"", ""}}},
        ReadCase{"misplaced_quotes_kept", "ab\"c,\"x\"y,5\"", {{"ab\"c", "xy", "5\""}}},
        ReadCase{"bom_dropped", "\xEF\xBB\xBFname,age\n\xC3\xA9t\xC3\xA9,3",
                 {{"name", "age"}, {QStringLiteral("été"), "3"}}},
        ReadCase{"ragged_rows", "a,b,c\n1\n,\nx,y", {{"a", "b", "c"}, {"1"}, {"", ""}, {"x", "y"}}},
        ReadCase{"empty_lines_are_rows", "\n\r\n", {{""}, {""}}},
        ReadCase{"last_line_without_end", "a\nb", {{"a"}, {"b"}}},
        ReadCase{"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    std::optional<QByteArray> bytes;
    int line;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CsvSheetReaderFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(CsvSheetReaderFails, NamesTheLine) {
    const FailCase& c = GetParam();
    try {
        CsvSheetReader::read(c.bytes);
        FAIL() << "read without error";
    } catch (const CsvParseException& e) {
        EXPECT_EQ(e.line, c.line) << e.reason.toStdString();
        EXPECT_FALSE(e.reason.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSheetReaderFails,
    ::testing::Values(FailCase{"no_bytes", std::nullopt, 1},
                      FailCase{"latin1_bytes", QByteArray("a,b\nc,d\r\n\xE9t\xE9"), 3},
                      FailCase{"truncated_sequence", QByteArray("ok\n\xC3"), 2},
                      FailCase{"quote_never_closed", QByteArray("a\nb,\"open\nstill,open\n"), 2},
                      FailCase{"closing_quote_doubled_away", QByteArray("\"x\"\""), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvSheetReaderProgress, ReportsAsItGoesAndStopsWhenAsked) {
    QByteArray bytes;
    for (int i = 0; i < 100'000; ++i) bytes += "r" + QByteArray::number(i) + ",\"\xC3\xA9t\xC3\xA9\nx\"\r\n";
    QList<qint64> reported;
    qint64 total = 0;
    const auto rows = CsvSheetReader::read(bytes, [&](qint64 done, qint64 all) {
        reported << done;
        total = all;
        return true;
    });
    ASSERT_EQ(rows.size(), 100'000);
    EXPECT_EQ(rows.last(), (QStringList{"r99999", QStringLiteral("été\nx")}));
    ASSERT_GT(reported.size(), 2);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_LT(reported.last(), total);

    int calls = 0;
    EXPECT_THROW(CsvSheetReader::read(bytes, [&](qint64, qint64) { return ++calls < 2; }), CsvReadCancelled);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace gridlark
