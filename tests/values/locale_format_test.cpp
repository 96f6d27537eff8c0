/*
 * Checks the reading and writing of numbers and dates by pattern and locale. Tables of cases fix
 * the expected texts and values. Two further tests run the same inputs through NumberPattern or
 * DatePattern and through ICU set up by hand in IcuNumberFormat or IcuDateReader, and demand the
 * same result, because the formats take shortcuts for plain numbers and numeric dates. The random
 * inputs come from fixed seeds, so a failure can be repeated. The last tests cover locale date
 * patterns and the shortest text of a double.
 */
#include "platform/locale_format.h"
#include "support/test_support.h"

#include <QRandomGenerator>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace gridlark {
namespace locale_format_test {

// A minFractionDigits of 0 or more replaces the minimum the pattern sets, and -1 keeps the
// pattern's own, so "#,##0.00" with -1 still writes 1234.5 with two decimals.
struct FormatCase {
    const char* locale;
    const char* pattern;
    int minFractionDigits;
    double value;
    const char* text;
};

// The pattern sets the most digits written: eleven "#" cut 1/3 to eleven 3s, and three round
// 1234567.8915 to .892. "%" multiplies by 100, so 0.25 gives 25%. The pattern itself is written
// with "." and "," in each locale; only the output takes the locale's symbols, as "1234,5" in
// French.
TEST(NumberPattern, FormatsPatternsWithTheSymbolsOfTheLocale) {
    const FormatCase cases[] = {
        // The default stored pattern: no grouping, up to 11 fraction digits, no leading zero.
        {"en", ".###########", 0, 1234.5, "1234.5"},
        {"en", ".###########", 0, 3.0, "3"},
        {"en", ".###########", 0, 0.5, ".5"},
        {"en", ".###########", 0, 1.0 / 3, ".33333333333"},
        {"en", ".###########", 0, -2.25, "-2.25"},
        {"fr", ".###########", 0, 1234.5, "1234,5"},
        {"fr", ".###########", 0, 0.5, ",5"},
        // Patterns decide grouping and fraction digits.
        {"en", "#,##0.00", -1, 1234.5, "1,234.50"},
        {"fr", "#,##0.00", -1, 1234.5, "1\u202F234,50"},
        {"en", "#,##0.###", -1, 1234567.8915, "1,234,567.892"},
        {"en", "0.00 'kg'", -1, 3, "3.00 kg"},
        {"en", "#%", -1, 0.25, "25%"},
        // A language without symbols of its own falls back to "en".
        {"zz", "#,##0.00", -1, 1234.5, "1,234.50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.pattern);
        EXPECT_EQ(NumberPattern::get(c.pattern, c.locale, c.minFractionDigits).format(c.value),
                  QString::fromUtf8(c.text));
    }
}

// An empty value marks a text that has to be refused.
struct ParseCase {
    const char* locale;
    const char* pattern;
    const char* text;
    std::optional<double> value;
};

// The number has to fill the whole text: "12abc" and " 12" both hold a 12 but are refused, while
// "12." is accepted as 12. A percent is divided back, so "25%" reads as 0.25.
TEST(NumberPattern, ReadsOnlyWholeNumbersOfTheFormat) {
    const ParseCase cases[] = {
        {"en", ".###########", "1234.5", 1234.5},
        {"en", ".###########", ".5", 0.5},
        {"en", ".###########", "-3", -3},
        {"en", ".###########", "12.", 12},
        {"en", "#,##0.00", "1,234.50", 1234.5},  // grouped computed numbers read back
        {"fr", ".###########", "12,750", 12.75},
        {"fr", "#,##0.00", "1 234,5", 1234.5},  // a plain blank for the narrow one
        {"fr", "#,##0.00", "1\u202F234,5", 1234.5},
        {"en", "#%", "25%", 0.25},
        {"en", ".###########", "abc", std::nullopt},
        {"en", ".###########", "12abc", std::nullopt},
        {"en", ".###########", "", std::nullopt},
        {"en", ".###########", " 12", std::nullopt},
        {"en", ".###########", "1.2.3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.pattern + " [" + c.text + "]");
        const auto& format = NumberPattern::get(c.pattern, c.locale);
        auto value = format.tryParse(QString::fromUtf8(c.text));
        EXPECT_EQ(value, c.value);
        if (!c.value) {
            // parse and tryParse have to agree on what is refused: one throws where the other
            // returns nothing.
            EXPECT_THROW(format.parse(QString::fromUtf8(c.text)), FormatError);
        }
    }
}

// ICU alone, built as NumberPattern builds its formats, to check the plain decimal shortcut
// against.
class IcuNumberFormat {
public:
    IcuNumberFormat(const char* pattern, const char* locale, int minFractionDigits) {
        UErrorCode status = U_ZERO_ERROR;
        auto symbols = std::make_unique<icu::DecimalFormatSymbols>(icu::Locale(locale), status);
        UParseError error;
        // DecimalFormat takes ownership of the symbols it is given, hence the release; keeping
        // them in the unique_ptr as well would delete them twice.
        format_ = std::make_unique<icu::DecimalFormat>(icu::UnicodeString::fromUTF8(pattern), symbols.release(), error,
                                                       status);
        // A negative count leaves the minimum that came from the pattern.
        if (minFractionDigits >= 0) format_->setMinimumFractionDigits(minFractionDigits);
    }
    QString format(double value) const {
        icu::UnicodeString out;
        format_->format(value, out);
        // Both sides hold UTF-16 units, so the buffer can be read as QChar. The constructor copies
        // them, and the string stays valid after out is gone.
        return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
    }
    std::optional<double> parse(const QString& text) const {
        // On an empty text the end check below would compare 0 with 0 and pass, so the refusal is
        // made here.
        if (text.isEmpty()) return std::nullopt;
        icu::UnicodeString input(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        icu::Formattable result;
        icu::ParsePosition position(0);
        format_->parse(input, result, position);
        // ICU stops at the first character it cannot use and still reports a number: "12abc" ends
        // at index 2 of 5. Asking for the end of the text turns that partial reading into a
        // refusal.
        if (position.getIndex() != input.length() || position.getErrorIndex() >= 0) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        const double value = result.getDouble(status);
        if (U_FAILURE(status)) return std::nullopt;
        return value;
    }

private:
    std::unique_ptr<icu::DecimalFormat> format_;
};

// Same value, a NaN equal to a NaN and -0 apart from 0.
bool sameNumber(std::optional<double> a, std::optional<double> b) {
    // Two refusals are the same answer; a refusal and a number are not.
    if (!a || !b) return a.has_value() == b.has_value();
    // NaN compares unequal to itself, so it needs its own test, and -0.0 == 0.0 holds, so only the
    // sign bit below tells those two apart.
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

TEST(NumberPattern, WritesAndReadsExactlyAsIcuDoes) {
    // The fixed seed gives the same values in the same order on each run.
    QRandomGenerator random(20241214);
    // Values at the edges of a decimal shortcut: both zeros, ties a double holds exactly (0.125)
    // and ties it only comes near (2.675), sums with stray last bits, sizes from 5e-324 up to
    // 1e300, and NaN and infinity, which have no digits at all.
    const double special[] = {0.0,
                              -0.0,
                              0.5,
                              -0.5,
                              0.125,
                              2.675,
                              1.005,
                              0.045,
                              999.995,
                              9.9999999999995,
                              0.1 + 0.2,
                              1e-7,
                              1e-12,
                              5e-324,
                              999999999999999.0,
                              1e15,
                              1e21,
                              -1e300,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()};
    // The patterns vary what a shortcut has to follow: "#,##,##0.0" groups by three and then by
    // twos, so 1234567 becomes 12,34,567.0 in English; "00.00#" pads the whole part; others add a
    // unit or a percent sign.
    const struct {
        const char* pattern;
        int minFractionDigits;
    } patterns[] = {{".###########", 0}, {"#,##0.00", -1},   {"#,##0.###", -1}, {"0.#", -1},           {"#,##0", -1},
                    {"0.000", -1},       {"#,##,##0.0", -1}, {"00.00#", -1},    {"#,##0.00 'kg'", -1}, {"#0.0%", -1}};
    // The locales differ in decimal and grouping characters, and bn writes digits of its own
    // instead of 0 to 9.
    for (const char* locale : {"en", "fr", "de", "es", "de-CH", "hi", "ar", "bn"}) {
        for (const auto& [pattern, minFractionDigits] : patterns) {
            SCOPED_TRACE(std::string(locale) + " " + pattern);
            const auto& format = NumberPattern::get(pattern, locale, minFractionDigits);
            const IcuNumberFormat icu(pattern, locale, minFractionDigits);
            std::vector<double> values(std::begin(special), std::end(special));
            for (int i = 0; i < 400; ++i) {
                // The upper bound is exclusive, so the scale runs from 1e-8 to 1e15.
                const double scale = std::pow(10.0, random.bounded(-8, 16));
                values.push_back(std::floor(random.generateDouble() * scale));                       // whole numbers
                values.push_back(std::round(random.generateDouble() * scale * 100) / 100);           // cents
                // A half step divided by 1 to 1000 ends in a 5 just past some digit count: 12.5 /
                // 100 is 0.125, a tie for a pattern with two decimals.
                values.push_back((random.bounded(2000) + 0.5) / std::pow(10.0, random.bounded(4)));  // ties
                values.push_back((random.generateDouble() - 0.5) * scale);                           // anything
                double total = 0;  // a total of amounts, its last bits off a short decimal or not
                for (int n = 2 + random.bounded(4); n > 0; --n) total += random.bounded(100000) / 100.0;
                values.push_back(total);
                // A quotient of two amounts, as a computed unit price is, and a value a bit off a
                // tie of the step shown, either side.
                values.push_back(random.bounded(1, 100000) / 100.0 / random.bounded(1, 50));
                const double tie = (random.bounded(2000) + 0.5) / std::pow(10.0, random.bounded(4));
                values.push_back(std::nextafter(tie, 0.0));
                values.push_back(std::nextafter(tie, 1e300));
            }
            // The locale's own separators are mixed with ASCII digits and signs, so that the
            // altered texts below look like numbers and get past the first character of a reader.
            const QString symbols =
                format.decimalSeparator() + format.groupingSeparator() + QStringLiteral("0123456789-.,");
            for (double value : values) {
                const QString text = icu.format(value);
                ASSERT_EQ(format.format(value), text) << value;
                // Written without making a string, where it is written so: the same characters.
                char16_t written[NumberPattern::kShortTextChars];
                const qsizetype size = format.formatInto(value, written);
                // A negative size means that formatInto did not write this value, and there is
                // nothing to compare. Otherwise it is the length of the text, which is passed on
                // with the buffer.
                if (size >= 0) {
                    ASSERT_EQ(QStringView(written, size), text) << value;
                }
                QString ungrouped = text;
                // Grouping is optional when reading, so the text without its separators is tried
                // too.
                ungrouped.remove(format.groupingSeparator());
                QString bent = text;
                // One character is replaced, which can turn 1,234.50 into 1,2,4.50: almost a
                // number, where two readers are most likely to disagree.
                bent[random.bounded(int(bent.size()))] = symbols[random.bounded(int(symbols.size()))];
                QString noise;
                // Gives 0 to 11 characters, so the empty text is tried as well.
                for (int n = random.bounded(12); n > 0; --n) noise += symbols[random.bounded(int(symbols.size()))];
                for (const QString& input : {text, ungrouped, bent, noise}) {
                    // Reading is compared in both directions: the same value where ICU reads the
                    // text, a refusal where it does not.
                    EXPECT_TRUE(sameNumber(format.tryParse(input), icu.parse(input))) << input.toStdString();
                }
            }
        }
    }
}

TEST(NumberPattern, KeepsOneFormatPerPatternAndLocale) {
    const auto& a = NumberPattern::get("#,##0.00", "fr");
    // The addresses are compared, not the contents: asking again has to return the same stored
    // object. The pattern, the locale and the minimum fraction digits each tell formats apart.
    EXPECT_EQ(&a, &NumberPattern::get("#,##0.00", "fr"));
    EXPECT_NE(&a, &NumberPattern::get("#,##0.00", "en"));
    EXPECT_NE(&a, &NumberPattern::get("#,##0.00", "fr", 0));
    // A malformed pattern is reported by throwing, so no caller gets a format that cannot work.
    EXPECT_THROW(NumberPattern::get("#,##0.00;;;'", "en"), FormatError);
}

TEST(NumberSymbols, DecimalSeparatorByLanguage) {
    EXPECT_EQ(decimalSeparatorOf("en"), ".");
    EXPECT_EQ(decimalSeparatorOf("fr"), ",");
    EXPECT_EQ(decimalSeparatorOf("de"), ",");
    // An unknown language gives an empty text here, whereas NumberPattern falls back to the
    // symbols of "en".
    EXPECT_EQ(decimalSeparatorOf("zz"), "");
    EXPECT_EQ(decimalSeparatorOf(""), "");
}

struct DateCase {
    const char* pattern;
    const char* text;
    const char* read;  // as yyyy-MM-dd HH:mm, or nullptr when refused
};

// Dates are read only within the years a date-time holds; one out of them is refused as such,
// whichever reader sees it, even where a field carries it out, rather than read as some other
// date. The first and last years read and write back alike.
TEST(DatePattern, RefusesYearsOutOfRange) {
    // The years allowed run from -271820 to 275759, both included. 24:00 on the last day and month
    // 13 of the last year both carry into 275760 and are refused. The year 99999999999 does not
    // fit in 32 bits and the longest one not in 64, so a number that wrapped round would pass for
    // some other year.
    const DateCase cases[] = {
        {"yyyy-MM-dd", "-271820-01-01", "-271820-01-01 00:00"},
        {"yyyy-MM-dd HH:mm", "275759-12-31 23:59", "275759-12-31 23:59"},
        {"dd/MM/yyyy", "31/12/275759", "275759-12-31 00:00"},
        {"yyyy-MM-dd", "0000275759-12-31", "275759-12-31 00:00"},
        {"yyyy-MM-dd", "275760-01-01", nullptr},
        {"yyyy-MM-dd", "-271821-12-31", nullptr},
        {"yyyy-MM-dd HH:mm", "275759-12-31 24:00", nullptr},
        {"yyyy-MM-dd", "275759-13-01", nullptr},
        {"MM/dd/yyyy", "01/01/300000", nullptr},
        {"MM/dd/yyyy", "01/01/99999999999", nullptr},
        {"MM/dd/yyyy", "01/01/-99999999999", nullptr},
        {"dd/MM/yyyy HH:mm", "01/01/999999999999 10:00", nullptr},
        {"MM/dd/yyyy", "01/01/999999999999999999999", nullptr},
        {"d MMMM y", "1 January 300000", nullptr},  // a pattern ICU reads alone
        {"d MMMM y", "1 January 275759", "275759-01-01 00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " [" + c.text + "]");
        const auto& format = DatePattern::get(c.pattern);
        // tryParse returns nothing for any refusal; this flag says that the year was the reason,
        // and it has to stay false for the dates that are read.
        bool outOfRange = false;
        const auto read = format.tryParse(QString::fromUtf8(c.text), &outOfRange);
        EXPECT_EQ(outOfRange, !c.read);
        if (c.read) {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(DatePattern::get("yyyy-MM-dd HH:mm").format(*read), c.read);
            // Writing with the case's own pattern and reading back gives the same date, at the
            // first and last years too.
            EXPECT_EQ(format.tryParse(format.format(*read)), read);
        } else {
            EXPECT_FALSE(read.has_value());
            EXPECT_THROW(format.parse(QString::fromUtf8(c.text)), DateOutOfRangeError);
        }
    }
}

TEST(DatePattern, ReadsLenientlyWithRollOver) {
    // Carrying works field by field. 99:99 is 4 days and 3 hours plus 1 hour 39, so 1970-01-05
    // 04:39. In 2024-25-40, month 25 is January 2026 and its day 40 is 9 February. Day 0 is the
    // day before the 1st, and month 0 the December before. A short year is taken as written: 24 is
    // the year 24, not 2024.
    const DateCase cases[] = {
        {"yyyy-MM-dd", "2024-03-09", "2024-03-09 00:00"},
        {"yyyy-MM-dd", "2024-13-01", "2025-01-01 00:00"},        // month 13 carries into the year
        {"yyyy-MM-dd", "2023-02-29", "2023-03-01 00:00"},        // day past the month's end
        {"yyyy-MM-dd", "2024-03-09 14:05", "2024-03-09 00:00"},  // trailing text ignored
        {"yyyy-MM-dd", "2024-3-9", "2024-03-09 00:00"},          // digit counts are free
        {"yyyy-MM-dd HH:mm", "2024-03-09 14:05", "2024-03-09 14:05"},
        {"dd/MM/yyyy", "09/03/2024", "2024-03-09 00:00"},
        {"dd/MM/yyyy", "9/3/24", "0024-03-09 00:00"},
        {"MM/dd/yyyy", "3/9/2024", "2024-03-09 00:00"},
        {"HH:mm", "14:05", "1970-01-01 14:05"},  // a time alone falls on the epoch day
        // Every field past its range carries into the one above it.
        {"HH:mm", "10:70", "1970-01-01 11:10"},
        {"HH:mm", "24:00", "1970-01-02 00:00"},
        {"HH:mm", "25:00", "1970-01-02 01:00"},
        {"HH:mm", "99:99", "1970-01-05 04:39"},
        {"yyyy-MM-dd HH:mm", "2024-03-09 25:30", "2024-03-10 01:30"},
        {"yyyy-MM-dd HH:mm", "2024-12-31 23:60", "2025-01-01 00:00"},
        {"yyyy-MM-dd HH:mm", "2024-02-30 48:75", "2024-03-03 01:15"},
        {"yyyy-MM-dd HH:mm:ss", "2024-03-09 23:59:75", "2024-03-10 00:00"},
        {"yyyy-MM-dd HH:mm:ss", "2024-03-09 10:00:3600", "2024-03-09 11:00"},
        {"yyyy-MM-dd", "2024-03-00", "2024-02-29 00:00"},
        {"yyyy-MM-dd", "2024-00-10", "2023-12-10 00:00"},
        {"yyyy-MM-dd", "2024-25-40", "2026-02-09 00:00"},
        {"dd/MM/yyyy HH:mm", "09/03/2024 25:00", "2024-03-10 01:00"},
        {"dd/MM/yyyy HH:mm", "32/12/2024 10:00", "2025-01-01 10:00"},
        {"dd/MM/yyyy HH:mm", "09/13/2024 10:00", "2025-01-09 10:00"},
        {"MM/dd/yyyy HH:mm", "02/29/2023 24:30", "2023-03-02 00:30"},
        {"MM/dd/yyyy HH:mm", "12/31/2024 71:00", "2025-01-02 23:00"},
        // Years are astronomical: 0 is 1 BC, -24 is 25 BC.
        {"yyyy-MM-dd", "0000-03-01", "0000-03-01 00:00"},
        {"yyyy-MM-dd", "-0024-03-01", "-0024-03-01 00:00"},
        {"yyyy-MM-dd HH:mm", "-0001-12-31 24:00", "0000-01-01 00:00"},
        {"dd/MM/yyyy", "01/03/-0024", "-0024-03-01 00:00"},
        {"yyyy-MM-dd", "12345-06-07", "12345-06-07 00:00"},
        {"HH:mm", "-1:00", nullptr},  // a sign only on the year
        {"HH:mm", "25", nullptr},
        {"yyyy-MM-dd HH:mm", "2024-03-09", nullptr},  // missing time
        {"dd/MM/yyyy", "2024-03-09", nullptr},        // other separators are not misread
        {"dd/MM/yyyy", "09-03-2024", nullptr},
        {"dd/MM/yyyy", "09/03", nullptr},
        {"dd/MM/yyyy", "nonsense", nullptr},
        {"dd/MM/yyyy", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " [" + c.text + "]");
        const auto& format = DatePattern::get(c.pattern);
        auto read = format.tryParse(QString::fromUtf8(c.text));
        if (c.read) {
            ASSERT_TRUE(read.has_value());
            // The result is compared to the minute, so seconds show only through what they carry:
            // 23:59:75 is 00:00:15 on the next day and appears as 00:00.
            EXPECT_EQ(DatePattern::get("yyyy-MM-dd HH:mm").format(*read), c.read);
        } else {
            EXPECT_FALSE(read.has_value());
            EXPECT_THROW(format.parse(QString::fromUtf8(c.text)), FormatError);
        }
    }
}

// ICU alone, set up as the reader promises to behave, to check the numeric shortcut against.
class IcuDateReader {
public:
    explicit IcuDateReader(const QString& pattern) {
        UErrorCode status = U_ZERO_ERROR;
        std::u16string p(reinterpret_cast<const char16_t*>(pattern.utf16()), size_t(pattern.size()));
        format_ = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(p.data(), int32_t(p.size())),
                                                          icu::Locale("en"), status);
        // The calendar runs on GMT, so the fields read are the fields kept, matching the UTC
        // date-time built in parse. It takes ownership of the zone, hence a clone of the shared
        // GMT one.
        auto calendar =
            std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), icu::Locale("en"), status);
        // By default ICU reads dates before October 1582 by the Julian calendar. Moving the change
        // this far back keeps Gregorian rules for the early years, as QDate has them.
        calendar->setGregorianChange(-184303902528000000.0, status);
        format_->adoptCalendar(calendar.release());
        // Leniency is what lets month 13 or day 30 of February carry over instead of being
        // refused. It is passed on to the calendar, so it is set once that has been adopted.
        format_->setLenient(true);
        // With these two off, the separators and fields in the text have to match the pattern, so
        // "dd/MM/yyyy" does not accept dashes.
        format_->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
        format_->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    }
    std::optional<QDateTime> parse(const QString& text) const {
        icu::UnicodeString input(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        icu::ParsePosition position(0);
        UDate date = format_->parse(input, position);
        // Unlike the number reader above, this asks only that something was read, so text after
        // the date is ignored: "2024-03-09 14:05" reads as a date under "yyyy-MM-dd".
        if (position.getIndex() == 0 || position.getErrorIndex() >= 0) return std::nullopt;
        return QDateTime::fromMSecsSinceEpoch(qint64(date), Qt::UTC);
    }
    // The text with its hour (the digits before the first ":") brought under 24, read, and the
    // whole days of the hour added; nothing without such an hour.
    std::optional<QDateTime> parseWithHourCarried(const QString& text) const {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        qsizetype start = colon;
        while (start > 0 && text[start - 1].isDigit()) --start;
        // Without a colon both positions are -1 and the loop above does not run. With no digit
        // before the colon, start stays on it and there is no hour to bring down.
        if (colon < 0 || start == colon) return std::nullopt;
        const int hour = text.mid(start, colon - start).toInt();
        // For "2024-03-09 25:30" ICU is given "2024-03-09 1:30", and the day taken off the hour is
        // added below, which makes 2024-03-10 01:30.
        auto read = parse(text.left(start) + QString::number(hour % 24) + text.mid(colon));
        if (!read) return std::nullopt;
        return read->addDays(hour / 24);
    }
    QString format(const QDateTime& value) const {
        icu::UnicodeString out;
        format_->format(UDate(value.toMSecsSinceEpoch()), out);
        return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
    }

private:
    std::unique_ptr<icu::SimpleDateFormat> format_;
};

TEST(DatePattern, ReadsAndWritesExactlyAsIcuDoes) {
    QRandomGenerator random(20240309);
    // The digits are repeated four times, so 40 of the 48 characters are digits and the noise
    // often comes close to a date.
    const QString alphabet = QStringLiteral("0123456789012345678901234567890123456789-/: .xT+");
    for (const char* pattern :
         {"yyyy-MM-dd", "yyyy-MM-dd HH:mm", "dd/MM/yyyy", "MM/dd/yyyy", "dd/MM/yyyy HH:mm", "HH:mm"}) {
        SCOPED_TRACE(pattern);
        const auto& reader = DatePattern::get(pattern);
        IcuDateReader icu(pattern);
        // Well-formed texts with fields around their bounds, and random noise.
        QStringList inputs;
        for (int i = 0; i < 3000; ++i) {
            // The days reach from year 1 to late in 9999, so each year fits the four digits of the
            // patterns.
            QDateTime value = wallClock(QDate(1, 1, 1).addDays(random.bounded(3'652'000)),
                                        QTime(random.bounded(24), random.bounded(60)));
            inputs.append(icu.format(value));
            QString bent = icu.format(value);
            // One changed character keeps most of the date in place while breaking a separator or
            // pushing a field past its range.
            bent[random.bounded(int(bent.size()))] = alphabet[random.bounded(int(alphabet.size()))];
            inputs.append(bent);
            QString noise;
            for (int n = random.bounded(20); n > 0; --n) noise += alphabet[random.bounded(int(alphabet.size()))];
            inputs.append(noise);
            EXPECT_EQ(reader.format(value), icu.format(value));
        }
        // Bounds that chance may miss: days that do not exist, hours and minutes at their limits,
        // year 0 and the first year of five digits.
        inputs << "2024-02-30"
               << "29/02/2023"
               << "12/31/1999 23:59"
               << "24:00"
               << "23:60"
               << "00:00"
               << "0000-01-01"
               << "9999-12-31 23:59"
               << "10000-01-01";
        for (const QString& input : inputs) {
            const auto read = reader.tryParse(input);
            if (const auto icuRead = icu.parse(input)) {
                // Beyond the years a date may have, nothing is read.
                const int year = icuRead->date().year() < 0 ? icuRead->date().year() + 1 : icuRead->date().year();
                // QDate has no year 0 and calls 1 BC year -1, so negative years were moved up by
                // one above to match the astronomical count of these limits.
                if (year < kFirstDateYear || year > kLastDateYear) {
                    EXPECT_FALSE(read.has_value()) << input.toStdString();
                    continue;
                }
                EXPECT_EQ(read, icuRead) << input.toStdString();
            } else if (read) {
                // ICU refuses an hour past 24, which carries here like any other field.
                EXPECT_EQ(read, icu.parseWithHourCarried(input)) << input.toStdString();
            }
        }
    }
}

TEST(DatePattern, FormatsWallClockFieldsWhateverTheZone) {
    QDateTime value = wallClock(QDate(2024, 3, 9), QTime(14, 5));
    EXPECT_EQ(DatePattern::get("dd/MM/yyyy HH:mm", "fr").format(value), "09/03/2024 14:05");
    // A plain date is accepted as well, and "yyyy" pads the year 987 to four digits.
    EXPECT_EQ(DatePattern::get("MM/dd/yyyy").format(QDate(987, 1, 2)), "01/02/0987");
    // A local date-time is written with its own fields, not shifted to UTC.
    QDateTime local(QDate(2024, 7, 1), QTime(23, 30), Qt::LocalTime);
    // In a zone away from UTC, a conversion would change the hour and perhaps the day. On a
    // machine set to UTC both ways give the same text.
    EXPECT_EQ(DatePattern::get("yyyy-MM-dd HH:mm").format(local), "2024-07-01 23:30");
}

TEST(DatePattern, SkeletonsFollowTheLocale) {
    // A skeleton only names the fields wanted; their order, separators and padding come from the
    // locale, so "yMd" puts the month first in English and the day first in French.
    EXPECT_EQ(patternForSkeleton("yMd", "en"), "M/d/y");
    EXPECT_EQ(patternForSkeleton("yMd", "fr"), "dd/MM/y");
    EXPECT_EQ(patternForSkeleton("Hm", "en"), "HH:mm");
    EXPECT_EQ(patternForSkeleton("Hm", "fr"), "HH:mm");
}

// The text has the fewest digits that still read back as the same double, so 0.1 + 0.2 needs
// seventeen while 2.5 needs two. Whole numbers keep ".0". Exponents begin at 1e21 and below
// 0.000001, so 1e-7 has one and 0.000001 does not. Negative zero keeps its sign.
TEST(RealText, ShortestRuntimeText) {
    const std::pair<double, const char*> cases[] = {
        {3.0, "3.0"},
        {2.5, "2.5"},
        {-0.25, "-0.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1e21, "1e+21"},
        {1.5e22, "1.5e+22"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-1.25e-8, "-1.25e-8"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(realToShortestText(value), text);
}

}  // namespace
}  // namespace gridlark
