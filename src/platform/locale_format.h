#pragma once
// Number and date formatting by locale and by UTS #35 patterns, over ICU.
//
// Locales are named by their language code ("en", "fr"), as the application keeps them.
// Formatters are costly to build (pattern parsing, symbol loading), so every pattern and
// locale pair is built once per thread and kept; the accessors hand out references that stay
// valid for the life of the thread.
#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace gridlark {

// A text that a number or date pattern cannot read.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString& message);
    QString message() const { return QString::fromStdString(what()); }
};

// The years a date may have: every day of them lies within 100,000,000 days of 1970-01-01,
// whatever the local offset, which is what a date-time of the expression language holds. Years
// are astronomical (0 is 1 BC).
constexpr int kFirstDateYear = -271820;
constexpr int kLastDateYear = 275759;

// A text that reads as a date of a year outside kFirstDateYear .. kLastDateYear.
class DateOutOfRangeError : public FormatError {
public:
    explicit DateOutOfRangeError(const QString& text);
};

// True when the platform's symbol table knows number symbols for that language.
bool hasNumberSymbols(const QString& locale);
// The decimal separator of a language ("en" -> ".", "fr" -> ","); empty for a language the
// symbol table lacks.
QString decimalSeparatorOf(const QString& locale);

// A decimal format: a UTS #35 number pattern with the symbols of one locale. A locale that the
// symbol table lacks falls back to the "en" symbols.
class NumberPattern {
public:
    // minFractionDigits >= 0 overrides the pattern's minimum number of fraction digits.
    static const NumberPattern& get(const QString& pattern, const QString& locale, int minFractionDigits = -1);

    QString format(double value) const;
    // The longest text formatInto writes.
    static constexpr qsizetype kShortTextChars = 192;
    // The text format() gives, written into `into` (room for kShortTextChars characters) without
    // making a string: its length; -1 for a value whose text is not written so (format() makes it).
    qsizetype formatInto(double value, char16_t* into) const;
    // Reads the whole text as a number of this format (grouping separators are skipped);
    // throws FormatError otherwise.
    double parse(const QString& text) const;
    std::optional<double> tryParse(const QString& text) const;

    // The symbols this format writes.
    const QString& decimalSeparator() const { return decimalSeparator_; }
    const QString& groupingSeparator() const { return groupingSeparator_; }
    const QString& pattern() const { return pattern_; }

    ~NumberPattern();
    NumberPattern(const NumberPattern&) = delete;
    NumberPattern& operator=(const NumberPattern&) = delete;

private:
    struct Impl;
    NumberPattern(const QString& pattern, const QString& locale, int minFractionDigits);
    static const NumberPattern& getCached(const QString& pattern, const QString& locale, int minFractionDigits);
    std::unique_ptr<Impl> impl_;
    QString pattern_;
    QString decimalSeparator_;
    QString groupingSeparator_;
};

// A date format: a UTS #35 date pattern in one locale. Dates are wall-clock values without a
// zone: a QDateTime is read and written field by field as if it were UTC.
//
// Reading is lenient the way users type: text left over after the pattern is ignored, a field
// past its range carries into the next one (month 13 of 2024 is January 2025, hour 25 is 01:00
// of the next day), digit counts are free ("9/3/24"), but the literal separators must match.
// Fields the pattern lacks take their value from 1970-01-01 00:00. Years are astronomical, read
// and written alike: year 0 is 1 BC ("0000"), -24 is 25 BC ("-0024"). A date whose year lies
// outside kFirstDateYear .. kLastDateYear is not read: no other part could hold it.
class DatePattern {
public:
    static const DatePattern& get(const QString& pattern, const QString& locale = QStringLiteral("en"));

    QString format(const QDateTime& value) const;
    QString format(const QDate& value) const;
    // The date read; none when the text is no date of this pattern or one out of range, which
    // `outOfRange` (when given) tells apart.
    std::optional<QDateTime> tryParse(const QString& text, bool* outOfRange = nullptr) const;
    // Throws FormatError when the text does not start with a date of this pattern, and
    // DateOutOfRangeError when it does but of a year out of range.
    QDateTime parse(const QString& text) const;

    const QString& pattern() const { return pattern_; }

    ~DatePattern();
    DatePattern(const DatePattern&) = delete;
    DatePattern& operator=(const DatePattern&) = delete;

private:
    struct Impl;
    DatePattern(const QString& pattern, const QString& locale);
    static const DatePattern& getCached(const QString& pattern, const QString& locale);
    std::unique_ptr<Impl> impl_;
    QString pattern_;
};

// The locale's own pattern for a skeleton ("yMd" gives "M/d/y" in "en", "dd/MM/y" in "fr").
QString patternForSkeleton(const QString& skeleton, const QString& locale);

// A naive wall-clock value from a date and a time (the form DatePattern reads and writes).
QDateTime wallClock(const QDate& date, const QTime& time = QTime(0, 0));

// The text a dynamic-language runtime gives for a real number: the shortest decimal text that
// reads back to the same value; a whole number ends in ".0"; from 1e21 up and below 1e-6 an
// exponent is used ("1e+21", "1.5e-7"); "NaN", "Infinity", "-Infinity".
QString realToShortestText(double value);

}  // namespace gridlark
