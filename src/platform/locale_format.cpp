#include "platform/locale_format.h"

#include <QHash>
#include <QSet>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <string>
#include <unordered_map>

namespace gridlark {

namespace {

icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QByteArray localeId(const QString& locale) { return locale.toLatin1(); }

const QSet<QString>& languagesWithNumberSymbols() {
    static const QSet<QString> languages = [] {
        QSet<QString> set;
        int32_t count = 0;
        const icu::Locale* locales = icu::NumberFormat::getAvailableLocales(count);
        for (int32_t i = 0; i < count; ++i) set.insert(QString::fromLatin1(locales[i].getLanguage()));
        return set;
    }();
    return languages;
}

// The locale whose symbols a format uses: the language itself when known, else "en".
QString numberLocale(const QString& locale) { return hasNumberSymbols(locale) ? locale : QStringLiteral("en"); }

struct KeyHash {
    size_t operator()(const QString& key) const noexcept { return qHash(key); }
};

template <typename T>
using Cache = std::unordered_map<QString, std::unique_ptr<T>, KeyHash>;

}  // namespace

FormatError::FormatError(const QString& message) : std::runtime_error(message.toStdString()) {}

DateOutOfRangeError::DateOutOfRangeError(const QString& text)
    : FormatError(
          QStringLiteral("Date out of range (years %1 to %2): %3").arg(kFirstDateYear).arg(kLastDateYear).arg(text)) {}

bool hasNumberSymbols(const QString& locale) {
    if (locale.isEmpty()) return false;
    QString language = locale.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
    return languagesWithNumberSymbols().contains(language);
}

QString decimalSeparatorOf(const QString& locale) {
    if (!hasNumberSymbols(locale)) return {};
    return NumberPattern::get(QStringLiteral("0.#"), locale).decimalSeparator();
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

// A plain decimal format (digits, one grouping size, a decimal separator; no prefix, suffix,
// unit, multiplier, exponent, padding or rounding increment) written and read without ICU: the
// stored and shown forms of most number columns are of this kind and sit on the path of every
// number cell of a list. It writes what ICU writes: the shortest decimal text that reads back
// to the value, rounded half to even. Anything unusual (a large magnitude, a sign on a zero, a
// text not in the exact written form) is left to ICU, and the shortcut is only used for
// formats with which it writes and reads probe values exactly as ICU does.
class PlainDecimalFormat {
    // The shortest digits of a positive value (and the power of ten of the first), as to_chars
    // writes them, when the value reads back from a decimal of at most 14 digits: the least k for
    // which the value times 10^k rounds to a whole number m that, divided by 10^k (both exact
    // doubles, the quotient rounded once), gives the value again. Such an m is the only decimal of
    // that step that reads back to the value (the value's rounding interval is far narrower than
    // 10^-k), no coarser step has one (k is the least), and a finer step needs more digits, none
    // of the same count reading back to the value: to_chars' shortest digits are m's. False for
    // any other value, which to_chars writes.
    static bool shortDecimalDigits(double magnitude, char* digits, int& count, int& exponent) {
        static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (!(magnitude > 0)) return false;
        for (int k = 0; k < int(std::size(kPowersOfTen)); ++k) {
            const double scaled = magnitude * kPowersOfTen[k];
            if (scaled >= 1e14) return false;
            const double whole = std::nearbyint(scaled);
            if (whole == 0 || whole / kPowersOfTen[k] != magnitude) continue;
            auto m = static_cast<quint64>(whole);
            int place = -k;  // the power of ten of m's last digit
            while (m % 10 == 0) {
                m /= 10;
                ++place;
            }
            char reversed[20];
            int n = 0;
            for (; m > 0; m /= 10) reversed[n++] = char('0' + m % 10);
            for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
            count = n;
            exponent = place + n - 1;
            return true;
        }
        return false;
    }

    // The whole and fraction digits shown for a positive value whose scaled value (times 10 to
    // the number of fraction digits shown) lies far from a tie. The shortest decimal that reads
    // back to the value (the one ICU rounds) is off the value by at most half its last bit, so
    // below 2^40 it and the scaled value are within about 2^-12 of a step of each other: away
    // from a tie by more than 1/1000 of a step, both round to the same whole number of steps.
    // A value near a tie, or one that shows as zero, is left to the shortest digits.
    bool roundedAtShownStep(double magnitude, char* whole, int& wholeLength, char* fraction,
                            int& fractionLength) const {
        static constexpr double kSteps[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
        if (maxFrac_ >= int(std::size(kSteps))) return false;
        const double scaled = magnitude * kSteps[maxFrac_];
        if (!(scaled < 1e12)) return false;
        const double below = std::floor(scaled);
        if (std::fabs(scaled - below - 0.5) < 1e-3) return false;
        auto m = static_cast<quint64>(scaled - below < 0.5 ? below : below + 1);
        if (m == 0) return false;
        char reversed[24];
        int n = 0;
        for (; m > 0; m /= 10) reversed[n++] = char('0' + m % 10);
        // The last maxFrac_ digits are the fraction (zeros before the first written one).
        fractionLength = maxFrac_;
        for (int i = 0; i < maxFrac_; ++i) fraction[maxFrac_ - 1 - i] = i < n ? reversed[i] : '0';
        wholeLength = 0;
        for (int i = n - 1; i >= maxFrac_; --i) whole[wholeLength++] = reversed[i];
        return true;
    }

public:
    static std::optional<PlainDecimalFormat> of(const icu::DecimalFormat& format,
                                                const icu::DecimalFormatSymbols& symbols) {
        if (format.isScientificNotation() || format.getMultiplier() != 1 || format.getMultiplierScale() != 0 ||
            format.getRoundingIncrement() != 0 || format.getFormatWidth() > 0 || format.areSignificantDigitsUsed() ||
            format.getRoundingMode() != icu::DecimalFormat::kRoundHalfEven || format.isParseIntegerOnly()) {
            return std::nullopt;
        }
        icu::UnicodeString prefix, suffix, negativePrefix, negativeSuffix;
        format.getPositivePrefix(prefix);
        format.getPositiveSuffix(suffix);
        format.getNegativePrefix(negativePrefix);
        format.getNegativeSuffix(negativeSuffix);
        if (!prefix.isEmpty() || !suffix.isEmpty() || !negativeSuffix.isEmpty() || negativePrefix.length() != 1) {
            return std::nullopt;
        }
        auto single = [&](icu::DecimalFormatSymbols::ENumberFormatSymbol symbol) -> std::optional<char16_t> {
            const icu::UnicodeString& text = symbols.getConstSymbol(symbol);
            if (text.length() != 1) return std::nullopt;
            return char16_t(text.charAt(0));
        };
        const auto zero = single(icu::DecimalFormatSymbols::kZeroDigitSymbol);
        const auto nine = single(icu::DecimalFormatSymbols::kNineDigitSymbol);
        const auto decimal = single(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
        const auto group = single(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
        if (zero != u'0' || nine != u'9' || !decimal || !group || isDigit(*decimal) || isDigit(*group))
            return std::nullopt;

        PlainDecimalFormat plain;
        plain.minInt_ = format.getMinimumIntegerDigits();
        plain.maxInt_ = format.getMaximumIntegerDigits();
        plain.minFrac_ = format.getMinimumFractionDigits();
        plain.maxFrac_ = format.getMaximumFractionDigits();
        if (plain.minFrac_ > plain.maxFrac_ || plain.maxFrac_ > 30 || plain.minInt_ > 30) return std::nullopt;
        if (format.isGroupingUsed() && format.getGroupingSize() > 0) {
            const int secondary = format.getSecondaryGroupingSize();
            if (secondary > 0 && secondary != format.getGroupingSize()) return std::nullopt;
            plain.grouping_ = format.getGroupingSize();
        }
        plain.alwaysShowDecimal_ = format.isDecimalSeparatorAlwaysShown();
        plain.decimal_ = *decimal;
        plain.group_ = *group;
        plain.minus_ = char16_t(negativePrefix.charAt(0));
        if (isDigit(plain.minus_) || plain.minus_ == plain.decimal_ || plain.minus_ == plain.group_)
            return std::nullopt;
        if (!plain.agreesWith(format)) return std::nullopt;
        return plain;
    }

    std::optional<QString> format(double value) const {
        char16_t text[NumberPattern::kShortTextChars];
        const qsizetype size = formatInto(value, text);
        if (size < 0) return std::nullopt;
        return QString(reinterpret_cast<const QChar*>(text), size);
    }

    // The same text written into `out` (room for NumberPattern::kShortTextChars): its length, -1
    // when ICU writes it.
    qsizetype formatInto(double value, char16_t* out) const {
        if (!std::isfinite(value) || std::signbit(value) != (value < 0)) return -1;  // -0 included
        const double magnitude = std::fabs(value);
        if (magnitude >= 1e15) return -1;
        char whole[24], fraction[96];
        int wholeLength = 0, fractionLength = 0;
        if (!roundedAtShownStep(magnitude, whole, wholeLength, fraction, fractionLength)) {
            // The shortest digits, d.ddde±x.
            char digits[24];
            int count = 0;
            int exponent = 0;
            if (!shortDecimalDigits(magnitude, digits, count, exponent)) {
                char scientific[40];
                const auto written =
                    std::to_chars(scientific, scientific + sizeof scientific, magnitude, std::chars_format::scientific);
                if (written.ec != std::errc()) return -1;
                count = 0;
                const char* p = scientific;
                for (; p < written.ptr && *p != 'e'; ++p)
                    if (*p != '.') digits[count++] = *p;
                std::from_chars(p + 1 + (p[1] == '+'), written.ptr, exponent);
            }
            const int point = exponent + 1;  // digits before the decimal point
            // Below this, the value shows as zero, which ICU writes.
            if (magnitude != 0 && point < -(maxFrac_ + 1)) return -1;
            // Integer and fraction digits of the exact decimal text.
            if (point >= count) {
                for (int i = 0; i < count; ++i) whole[wholeLength++] = digits[i];
                while (wholeLength < point) whole[wholeLength++] = '0';
            } else if (point > 0) {
                for (int i = 0; i < point; ++i) whole[wholeLength++] = digits[i];
                for (int i = point; i < count; ++i) fraction[fractionLength++] = digits[i];
            } else {
                for (int i = 0; i < -point; ++i) fraction[fractionLength++] = '0';
                for (int i = 0; i < count; ++i) fraction[fractionLength++] = digits[i];
            }
            // Half to even at the last fraction digit shown.
            if (fractionLength > maxFrac_) {
                const char first = fraction[maxFrac_];
                bool restNonZero = false;
                for (int i = maxFrac_ + 1; i < fractionLength; ++i) restNonZero = restNonZero || fraction[i] != '0';
                fractionLength = maxFrac_;
                const char kept = maxFrac_ > 0       ? fraction[maxFrac_ - 1]
                                  : wholeLength == 0 ? '0'
                                                     : whole[wholeLength - 1];
                if (first > '5' || (first == '5' && (restNonZero || (kept - '0') % 2 == 1))) {
                    int i = fractionLength - 1;
                    for (; i >= 0 && fraction[i] == '9'; --i) fraction[i] = '0';
                    if (i >= 0) {
                        ++fraction[i];
                    } else {
                        int j = wholeLength - 1;
                        for (; j >= 0 && whole[j] == '9'; --j) whole[j] = '0';
                        if (j >= 0) {
                            ++whole[j];
                        } else {
                            for (int k = wholeLength; k > 0; --k) whole[k] = whole[k - 1];
                            whole[0] = '1';
                            ++wholeLength;
                        }
                    }
                }
            }
        }
        while (fractionLength > minFrac_ && fraction[fractionLength - 1] == '0') --fractionLength;
        while (fractionLength < minFrac_) fraction[fractionLength++] = '0';
        int leading = 0;
        while (leading < wholeLength && whole[leading] == '0') ++leading;
        const char* shownWhole = whole + leading;
        int shownLength = wholeLength - leading;
        bool zero = shownLength == 0;
        for (int i = 0; zero && i < fractionLength; ++i) zero = fraction[i] == '0';
        if (value < 0 && zero) return -1;  // a sign on zero
        const int padding = std::max(0, minInt_ - shownLength);
        if (shownLength + padding > maxInt_ || (shownLength + padding == 0 && fractionLength == 0)) return -1;

        const int integerDigits = shownLength + padding;
        const int groups = grouping_ > 0 && integerDigits > 0 ? (integerDigits - 1) / grouping_ : 0;
        const bool separator = fractionLength > 0 || alwaysShowDecimal_;
        const qsizetype length = qsizetype((value < 0) + integerDigits + groups + separator + fractionLength);
        if (length > NumberPattern::kShortTextChars) return -1;
        char16_t* at = out;
        if (value < 0) *at++ = minus_;
        for (int i = 0; i < integerDigits; ++i) {
            if (grouping_ > 0 && i > 0 && (integerDigits - i) % grouping_ == 0) *at++ = group_;
            *at++ = char16_t(i < padding ? '0' : shownWhole[i - padding]);
        }
        if (separator) *at++ = decimal_;
        for (int i = 0; i < fractionLength; ++i) *at++ = char16_t(fraction[i]);
        return length;
    }

    // The value of a text in the exact form this format writes, grouped or not; nothing for any
    // other text (ICU then decides).
    std::optional<double> parse(const QString& text) const {
        const qsizetype n = text.size();
        if (n == 0 || n > 40) return std::nullopt;
        char buffer[48];
        int length = 0;
        qsizetype i = 0;
        const bool negative = text[0].unicode() == minus_;
        if (negative) {
            buffer[length++] = '-';
            ++i;
        }
        int wholeDigits = 0, sinceGroup = 0;
        bool grouped = false;
        for (; i < n; ++i) {
            const char16_t c = text[i].unicode();
            if (isDigit(c)) {
                buffer[length++] = char(c);
                ++wholeDigits;
                ++sinceGroup;
            } else if (grouping_ > 0 && c == group_) {
                if (sinceGroup == 0 || sinceGroup > grouping_ || (grouped && sinceGroup != grouping_))
                    return std::nullopt;
                grouped = true;
                sinceGroup = 0;
            } else {
                break;
            }
        }
        if (grouped && sinceGroup != grouping_) return std::nullopt;
        int fractionDigits = 0;
        if (i < n) {
            if (text[i].unicode() != decimal_) return std::nullopt;
            buffer[length++] = '.';
            for (++i; i < n; ++i) {
                const char16_t c = text[i].unicode();
                if (!isDigit(c)) return std::nullopt;
                buffer[length++] = char(c);
                ++fractionDigits;
            }
            if (fractionDigits == 0) return std::nullopt;
        }
        if (wholeDigits + fractionDigits == 0 || wholeDigits + fractionDigits > 17) return std::nullopt;
        double value = 0;
        const auto [end, error] = std::from_chars(buffer, buffer + length, value);
        if (error != std::errc() || end != buffer + length) return std::nullopt;
        if (value == 0 && negative) return std::nullopt;
        return value;
    }

private:
    static bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

    // Writes and reads probe values as ICU does.
    bool agreesWith(const icu::DecimalFormat& format) const {
        static const double probes[] = {
            0,     0.5,   3,     42,   -0.75,      1234.5,    12345.678, 1234567.25,        -9876543.21,
            0.125, 2.675, 1.005, 1e-7, 999999.995, 0.1 + 0.2, 100,       123456789012.3456, 7.0 / 3};
        for (double probe : probes) {
            icu::UnicodeString icuText;
            format.format(probe, icuText);
            const QString expected = fromIcu(icuText);
            const auto fast = this->format(probe);
            if (fast && *fast != expected) return false;
            icu::Formattable result;
            icu::ParsePosition position(0);
            format.parse(icuText, result, position);
            UErrorCode status = U_ZERO_ERROR;
            const double read = result.getDouble(status);
            const bool icuRead =
                position.getIndex() == icuText.length() && position.getErrorIndex() < 0 && U_SUCCESS(status);
            const auto fastRead = parse(expected);
            if (fastRead && (!icuRead || *fastRead != read)) return false;
        }
        return true;
    }

    int minInt_ = 1, maxInt_ = 0, minFrac_ = 0, maxFrac_ = 0, grouping_ = 0;
    bool alwaysShowDecimal_ = false;
    char16_t decimal_ = u'.', group_ = u',', minus_ = u'-';
};

}  // namespace

struct NumberPattern::Impl {
    std::unique_ptr<icu::DecimalFormat> format;
    std::optional<PlainDecimalFormat> plain;
};

NumberPattern::NumberPattern(const QString& pattern, const QString& locale, int minFractionDigits)
    : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale(localeId(numberLocale(locale)).constData());
    auto symbols = std::make_unique<icu::DecimalFormatSymbols>(icuLocale, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("No number symbols for locale ") + locale);
    decimalSeparator_ = fromIcu(symbols->getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
    groupingSeparator_ = fromIcu(symbols->getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
    UParseError parseError;
    impl_->format = std::make_unique<icu::DecimalFormat>(toIcu(pattern), symbols.release(), parseError, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("Invalid number pattern: ") + pattern);
    if (minFractionDigits >= 0) impl_->format->setMinimumFractionDigits(minFractionDigits);
    impl_->plain = PlainDecimalFormat::of(*impl_->format, *impl_->format->getDecimalFormatSymbols());
}

NumberPattern::~NumberPattern() = default;

const NumberPattern& NumberPattern::get(const QString& pattern, const QString& locale, int minFractionDigits) {
    // Every number cell asks for its format: the few in use are found by comparing their texts,
    // without building and hashing a key.
    struct Recent {
        QString pattern, locale;
        int minFractionDigits = 0;
        const NumberPattern* format = nullptr;
    };
    thread_local std::array<Recent, 8> recent;
    thread_local size_t nextRecent = 0;
    for (const Recent& r : recent) {
        if (r.format && r.minFractionDigits == minFractionDigits && r.pattern == pattern && r.locale == locale) {
            return *r.format;
        }
    }
    const NumberPattern& found = getCached(pattern, locale, minFractionDigits);
    recent[nextRecent++ % recent.size()] = Recent{pattern, locale, minFractionDigits, &found};
    return found;
}

const NumberPattern& NumberPattern::getCached(const QString& pattern, const QString& locale, int minFractionDigits) {
    thread_local Cache<NumberPattern> cache;
    QString key;
    key.reserve(pattern.size() + locale.size() + 4);
    key += pattern;
    key += QChar(0x1F);
    key += locale;
    key += QChar(0x1F);
    key += QString::number(minFractionDigits);
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    auto made = std::unique_ptr<NumberPattern>(new NumberPattern(pattern, locale, minFractionDigits));
    return *cache.emplace(std::move(key), std::move(made)).first->second;
}

qsizetype NumberPattern::formatInto(double value, char16_t* into) const {
    return impl_->plain ? impl_->plain->formatInto(value, into) : -1;
}

QString NumberPattern::format(double value) const {
    if (impl_->plain) {
        if (auto text = impl_->plain->format(value)) return *text;
    }
    icu::UnicodeString out;
    impl_->format->format(value, out);
    return fromIcu(out);
}

std::optional<double> NumberPattern::tryParse(const QString& text) const {
    if (text.isEmpty()) return std::nullopt;
    if (impl_->plain) {
        if (auto value = impl_->plain->parse(text)) return value;
    }
    icu::UnicodeString input = toIcu(text);
    icu::Formattable result;
    icu::ParsePosition position(0);
    impl_->format->parse(input, result, position);
    if (position.getIndex() != input.length() || position.getErrorIndex() >= 0) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    double value = result.getDouble(status);
    if (U_FAILURE(status)) return std::nullopt;
    return value;
}

double NumberPattern::parse(const QString& text) const {
    if (auto value = tryParse(text)) return *value;
    throw FormatError(QStringLiteral("Cannot read \"") + text + QStringLiteral("\" as a number of the format ") +
                      pattern_);
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace {

// Whether a date's astronomical year lies in the supported range (QDate has no year 0: its
// year -1 is 1 BC, the astronomical year 0).
bool dateYearInRange(const QDate& date) {
    if (!date.isValid()) return false;
    const qint64 year = date.year() < 0 ? qint64(date.year()) + 1 : date.year();
    return year >= kFirstDateYear && year <= kLastDateYear;
}

// A numeric date pattern (fields y, M, d, H, m, s and literal separators) read and written
// without ICU: the stored and user patterns are all of this kind and sit on the hot path of every
// date cell. Years are astronomical (year 0 is 1 BC, -24 is 25 BC), as ICU reads them and as its
// extended-year field writes them. Reading is lenient: every field past its range carries into
// the one above it, as a lenient calendar counts (month 13 is January of the next year, hour 25
// is 01:00 of the next day). Anything unusual (a field other than the year of six or more digits,
// a sign elsewhere than on the year, a two-digit year, an unexpected character) is left to ICU.
class NumericDatePattern {
public:
    static std::optional<NumericDatePattern> compile(const QString& pattern) {
        NumericDatePattern compiled;
        for (qsizetype i = 0; i < pattern.size();) {
            const QChar c = pattern[i];
            if (c.isLetter()) {
                qsizetype count = 1;
                while (i + count < pattern.size() && pattern[i + count] == c) ++count;
                const char field = char(c.toLatin1());
                const bool known =
                    (field == 'y' && count != 2) ||
                    ((field == 'M' || field == 'd' || field == 'H' || field == 'm' || field == 's') && count <= 2);
                if (!known) return std::nullopt;
                if (!compiled.tokens_.isEmpty() && compiled.tokens_.last().field) return std::nullopt;  // abutting
                compiled.tokens_.append({field, int(count), {}});
                i += count;
            } else if (c == QLatin1Char('\'') || c.isDigit()) {
                return std::nullopt;
            } else {
                if (compiled.tokens_.isEmpty() || compiled.tokens_.last().field) compiled.tokens_.append({0, 0, {}});
                compiled.tokens_.last().literal += c;
                ++i;
            }
        }
        return compiled;
    }

    std::optional<QString> format(const QDateTime& value) const {
        const QDate date = value.date();
        const QTime time = value.time();
        if (!date.isValid()) return std::nullopt;
        // QDate has no year 0: its year -1 is 1 BC, the astronomical year 0.
        const qint64 year = date.year() < 0 ? qint64(date.year()) + 1 : date.year();
        QString out;
        out.reserve(20);
        for (const Token& token : tokens_) {
            switch (token.field) {
            case 0: out += token.literal; break;
            case 'y':
                if (year < 0) out += QLatin1Char('-');
                appendPadded(out, year < 0 ? -year : year, token.count);
                break;
            case 'M': appendPadded(out, date.month(), token.count); break;
            case 'd': appendPadded(out, date.day(), token.count); break;
            case 'H': appendPadded(out, time.hour(), token.count); break;
            case 'm': appendPadded(out, time.minute(), token.count); break;
            case 's': appendPadded(out, time.second(), token.count); break;
            }
        }
        return out;
    }

    // A text of this layout, its fields carried; nothing otherwise (ICU then decides, unless
    // `outOfRange` is set: the text is of this layout, of a year out of range).
    std::optional<QDateTime> parse(const QString& text, bool& outOfRange) const {
        outOfRange = false;
        qint64 year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
        qsizetype at = 0;
        for (const Token& token : tokens_) {
            if (!token.field) {
                if (QStringView(text).mid(at, token.literal.size()) != token.literal) return std::nullopt;
                at += token.literal.size();
                continue;
            }
            if (token.field == 'y' && token.count < 3) return std::nullopt;  // century rules are ICU's
            const bool negative = token.field == 'y' && at < text.size() && text[at] == QLatin1Char('-');
            if (negative) ++at;
            // A year is read whole, however long, to be refused when out of range rather than
            // cut short by ICU's own integer width into some year that is not the one typed.
            const bool yearField = token.field == 'y';
            qint64 value = 0;
            qsizetype digits = 0;
            qsizetype significant = 0;
            while (at < text.size()) {
                const char16_t u = text[at].unicode();
                if (u < '0' || u > '9') break;
                if (!yearField && digits == 5) return std::nullopt;
                ++at;
                ++digits;
                if (value == 0 && u == '0') continue;
                if (++significant > 12) {
                    outOfRange = true;
                    return std::nullopt;
                }
                value = value * 10 + (u - '0');
            }
            if (digits == 0) return std::nullopt;
            switch (token.field) {
            case 'y': year = negative ? -value : value; break;
            case 'M': month = value; break;
            case 'd': day = value; break;
            case 'H': hour = value; break;
            case 'm': minute = value; break;
            case 's': second = value; break;
            }
        }
        const qint64 months = year * 12 + (month - 1);
        const qint64 carriedYear = floorDivide(months, 12);
        // Far enough out that no carried day or hour brings it back (and before the milliseconds
        // of so many days overflow).
        if (carriedYear < kFirstDateYear - 1000 || carriedYear > kLastDateYear + 1000) {
            outOfRange = true;
            return std::nullopt;
        }
        const qint64 days = daysFromCivil(carriedYear, months - carriedYear * 12 + 1) + (day - 1);
        const qint64 msecs = days * 86'400'000 + ((hour * 60 + minute) * 60 + second) * 1000;
        QDateTime read = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        if (!dateYearInRange(read.date())) {
            outOfRange = true;
            return std::nullopt;
        }
        return read;
    }

private:
    struct Token {
        char field;  // 0 for a literal
        int count;
        QString literal;
    };
    static qint64 floorDivide(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
    // Days from 1970-01-01 to the first of a month of the proleptic Gregorian calendar, for an
    // astronomical year.
    static qint64 daysFromCivil(qint64 year, qint64 month) {
        year -= month <= 2;
        const qint64 era = floorDivide(year, 400);
        const qint64 yearOfEra = year - era * 400;
        const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
        const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + dayOfEra - 719468;
    }
    static void appendPadded(QString& out, qint64 value, int width) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        for (int i = count; i < width; ++i) out += QLatin1Char('0');
        while (count > 0) out += QLatin1Char(digits[--count]);
    }
    QList<Token> tokens_;
};

// The pattern with its year fields written as extended years ("u"), which ICU writes
// astronomically with a sign ("0000", "-0024") where the era year would hide the era.
QString withExtendedYears(const QString& pattern) {
    QString out = pattern;
    bool quoted = false;
    for (QChar& c : out) {
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
        } else if (!quoted && c == QLatin1Char('y')) {
            c = QLatin1Char('u');
        }
    }
    return out;
}

}  // namespace

struct DatePattern::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
    // The same pattern writing years before 1 astronomically; null without a year field.
    std::unique_ptr<icu::SimpleDateFormat> extendedYears;
    std::optional<NumericDatePattern> numeric;
};

namespace {

std::unique_ptr<icu::SimpleDateFormat> makeDateFormat(const QString& pattern, const QString& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale(localeId(locale.isEmpty() ? QStringLiteral("en") : locale).constData());
    auto format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), icuLocale, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("Invalid date pattern: ") + pattern);
    // Proleptic Gregorian in UTC, as QDate counts: no Julian dates before 1582, no zone shifts.
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), icuLocale, status);
    calendar->setGregorianChange(-184303902528000000.0, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("No calendar for locale ") + locale);
    format->adoptCalendar(calendar.release());
    // Lenient calendar (roll-over) and free digit counts, but literal separators must match:
    // a date typed in another layout ("2024-03-09" against "dd/MM/yyyy") is refused, not
    // misread.
    format->setLenient(true);
    format->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    format->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    return format;
}

QString formatWith(const icu::SimpleDateFormat& format, const QDateTime& value) {
    icu::UnicodeString out;
    format.format(UDate(value.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

}  // namespace

DatePattern::DatePattern(const QString& pattern, const QString& locale)
    : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    impl_->format = makeDateFormat(pattern, locale);
    const QString extended = withExtendedYears(pattern);
    if (extended != pattern) impl_->extendedYears = makeDateFormat(extended, locale);

    // The shortcut is used only where it writes exactly what ICU writes in this locale (a
    // locale with digits of its own keeps ICU).
    impl_->numeric = NumericDatePattern::compile(pattern);
    if (impl_->numeric) {
        for (const QDateTime& probe :
             {wallClock(QDate(2024, 3, 9), QTime(14, 5)), wallClock(QDate(987, 12, 31), QTime(1, 2)),
              wallClock(QDate(-25, 3, 1), QTime(10, 0))}) {
            const auto& icu = probe.date().year() < 1 && impl_->extendedYears ? *impl_->extendedYears : *impl_->format;
            if (impl_->numeric->format(probe) != formatWith(icu, probe)) {
                impl_->numeric.reset();
                break;
            }
        }
    }
}

DatePattern::~DatePattern() = default;

const DatePattern& DatePattern::get(const QString& pattern, const QString& locale) {
    // Every date cell asks for its patterns: the few in use are found by comparing their texts,
    // without building and hashing a key.
    struct Recent {
        QString pattern, locale;
        const DatePattern* format = nullptr;
    };
    thread_local std::array<Recent, 8> recent;
    thread_local size_t nextRecent = 0;
    for (const Recent& r : recent) {
        if (r.format && r.pattern == pattern && r.locale == locale) return *r.format;
    }
    const DatePattern& found = getCached(pattern, locale);
    recent[nextRecent++ % recent.size()] = Recent{pattern, locale, &found};
    return found;
}

const DatePattern& DatePattern::getCached(const QString& pattern, const QString& locale) {
    thread_local Cache<DatePattern> cache;
    QString key = pattern + QChar(0x1F) + locale;
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    auto made = std::unique_ptr<DatePattern>(new DatePattern(pattern, locale));
    return *cache.emplace(std::move(key), std::move(made)).first->second;
}

QString DatePattern::format(const QDateTime& value) const {
    QDateTime wall = value.timeSpec() == Qt::UTC ? value : wallClock(value.date(), value.time());
    if (impl_->numeric) {
        if (auto text = impl_->numeric->format(wall)) return *text;
    }
    // Before year 1 the era year would write 1 BC as "0001": the stored text keeps the sign.
    if (wall.date().year() < 1 && impl_->extendedYears) return formatWith(*impl_->extendedYears, wall);
    return formatWith(*impl_->format, wall);
}

QString DatePattern::format(const QDate& value) const { return format(wallClock(value)); }

std::optional<QDateTime> DatePattern::tryParse(const QString& text, bool* outOfRangeSeen) const {
    bool ignored = false;
    bool& outOfRange = outOfRangeSeen ? *outOfRangeSeen : ignored;
    outOfRange = false;
    if (impl_->numeric) {
        if (auto read = impl_->numeric->parse(text, outOfRange)) return read;
        if (outOfRange) return std::nullopt;
    }
    icu::UnicodeString input = toIcu(text);
    icu::ParsePosition position(0);
    UDate date = impl_->format->parse(input, position);
    if (position.getIndex() == 0 || position.getErrorIndex() >= 0) return std::nullopt;
    // Beyond some millions of years ICU's own milliseconds give no date at all.
    constexpr double farMsecs = 1e17;
    if (!(std::fabs(date) < farMsecs)) {
        outOfRange = true;
        return std::nullopt;
    }
    QDateTime read = QDateTime::fromMSecsSinceEpoch(qint64(date), Qt::UTC);
    if (!dateYearInRange(read.date())) {
        outOfRange = true;
        return std::nullopt;
    }
    return read;
}

QDateTime DatePattern::parse(const QString& text) const {
    bool outOfRange = false;
    if (auto value = tryParse(text, &outOfRange)) return *value;
    if (outOfRange) throw DateOutOfRangeError(text);
    throw FormatError(QStringLiteral("Trying to read ") + pattern_ + QStringLiteral(" from ") + text);
}

QString patternForSkeleton(const QString& skeleton, const QString& locale) {
    thread_local QHash<QString, QString> cache;
    QString key = skeleton + QChar(0x1F) + locale;
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale(localeId(locale.isEmpty() ? QStringLiteral("en") : locale).constData());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    QString pattern = skeleton;
    if (U_SUCCESS(status)) {
        icu::UnicodeString best = generator->getBestPattern(toIcu(skeleton), status);
        if (U_SUCCESS(status)) pattern = fromIcu(best);
    }
    cache.insert(key, pattern);
    return pattern;
}

QDateTime wallClock(const QDate& date, const QTime& time) { return QDateTime(date, time, Qt::UTC); }

// ---------------------------------------------------------------------------------------------
// Runtime text of a real number

QString realToShortestText(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    if (value == 0) return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // Shortest round-trip digits in scientific form: d[.ddd]e±x.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    auto ePos = scientific.find('e');
    std::string digits;
    for (size_t i = 0; i < ePos; ++i) {
        if (scientific[i] != '.') digits += scientific[i];
    }
    int exponent = std::atoi(scientific.c_str() + ePos + 1);
    const int k = int(digits.size());
    const int n = exponent + 1;  // position of the decimal point after the first digit

    std::string text = value < 0 ? "-" : "";
    if (k <= n && n <= 21) {
        text += digits;
        text.append(size_t(n - k), '0');
        text += ".0";
    } else if (0 < n && n <= 21) {
        text += digits.substr(0, size_t(n));
        text += '.';
        text += digits.substr(size_t(n));
    } else if (-6 < n && n <= 0) {
        text += "0.";
        text.append(size_t(-n), '0');
        text += digits;
    } else {
        text += digits[0];
        if (k > 1) {
            text += '.';
            text += digits.substr(1);
        }
        text += 'e';
        text += n - 1 >= 0 ? '+' : '-';
        text += std::to_string(std::abs(n - 1));
    }
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

}  // namespace gridlark
