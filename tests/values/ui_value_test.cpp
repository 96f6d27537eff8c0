/*
 * Checks how cell values move between three texts: the raw text stored in the sheet, the text
 * shown, and the text offered for editing. Most tests are tables run by a loop that sets the
 * device locale, builds a column, makes a value from raw text, optionally types a new text, and
 * compares the results. The locale is shared state, so it is set before the value is used and
 * reset after a test. The last part builds a small sheet from such values and checks row lookup by
 * primary key and by reference.
 */
#include "filters/ast.h"
#include "model/eval_value.h"
#include "platform/environment.h"
#include "platform/locale_format.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "support/test_support.h"

namespace gridlark {

// Marks flagged values in failure messages, so two results with the same text but a different
// error flag can be told apart.
void PrintTo(const UIFormattedValue& value, std::ostream* os) {
    *os << '{' << value.text.toStdString() << (value.error ? ", error}" : "}");
}

namespace ui_value_test {

// A null descriptor is replaced by a bare TypeSpecificDescriptor. A Number column built without a
// descriptor therefore has no number format, which ValueKindFollowsTheColumn uses to provoke
// ColumnTypeError.
PersistentColumnDescriptor column(const QString& code, const QString& type, TypeDescriptorPtr descriptor = nullptr,
                                  const QString& reference = {}) {
    if (!descriptor) descriptor = std::make_shared<TypeSpecificDescriptor>();
    return PersistentColumnDescriptor(code, type, descriptor, code, reference, false, false, false, false);
}

PersistentColumnDescriptor numberColumn(const QString& pattern = {}) {
    return column("N", ColumnType::Number, std::make_shared<NumberFormatDescriptor>(pattern));
}

// The two flags are independent arguments: hideDate matters together with includeTime, and the
// date table has a case where it is set alone and has no effect.
PersistentColumnDescriptor dateColumn(bool includeTime = false, bool hideDate = false) {
    return column("D", ColumnType::Date, std::make_shared<DateSpecificDescriptor>(QString(), includeTime, hideDate));
}

class UIValueTest : public ::testing::Test {
protected:
    // The device locale outlives a test. Tests that set none, such as ValueKindFollowsTheColumn,
    // expect "en" forms and would fail after a test that left "fr" behind.
    void TearDown() override { setDeviceLocale("en"); }
};

// raw uses the sheet symbols, "." for decimals and "," for grouping, whatever the locale. shown
// and edited can differ: "12.750" in "fr" shows as "12,75" but is edited as "12,750", because the
// edit text keeps the stored digits.
struct NumberCase {
    const char* locale;
    const char* pattern;
    const char* raw;
    const char* shown;
    bool error;
    const char* edited;
};

TEST_F(UIValueTest, NumbersShowAndEditInTheUserFormat) {
    // With the pattern "#,##0.00" in "fr", the stored "1,234.50" is read as 1234.5 and written
    // with U+202F between groups and a decimal comma. With no pattern, zero before the separator
    // is dropped when shown, so "0.5" gives ",5", yet the edit text keeps it as "0,5".
    const NumberCase cases[] = {
        {"fr", "", "1234.5", "1234,5", false, "1234,5"},
        {"fr", "", "3", "3", false, "3"},
        {"fr", "", "0.5", ",5", false, "0,5"},
        {"fr", "", "12.750", "12,75", false, "12,750"},
        {"en", "", "1234.5", "1234.5", false, "1234.5"},
        {"en", "", "-0.125", "-.125", false, "-0.125"},
        {"en", "#,##0.00", "1234.5", "1,234.50", false, "1234.5"},
        {"fr", "#,##0.00", "1,234.50", "1\u202F234,50", false, "1\u202F234,50"},
        // A suffix stays: only a trailing decimal separator is dropped.
        {"en", "0.0%", "0.25", "25.0%", false, "0.25"},
        {"fr", "#,##0 'kg'", "1500", "1\u202F500 kg", false, "1500"},
        {"en", "#.", "3", "3", false, "3"},
        {"fr", "#,##0.00;;;'", "2.5", "2,5", false, "2,5"},  // a broken pattern reads as none
        // Unreadable texts show as they are, flagged.
        {"fr", "", "abc", "abc", true, "abc"},
        {"en", "", "12abc", "12abc", true, "12abc"},
        {"en", "", "", "", false, ""},
        // A language without number symbols reads and writes with the "en" ones.
        {"zz", "", "1234.5", "1234.5", false, "1234.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.pattern + " [" + c.raw + "]");
        setDeviceLocale(c.locale);
        auto col = numberColumn(c.pattern);
        UIValue value = UIValue::fromRawValue(c.raw, &col);
        ASSERT_TRUE(value.isNumber());
        EXPECT_EQ(value.getFormattedValue(), (UIFormattedValue{QString::fromUtf8(c.shown), c.error}));
        EXPECT_EQ(value.getUserEnteredValue(), QString::fromUtf8(c.edited));
    }
}

// The typed text is read with the locale's symbols, then stored with the sheet's. In "de",
// "1.234,5" is read as 1234.5 and stored as "1,234.5". Text that cannot be read stays as typed and
// makes check() throw.
TEST_F(UIValueTest, TypedNumbersAreReadWithTheUserFormatAndStoredWithTheSheetSymbols) {
    struct Case {
        const char* locale;
        const char* pattern;
        const char* raw;  // before the edit
        const char* typed;
        const char* stored;
        // Whether check() passes after the edit. This is separate from what is shown: "12.5" typed
        // in "fr" is refused, yet it still shows as "12,5" because the sheet format can read the
        // kept text.
        bool valid;
        const char* shown;
    };
    // Grouping marks are skipped wherever they stand, which can change the number: "-0.125" typed
    // in "fr" with "#,##0.###" loses its point, reads as -0125 and is stored as "-125".
    const Case cases[] = {
        {"fr", "", "0", "12,75", "12.75", true, "12,75"},
        {"fr", "", "0", "12,750", "12.750", true, "12,75"},  // digits kept as typed
        {"fr", "", "0", "-3", "-3", true, "-3"},
        {"fr", "#,##0.00", "0", "1 234,5", "1,234.5", true, "1\u202F234,50"},
        {"de", "#,##0.###", "0", "1.234,5", "1,234.5", true, "1.234,5"},
        {"en", "", "0", "7.5", "7.5", true, "7.5"},
        {"en", "#,##0.00", "0", "1,234.5", "1,234.5", true, "1,234.50"},
        // The French format reads "." as grouping: the number stored is the one it reads.
        {"fr", "#,##0.00", "0", "1.500", "1,500.00", true, "1\u202F500,00"},
        {"fr", "#,##0.###", "0", "-0.125", "-125", true, "-125"},
        {"fr", "#,##0.###", "0", "1.234,5", "1,234.5", true, "1\u202F234,5"},
        {"fr", "#,##0.###", "10 002", "10 003", "10,003", true, "10\u202F003"},
        // What the user format does not read is kept as typed and fails the check, even where
        // the stored format would read it.
        {"fr", "", "0", "12.5", "12.5", false, "12,5"},
        {"fr", "", "0", "1,2,3", "1,2,3", false, "1,2,3"},
        {"en", "", "0", "abc", "abc", false, "abc"},
        {"en", "", "0", "12,5", "12,5", false, "12,5"},
        {"en", "", "0", "", "", false, ""},
        // The edit text saved unchanged keeps the stored text: nothing to save. Any other
        // text is stored, even for the same number.
        {"fr", "#,##0.###", "10 002", "10 002", "10 002", true, "10\u202F002"},
        {"fr", "#,##0.###", "10 002", "10\u202F002", "10,002", true, "10\u202F002"},
        {"fr", "", "12.75", "12,750", "12.750", true, "12,75"},
        {"en", "#,##0.00", "1,234.50", "1234.5", "1234.5", true, "1,234.50"},
        {"fr", "", "abc", "abc", "abc", false, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.pattern + " [" + c.raw + "] <- [" + c.typed + "]");
        setDeviceLocale(c.locale);
        auto col = numberColumn(c.pattern);
        UIValue value = UIValue::fromRawValue(QString::fromUtf8(c.raw), &col);
        // Computes the shown form before the edit. The value keeps that form, so the later
        // comparison would see the old text if the edit failed to discard it.
        value.getFormattedValue();
        value.setUserEnteredValue(QString::fromUtf8(c.typed));
        EXPECT_EQ(value.rawValue(), QString::fromUtf8(c.stored));
        EXPECT_EQ(value.getFormattedValue().text, QString::fromUtf8(c.shown));
        if (c.valid) {
            EXPECT_NO_THROW(value.check());
            // A clone has to reach the same verdict as its source. The raw text alone does not
            // settle it: "12.5" refused in "fr" is readable as a sheet number, so the refusal must
            // travel with the copy.
            EXPECT_NO_THROW(value.clone().check());
            // The value the user sees is the value stored.
            auto descriptor = value.numberDescriptor();
            EXPECT_EQ(parseFromSheet(*descriptor, value.rawValue()),
                      parseFromUserFormat(*descriptor, QString::fromUtf8(c.typed)));
        } else {
            EXPECT_THROW(value.check(), FormatError);
            EXPECT_THROW(value.clone().check(), FormatError);
        }
    }
}

// Opening a cell and saving without typing must leave the stored text byte for byte the same, even
// when it is not in the form the pattern would write. "-1,500" under "#,##0.00" stays "-1,500" and
// does not become "-1,500.00".
TEST_F(UIValueTest, OpeningAndSavingANumberNeverChangesIt) {
    const std::pair<const char*, const char*> stored[] = {
        {"#,##0.###", "10 002"},
        {"#,##0.###", "1,234.5"},
        {"#,##0.00", "1,234.50"},
        {"#,##0.00", "1.5"},
        {"", "-0.125"},
        {"", ".5"},
        {"", "12.750"},
        {"0.0%", "25.0%"},
        {"#,##0 'kg'", "1500"},
        {"", "abc"},
        {"", "1e3"},
        {"#,##0.00", "-1,500"},
    };
    for (const char* locale : {"fr", "en", "de"}) {
        setDeviceLocale(locale);
        for (const auto& [pattern, raw] : stored) {
            SCOPED_TRACE(std::string(locale) + " " + pattern + " [" + raw + "]");
            auto col = numberColumn(pattern);
            UIValue value = UIValue::fromRawValue(QString::fromUtf8(raw), &col);
            const UIFormattedValue shown = value.getFormattedValue();
            // Feeds the value its own edit text, which is what an editor does when the user saves
            // without a change.
            value.setUserEnteredValue(value.getUserEnteredValue());
            EXPECT_EQ(value.rawValue(), QString::fromUtf8(raw));
            EXPECT_EQ(value.getFormattedValue(), shown);
            // The edit text reads, with the user format, as the number shown.
            if (!shown.error) {
                EXPECT_EQ(parseFromUserFormat(*value.numberDescriptor(), value.getUserEnteredValue()),
                          parseFromSheet(*value.numberDescriptor(), value.rawValue()));
            }
        }
    }
}

// shown is also the expected edit text, since a date is edited in the form it is displayed. That
// differs from numbers, which have separate columns for the two.
struct DateCase {
    const char* locale;
    bool includeTime;
    bool hideDate;
    const char* raw;
    const char* shown;
    bool error;
};

TEST_F(UIValueTest, DatesShowWithTheUserPattern) {
    // Out-of-range fields carry upward. Month 13 of 2024 becomes January 2025, and 25:30 on 9
    // March becomes 01:30 on 10 March. With the date hidden, 24:05 shows as "00:05" and the day
    // change is not visible. "de" gets the same month-first layout as "en".
    const DateCase cases[] = {
        {"fr", false, false, "2024-03-09", "09/03/2024", false},
        {"en", false, false, "2024-03-09", "03/09/2024", false},
        {"de", false, false, "2024-03-09", "03/09/2024", false},
        {"fr", false, true, "2024-03-09", "09/03/2024", false},  // hideDate alone changes nothing
        {"fr", true, false, "2024-03-09 14:05", "09/03/2024 14:05", false},
        {"fr", true, false, "2024-03-09", "09/03/2024 00:00", false},   // older date-only text
        {"fr", false, false, "2024-03-09 14:05", "09/03/2024", false},  // column lost its time
        {"en", true, true, "2024-03-09 14:05", "14:05", false},
        {"en", false, false, "2024-13-01", "01/01/2025", false},  // roll-over
        {"fr", true, false, "2024-03-09 25:30", "10/03/2024 01:30", false},
        {"en", true, false, "2024-03-09 25:30", "03/10/2024 01:30", false},
        {"en", true, true, "2024-03-09 24:05", "00:05", false},
        {"fr", false, false, "09/03/2024", "09/03/2024", true},
        {"fr", true, false, "soon", "soon", true},
        {"fr", false, false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " [" + c.raw + "]");
        setDeviceLocale(c.locale);
        auto col = dateColumn(c.includeTime, c.hideDate);
        UIValue value = UIValue::fromRawValue(c.raw, &col);
        ASSERT_TRUE(value.isDate());
        EXPECT_EQ(value.getFormattedValue(), (UIFormattedValue{c.shown, c.error}));
        EXPECT_EQ(value.getUserEnteredValue(), c.shown);
        // Empty text is shown without a flag but still fails the check, so an error flag and a
        // failed check are not the same condition. The second test looks for an empty raw string.
        if (c.error || !*c.raw) {
            EXPECT_THROW(value.check(), FormatError);
        } else {
            EXPECT_NO_THROW(value.check());
        }
    }
}

TEST_F(UIValueTest, TypedDatesAreStoredInTheSheetForm) {
    struct Case {
        const char* locale;
        bool includeTime;
        bool hideDate;
        const char* typed;
        const char* raw;
    };
    // Carrying depends on the real month length: "31/02/2024" is two days past 29 February and
    // lands on 2 March, and "02/30/2023" is two days past the 28th, also 2 March. In "en",
    // "13/01/2024" is month 13, day 1, hence 1 January 2025.
    const Case cases[] = {
        {"fr", false, false, "09/03/2024", "2024-03-09"},
        {"en", false, false, "3/9/2024", "2024-03-09"},
        {"fr", false, false, "31/02/2024", "2024-03-02"},
        {"fr", true, false, "09/03/2024 14:05", "2024-03-09 14:05"},
        {"fr", true, false, "09/03/2024", "2024-03-09 00:00"},  // the date alone is taken at 00:00
        {"en", true, true, "14:05", "1970-01-01 14:05"},
        // Fields past their range carry, in both languages' patterns.
        {"en", true, true, "25:00", "1970-01-02 01:00"},
        {"fr", true, true, "23:75", "1970-01-02 00:15"},
        {"fr", true, false, "09/03/2024 25:00", "2024-03-10 01:00"},
        {"en", true, false, "03/09/2024 25:00", "2024-03-10 01:00"},
        {"fr", true, false, "31/12/2024 23:60", "2025-01-01 00:00"},
        {"fr", false, false, "32/12/2024", "2025-01-01"},
        {"en", false, false, "13/01/2024", "2025-01-01"},
        {"en", false, false, "02/30/2023", "2023-03-02"},
        {"fr", true, true, "25", "25"},  // an hour alone is no time
        {"fr", true, false, "nonsense", "nonsense"},
        {"fr", false, false, "2024-03-09", "2024-03-09"},  // another layout is kept as typed
        {"fr", false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " [" + c.typed + "]");
        setDeviceLocale(c.locale);
        auto col = dateColumn(c.includeTime, c.hideDate);
        // The starting date differs from the expected results, so they must come from the typed
        // text. It also shows that a time typed in a column with a hidden date does not keep the
        // earlier day: "14:05" is stored on 1970-01-01, not on 2000-01-01.
        UIValue value = UIValue::fromRawValue("2000-01-01", &col);
        value.setUserEnteredValue(c.typed);
        EXPECT_EQ(value.rawValue(), c.raw);
    }
}

// Years are padded to at least four digits after an optional minus sign, and longer years are
// written whole, so "-0024" and "12345" both have to come back with the same digits.
TEST_F(UIValueTest, DatesOfAnyYearOpenAndSaveUnchanged) {
    struct Case {
        bool includeTime;
        const char* raw;
        const char* shownFr;
        const char* shownEn;
    };
    const Case cases[] = {
        {false, "0000-03-01", "01/03/0000", "03/01/0000"},
        {false, "0000-02-29", "29/02/0000", "02/29/0000"},  // year 0 is a leap year
        {false, "-0024-03-01", "01/03/-0024", "03/01/-0024"},
        {true, "-0001-12-31 23:59", "31/12/-0001 23:59", "12/31/-0001 23:59"},
        {false, "0001-01-01", "01/01/0001", "01/01/0001"},
        {false, "9999-12-31", "31/12/9999", "12/31/9999"},
        {true, "12345-06-07 08:09", "07/06/12345 08:09", "06/07/12345 08:09"},
        {false, "-12345-06-07", "07/06/-12345", "06/07/-12345"},
    };
    for (const auto& c : cases) {
        for (const char* locale : {"fr", "en"}) {
            SCOPED_TRACE(std::string(locale) + " [" + c.raw + "]");
            setDeviceLocale(locale);
            auto col = dateColumn(c.includeTime);
            UIValue value = UIValue::fromRawValue(c.raw, &col);
            // The string_view makes this a comparison of contents; comparing two const char*
            // values would compare addresses.
            const char* shown = std::string_view(locale) == "fr" ? c.shownFr : c.shownEn;
            EXPECT_EQ(value.getFormattedValue(), (UIFormattedValue{shown, false}));
            EXPECT_EQ(value.getUserEnteredValue(), shown);
            EXPECT_NO_THROW(value.check());
            value.setUserEnteredValue(value.getUserEnteredValue());
            EXPECT_EQ(value.rawValue(), c.raw);
            // Repeats the save from a value that has already been edited once, this time with the
            // literal text of the table, so the stored form has to stay stable across successive
            // saves.
            value.setUserEnteredValue(shown);
            EXPECT_EQ(value.rawValue(), c.raw);
        }
    }
}

// A date of a year no date-time holds is refused where it comes in: typed, it is kept as typed
// and fails the check as out of range; stored (by another client, an import), it shows as it is,
// flagged, and reads as no date in expressions, never as some other date.
TEST_F(UIValueTest, DatesOfYearsOutOfRangeAreRefusedNotMisread) {
    struct Case {
        const char* locale;
        bool includeTime;
        const char* typed;
        const char* raw;  // after typing
        bool outOfRange;
    };
    // The year 275759 is accepted and 275760 refused. The range is tested after carrying:
    // "31/12/275759 24:00" has an accepted year as typed, but 24:00 moves it to 1 January 275760,
    // so it is refused and kept as typed.
    const Case cases[] = {
        {"en", false, "12/31/275759", "275759-12-31", false},
        {"fr", true, "01/01/-271820 10:00", "-271820-01-01 10:00", false},
        {"en", false, "01/01/275760", "01/01/275760", true},
        {"fr", false, "01/01/300000", "01/01/300000", true},
        {"fr", true, "31/12/275759 24:00", "31/12/275759 24:00", true},
        {"fr", true, "01/01/99999999999", "01/01/99999999999", true},  // the date alone, out of range too
        {"en", false, "01/01/-300000", "01/01/-300000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " [" + c.typed + "]");
        setDeviceLocale(c.locale);
        auto col = dateColumn(c.includeTime);
        UIValue value = UIValue::fromRawValue("2000-01-01", &col);
        value.setUserEnteredValue(c.typed);
        EXPECT_EQ(value.rawValue(), c.raw);
        if (c.outOfRange) {
            // Expects the dedicated range error, where the tests for unreadable dates expect
            // FormatError.
            EXPECT_THROW(value.check(), DateOutOfRangeError);
        } else {
            EXPECT_NO_THROW(value.check());
        }
    }
    // These texts arrive as stored values and do not pass through setUserEnteredValue, so display,
    // check and expression parsing each have to detect the bad year from the raw text. The column
    // includes a time while two of the texts have none, which must not hide the range error.
    for (const char* raw : {"300000-01-01", "-300000-01-01 10:00", "99999999999-01-01"}) {
        SCOPED_TRACE(raw);
        auto col = dateColumn(true);
        const UIValue value = UIValue::fromRawValue(raw, &col);
        EXPECT_EQ(value.getFormattedValue(), (UIFormattedValue{raw, true}));
        EXPECT_THROW(value.check(), DateOutOfRangeError);
        EXPECT_TRUE(Variable::parse(&col, std::optional<QString>(QString::fromUtf8(raw))).isNone());
    }
}

// Runs the save-without-typing check over columns of different types. Types with no
// locale-dependent form must return their text untouched, including leading and trailing blanks
// and line breaks.
TEST_F(UIValueTest, EveryColumnTypeRoundTripsThroughItsEditText) {
    auto annotation = std::make_shared<AnnotationDescriptor>("MAPREF", "PLAN", "NAME");
    // The last entry uses 1970-01-01 because its column hides the date, and a time typed in such a
    // column is stored on that day.
    const std::pair<PersistentColumnDescriptor, const char*> columns[] = {
        {column("S", ColumnType::String), "  free text, kept as is "},
        {column("S", ColumnType::String, std::make_shared<SequenceDescriptor>("INV", 4)), "INV-0007"},
        {column("P", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3)), "line 1\nline 2"},
        {column("I", ColumnType::Picture), "_media_42"},
        {column("F", ColumnType::Document), "_LOCAL_SHEET_aB3xY_"},
        {column("R", ColumnType::Reference, nullptr, "CLIENT"), "k3Yp_0"},
        {column("A", ColumnType::Annotation, annotation), "0.2500;0.5000"},
        {numberColumn(), "1234.5"},
        {numberColumn(), "-0.001"},
        {numberColumn("#,##0.00"), "1,234.50"},
        {dateColumn(), "2024-03-09"},
        {dateColumn(true), "2024-03-09 14:05"},
        {dateColumn(true, true), "1970-01-01 14:05"},
    };
    for (const char* locale : {"en", "fr"}) {
        setDeviceLocale(locale);
        for (const auto& [col, raw] : columns) {
            SCOPED_TRACE(std::string(locale) + " " + col.type.toStdString() + " [" + raw + "]");
            UIValue value = UIValue::fromRawValue(QString::fromUtf8(raw), &col);
            EXPECT_EQ(value.isNumber(), col.type == ColumnType::Number);
            EXPECT_EQ(value.isDate(), col.type == ColumnType::Date);
            EXPECT_NO_THROW(value.check());
            // Edits a clone and leaves the original alone, so the original can serve as the
            // reference for both the raw text and the shown form.
            UIValue edited = value.clone();
            edited.setUserEnteredValue(value.getUserEnteredValue());
            EXPECT_EQ(edited.rawValue(), value.rawValue());
            EXPECT_EQ(edited.getFormattedValue(), value.getFormattedValue());
        }
    }
}

// The shown form is computed on first request and then reused, so a locale change does not reach a
// value that was already displayed. An edit discards the kept form.
TEST_F(UIValueTest, ShownFormIsKeptUntilTheValueIsEdited) {
    auto col = numberColumn();
    UIValue value = UIValue::fromRawValue("2.5", &col);
    EXPECT_EQ(value.getFormattedValue().text, "2.5");
    setDeviceLocale("fr");
    EXPECT_EQ(value.getFormattedValue().text, "2.5");  // computed once per raw text
    // A clone works out its own shown form: it gives "2,5" in "fr" while the source still answers
    // "2.5".
    EXPECT_EQ(value.clone().getFormattedValue().text, "2,5");
    value.setUserEnteredValue("2,5");
    EXPECT_EQ(value.getFormattedValue().text, "2,5");
}

// The column decides the kind: no column gives a plain value, a Number column needs a number
// format or construction throws, and a Date column tolerates the absence of a date descriptor.
TEST_F(UIValueTest, ValueKindFollowsTheColumn) {
    EXPECT_EQ(UIValue::fromRawValue("x").kind(), UIValue::Kind::plain);
    auto wrongNumber = column("N", ColumnType::Number);
    EXPECT_THROW(UIValue::fromRawValue("1", &wrongNumber), ColumnTypeError);
    // A date column without a date descriptor reads plain dates.
    auto bareDate = column("D", ColumnType::Date);
    // With no date descriptor the time is dropped both ways: the stored "14:05" is not shown, and
    // the typed "10:00" is read but not stored.
    UIValue date = UIValue::fromRawValue("2024-03-09 14:05", &bareDate);
    ASSERT_TRUE(date.isDate());
    EXPECT_EQ(date.dateDescriptor(), nullptr);
    EXPECT_EQ(date.getFormattedValue().text, "03/09/2024");
    date.setUserEnteredValue("12/25/2024 10:00");
    EXPECT_EQ(date.rawValue(), "2024-12-25");

    EXPECT_EQ(UIValue::getDecimalSeparator("en"), ".");
    EXPECT_EQ(UIValue::getDecimalSeparator("fr"), ",");
    // An unknown language yields an empty separator here, although number formatting for the same
    // "zz" falls back to the "en" symbols in the first table. Callers have to handle the empty
    // result.
    EXPECT_EQ(UIValue::getDecimalSeparator("zz"), "");
}

// The stored form depends on the value and the descriptor together. A number with a number format
// or a date-time with a date descriptor takes that format; the other pairings in the table become
// plain values with their text form.
TEST_F(UIValueTest, ComputedValuesTakeTheStoredFormOfTheirColumnType) {
    auto plainNumber = std::make_shared<NumberFormatDescriptor>();
    auto grouped = std::make_shared<NumberFormatDescriptor>("#,##0.00");
    auto percent = std::make_shared<NumberFormatDescriptor>("0%");
    auto day = std::make_shared<DateSpecificDescriptor>();
    auto dayTime = std::make_shared<DateSpecificDescriptor>(QString(), true);
    auto plain = std::make_shared<TypeSpecificDescriptor>();
    const DateTime moment = DateTime::fromLocal(QDate(2024, 3, 9), QTime(14, 5));
    struct Case {
        EvalValue value;
        TypeDescriptorPtr type;
        // A null raw means the expected text is taken from the value's own toText().
        const char* raw;
        UIValue::Kind kind;
    };
    // The same 3.0 is stored as "3" under a number format and as "3.0" under a bare descriptor.
    // With the default format, a third is cut to eleven decimals and loses its leading zero. A
    // cell reference gives empty text, and an empty value gives "null".
    const Case cases[] = {
        {EvalValue::real(2.5), plainNumber, "2.5", UIValue::Kind::number},
        {EvalValue::real(3.0), plainNumber, "3", UIValue::Kind::number},
        {EvalValue::real(0.5), plainNumber, ".5", UIValue::Kind::number},
        {EvalValue::real(0.25), plainNumber, ".25", UIValue::Kind::number},
        {EvalValue::real(1.0 / 3), plainNumber, ".33333333333", UIValue::Kind::number},
        {EvalValue::integer(42), plainNumber, "42", UIValue::Kind::number},
        {EvalValue::real(1234.5), grouped, "1,234.50", UIValue::Kind::number},
        {EvalValue::real(0.25), percent, "25%", UIValue::Kind::number},  // the suffix stays
        {EvalValue::dateTime(moment), day, "2024-03-09", UIValue::Kind::date},
        {EvalValue::dateTime(moment), dayTime, "2024-03-09 14:05", UIValue::Kind::date},
        {EvalValue::boolean(true), plainNumber, "TRUE", UIValue::Kind::plain},
        {EvalValue::boolean(false), nullptr, "FALSE", UIValue::Kind::plain},
        {EvalValue::cell({"CLIENTS", "c1"}), plain, "", UIValue::Kind::plain},
        {EvalValue::text("a text"), plainNumber, "a text", UIValue::Kind::plain},
        {EvalValue::integer(7), plain, "7", UIValue::Kind::plain},
        {EvalValue::real(3.0), plain, "3.0", UIValue::Kind::plain},
        {EvalValue::real(1e21), nullptr, "1e+21", UIValue::Kind::plain},
        {EvalValue::real(1e-7), plain, "1e-7", UIValue::Kind::plain},
        {EvalValue::dateTime(moment), plainNumber, nullptr, UIValue::Kind::plain},  // the value's own text
        {EvalValue(), dayTime, "null", UIValue::Kind::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.debugText().toStdString());
        UIValue value = UIValue::fromTypedValue(c.value, c.type);
        EXPECT_EQ(value.kind(), c.kind);
        EXPECT_EQ(value.rawValue(), c.raw ? QString::fromUtf8(c.raw) : c.value.toText());
        // A mismatch with the column type is not an error here: "a text" for a number format
        // becomes a plain value and shows unflagged.
        EXPECT_FALSE(value.getFormattedValue().error);
    }
    // Computed grouped numbers read back with the sheet format (lists sort by them).
    for (double number : {-98765.4, 1234567.0, 0.0, 12.5}) {
        // -98765.4 passes through grouped text with two decimals and must come back as the same
        // double, so the numbers chosen have at most two decimals.
        EXPECT_EQ(UIValue::fromTypedValue(EvalValue::real(number), grouped).sheetNumber(), number);
    }
    // The percent sign is part of the stored text "25%", and reading it back has to undo the
    // scaling to give 0.25.
    EXPECT_EQ(UIValue::fromTypedValue(EvalValue::real(0.25), percent).sheetNumber(), 0.25);
    EXPECT_EQ(UIValue::fromTypedValue(EvalValue::text("n/a"), grouped).sheetNumber(), std::nullopt);
    EXPECT_EQ(UINumberValue("abc", grouped).sheetNumber(), std::nullopt);
}

// ---- SheetDatas -------------------------------------------------------------------------------

SheetRow row(std::initializer_list<std::pair<const char*, const char*>> cells) {
    SheetRow r;
    for (const auto& [code, raw] : cells) r.insert({code, UIValue(raw)});
    return r;
}

// Six rows at indices 0 to 5 with "ID" as the key column. They combine the awkward cases: "o1"
// stands at 0 and 4, row 3 has no key cell, row 2 has an empty reference, and row 5 has no city.
// The expected indices and lists below depend on this order.
SheetDatas ordersSheet() {
    PersistentColumnMap columns;
    columns.insert({"ID", column("ID", ColumnType::String)});
    columns.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENTS")});
    columns.insert({"SELLER", column("SELLER", ColumnType::Reference, nullptr, "PEOPLE")});
    columns.insert({"CITY", column("CITY", ColumnType::String)});
    QList<SheetRow> rows{
        row({{"ID", "o1"}, {"CLIENT", "c1"}, {"SELLER", "p1"}, {"CITY", "Lyon"}}),
        row({{"ID", "o2"}, {"CLIENT", "c2"}, {"CITY", "Paris"}}),
        row({{"ID", "o3"}, {"CLIENT", ""}, {"CITY", "Lyon"}}),    // empty reference
        row({{"CLIENT", "c1"}, {"CITY", "Lyon"}}),                // no key cell
        row({{"ID", "o1"}, {"CLIENT", "c1"}, {"CITY", "Nice"}}),  // repeated key
        row({{"ID", "o5"}, {"CLIENT", "c2"}, {"SELLER", "p1"}}),
    };
    return SheetDatas(rows, columns, {}, "ID", {"CITY"});
}

// Reduces rows to their city so that results compare as plain lists. A missing cell becomes "-",
// which identifies row "o5".
QStringList cities(const QList<const SheetRow*>& rows) {
    QStringList out;
    for (const SheetRow* r : rows) {
        auto cell = r->find("CITY");
        out.append(cell == r->end() ? QStringLiteral("-") : cell->second.rawValue());
    }
    return out;
}

TEST(SheetDatas, PrimaryKeyIndexPointsToTheLastRowOfAKey) {
    SheetDatas sheet = ordersSheet();
    EXPECT_EQ(sheet.getIndiceByPrimaryKey("o1"), 4);
    EXPECT_EQ(sheet.getIndiceByPrimaryKey("o3"), 2);
    EXPECT_EQ(sheet.getIndiceByPrimaryKey("missing"), std::nullopt);
    // The row without a key cell is not indexed under the empty string, so looking up an empty key
    // finds nothing.
    EXPECT_EQ(sheet.getIndiceByPrimaryKey(""), std::nullopt);
    ASSERT_NE(sheet.getDataByPrimaryKey("o1"), nullptr);
    EXPECT_EQ(sheet.getDataByPrimaryKey("o1")->at("CITY").rawValue(), "Nice");
    EXPECT_EQ(sheet.getDataByPrimaryKey("nope"), nullptr);
    // Six rows give four keys: o1, o2, o3 and o5. The repeated key counts once and the keyless row
    // not at all.
    EXPECT_EQ(sheet.keyCount(), 4);
}

TEST(SheetDatas, RowsReferencingAKey) {
    SheetDatas sheet = ordersSheet();
    // References lead to a key, and the key leads to its last row. For seller "p1" the match is
    // row 0, but its key "o1" resolves to row 4, so "Nice" is returned although row 4 has no
    // SELLER cell. Empty references match nothing, and an unknown column gives an empty list.
    const std::tuple<const char*, const char*, QStringList> cases[] = {
        // Both o1 rows reference c1: the later row, twice; the keyless row is not indexed.
        {"CLIENT", "c1", {"Nice", "Nice"}},
        {"CLIENT", "c2", {"Paris", "-"}},
        {"CLIENT", "", {}},
        {"CLIENT", "c9", {}},
        {"SELLER", "p1", {"Nice", "-"}},
        // A column that is not a reference is scanned in sheet order, keyless rows included.
        {"CITY", "Lyon", {"Lyon", "Lyon", "Lyon"}},
        {"CITY", "Rome", {}},
        {"NOPE", "x", {}},
    };
    for (const auto& [col, key, expected] : cases) {
        EXPECT_EQ(cities(sheet.getDatasByForeignKey(col, key)), expected) << col << " " << key;
    }
}

TEST(SheetDatas, EmptySheet) {
    // The key column "ID" is named but does not exist in the empty column map; construction and
    // lookups must cope and report nothing found.
    SheetDatas sheet({}, {}, {}, "ID", {});
    EXPECT_TRUE(sheet.datas.isEmpty());
    EXPECT_EQ(sheet.getDataByPrimaryKey("a"), nullptr);
    EXPECT_TRUE(sheet.getDatasByForeignKey("ID", "a").isEmpty());
}

}  // namespace
}  // namespace gridlark
