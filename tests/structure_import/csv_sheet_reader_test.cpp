/*
 * Checks how CSV bytes become rows of text cells and how the separator is found. Tables of cases
 * feed three parameterised tests: bytes that read well, bytes refused with a line number, and
 * files whose separator is detected first and then handed to the read. Two single tests build
 * large inputs in code, one to show that detection rests on the head of the file, the other to
 * follow progress reports and cancelling. The cases share no state, so they can run in any order.
 */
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
    // Built from a string literal, which QByteArray reads up to its first null byte, so a case
    // with such a byte would need an explicit length.
    QByteArray bytes;
    QList<QStringList> rows;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CsvSheetReaderRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvSheetReaderRead, GivesTheCellsAsTyped) {
    const ReadCase& c = GetParam();
    // No separator is passed, so these cases rely on the default, the comma.
    EXPECT_EQ(CsvSheetReader::read(c.bytes), c.rows);
}

// In misplaced_quotes_kept, a quote inside an unquoted cell is plain text, so ab"c and 5" stay as
// they are, while "x"y closes its quotes after x and then takes y, giving xy. An empty line is a
// row with one empty cell and a lone comma a row with two, yet an empty file has no rows at all.
// Short rows are not padded.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSheetReaderRead,
    ::testing::Values(ReadCase{"crlf_lines", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
                      ReadCase{"lf_lines", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
                      ReadCase{"lone_cr_lines", "a,b\r1,2", {{"a", "b"}, {"1", "2"}}},
                      ReadCase{"mixed_line_ends", "a\r\nb\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}},
                      ReadCase{"numbers_kept_as_typed",
                               "007,1.50,0x10,+5, 42 ,1e3,-0",
                               {{"007", "1.50", "0x10", "+5", " 42 ", "1e3", "-0"}}},
                      ReadCase{"quoted_separators_and_line_ends",
                               "\"a,b\",\"x\r\ny\",\"p\nq\"\n2,3",
                               {{"a,b", "x\r\ny", "p\nq"}, {"2", "3"}}},
                      ReadCase{"doubled_quotes", "\"say \"\"hi\"\"\",\"\"\"\",\"\"", {{"say \"hi\"", "\"", ""}}},
                      ReadCase{"misplaced_quotes_kept", "ab\"c,\"x\"y,5\"", {{"ab\"c", "xy", "5\""}}},
                      ReadCase{"bom_dropped",
                               "\xEF\xBB\xBFname,age\n\xC3\xA9t\xC3\xA9,3",
                               {{"name", "age"}, {QStringLiteral("été"), "3"}}},
                      ReadCase{"ragged_rows", "a,b,c\n1\n,\nx,y", {{"a", "b", "c"}, {"1"}, {"", ""}, {"x", "y"}}},
                      ReadCase{"empty_lines_are_rows", "\n\r\n", {{""}, {""}}},
                      ReadCase{"last_line_without_end", "a\nb", {{"a"}, {"b"}}}, ReadCase{"empty_file", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    // Without a value it stands for a file that came with no bytes at all, which is refused,
    // unlike an empty file, which reads as no rows.
    std::optional<QByteArray> bytes;
    // Counted from 1. For a quote that is never closed it is the line where the quote opens, not
    // the one where the file ends.
    int line;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CsvSheetReaderFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(CsvSheetReaderFails, NamesTheLine) {
    const FailCase& c = GetParam();
    try {
        CsvSheetReader::read(c.bytes);
        // Reached when the read returns normally. An exception of another type is not caught here
        // and fails the test through GoogleTest.
        FAIL() << "read without error";
    } catch (const CsvParseException& e) {
        EXPECT_EQ(e.line, c.line) << e.reason.toStdString();
        EXPECT_FALSE(e.reason.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvSheetReaderFails,
                         ::testing::Values(FailCase{"no_bytes", std::nullopt, 1},
                                           FailCase{"latin1_bytes", QByteArray("a,b\nc,d\r\n\xE9t\xE9"), 3},
                                           FailCase{"truncated_sequence", QByteArray("ok\n\xC3"), 2},
                                           FailCase{"quote_never_closed", QByteArray("a\nb,\"open\nstill,open\n"), 2},
                                           FailCase{"closing_quote_doubled_away", QByteArray("\"x\"\""), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files as programs and people write them: the separator is found from their first lines, and
// the file read with it gives the cells.
struct DetectCase {
    const char* name;
    QByteArray bytes;
    QChar separator;
    QList<QStringList> rows;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class CsvSheetReaderDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(CsvSheetReaderDetect, FindsTheSeparatorAndReadsWithIt) {
    const DetectCase& c = GetParam();
    const QChar found = CsvSheetReader::detectSeparator(c.bytes);
    EXPECT_EQ(found, c.separator) << "found " << int(found.unicode());
    // The empty second argument means no progress callback. Reading with the separator just found
    // ties both halves together.
    EXPECT_EQ(CsvSheetReader::read(c.bytes, {}, found), c.rows);
}

// In semicolons_without_titles_every_line_with_commas, both separators occur twice on each line:
// "Pomme;1,5;2,3" splits into three cells either way. The semicolon has to win there, or decimal
// commas would cut the numbers. Separators inside quotes must not count either, as in "Dupont;
// Jean".
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSheetReaderDetect,
    ::testing::Values(
        DetectCase{"comma_release_table",
                   "version,codename,series,created,release,eol\n"
                   "6.06 LTS,Dapper Drake,dapper,2005-10-12,2006-06-01,2009-07-14\n"
                   "6.10,Edgy Eft,edgy,2006-06-01,2006-10-26,2008-04-25\n",
                   QLatin1Char(','),
                   {{"version", "codename", "series", "created", "release", "eol"},
                    {"6.06 LTS", "Dapper Drake", "dapper", "2005-10-12", "2006-06-01", "2009-07-14"},
                    {"6.10", "Edgy Eft", "edgy", "2006-06-01", "2006-10-26", "2008-04-25"}}},
        DetectCase{"comma_with_quoted_semicolons_and_one_in_a_note",
                   "name,comment\r\n\"Dupont; Jean\",\"a, b\"\r\nMartin,ok; fine\r\nDurand,\r\n",
                   QLatin1Char(','),
                   {{"name", "comment"}, {"Dupont; Jean", "a, b"}, {"Martin", "ok; fine"}, {"Durand", ""}}},
        DetectCase{
            "french_semicolons_bom_crlf_decimal_commas",
            "\xEF\xBB\xBFNom;Prix;Poids\r\nPomme;1,5;2,3\r\n\"P\xC3\xA2t\xC3\xA9; maison\";3,25;0,5\r\n",
            QLatin1Char(';'),
            {{"Nom", "Prix", "Poids"}, {"Pomme", "1,5", "2,3"}, {QStringLiteral("Pâté; maison"), "3,25", "0,5"}}},
        DetectCase{"semicolons_without_titles_every_line_with_commas",
                   "Pomme;1,5;2,3\nPoire;2,25;1,1\n",
                   QLatin1Char(';'),
                   {{"Pomme", "1,5", "2,3"}, {"Poire", "2,25", "1,1"}}},
        DetectCase{"tabs_with_commas_and_accents_in_cells",
                   "id\tlabel\tcity\n1\tRue de la Paix, 2\tParis\n2\t\xC3\x89t\xC3\xA9, hiver\tL\xC3\xA9vis\n",
                   QLatin1Char('\t'),
                   {{"id", "label", "city"},
                    {"1", "Rue de la Paix, 2", "Paris"},
                    {"2", QStringLiteral("Été, hiver"), QStringLiteral("Lévis")}}},
        DetectCase{"tabs_with_a_quoted_tab_and_line_break",
                   "a\tb\r\n\"x\ty\"\t\"two\r\nlines\"\r\n\r\nlast\tone",
                   QLatin1Char('\t'),
                   {{"a", "b"}, {"x\ty", "two\r\nlines"}, {""}, {"last", "one"}}},
        DetectCase{"one_column_stays_comma", "name\nAnn\nBob\n", QLatin1Char(','), {{"name"}, {"Ann"}, {"Bob"}}},
        DetectCase{"empty_file_stays_comma", "", QLatin1Char(','), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvSheetReaderDetect, LooksOnlyAtTheFirstLines) {
    // Twenty comma lines, then a long tail where semicolons would win: the head decides.
    QByteArray bytes;
    for (int i = 0; i < 20; ++i) bytes += "a" + QByteArray::number(i) + ",b\n";
    for (int i = 0; i < 5000; ++i) bytes += "x;y;z\n";
    EXPECT_EQ(CsvSheetReader::detectSeparator(bytes), QLatin1Char(','));
}

TEST(CsvSheetReaderProgress, ReportsAsItGoesAndStopsWhenAsked) {
    QByteArray bytes;
    // Each row spans two lines and holds two-byte letters, so progress is reported across quoted
    // line breaks and multi-byte text.
    for (int i = 0; i < 100'000; ++i) bytes += "r" + QByteArray::number(i) + ",\"\xC3\xA9t\xC3\xA9\nx\"\r\n";
    QList<qint64> reported;
    qint64 total = 0;
    const auto rows = CsvSheetReader::read(bytes, [&](qint64 done, qint64 all) {
        reported << done;
        total = all;
        // Returning true lets the read go on; false stops it.
        return true;
    });
    ASSERT_EQ(rows.size(), 100'000);
    EXPECT_EQ(rows.last(), (QStringList{"r99999", QStringLiteral("été\nx")}));
    ASSERT_GT(reported.size(), 2);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    // The last report comes before the end of the file, so a caller cannot wait for done to equal
    // total to know that the read is over.
    EXPECT_LT(reported.last(), total);

    int calls = 0;
    // The callback returns true on its first call and false on its second, when calls reaches 2.
    // The count checked below shows that it is not called again after refusing.
    EXPECT_THROW(CsvSheetReader::read(bytes, [&](qint64, qint64) { return ++calls < 2; }), CsvReadCancelled);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace gridlark
