#include "platform/locale_format.h"

#include <QHash>
#include <QSet>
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
QString numberLocale(const QString& locale) {
    return hasNumberSymbols(locale) ? locale : QStringLiteral("en");
}

struct KeyHash {
    size_t operator()(const QString& key) const noexcept { return qHash(key); }
};

template <typename T>
using Cache = std::unordered_map<QString, std::unique_ptr<T>, KeyHash>;

}  // namespace

FormatError::FormatError(const QString& message) : std::runtime_error(message.toStdString()) {}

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

struct NumberPattern::Impl {
    std::unique_ptr<icu::DecimalFormat> format;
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
}

NumberPattern::~NumberPattern() = default;

const NumberPattern& NumberPattern::get(const QString& pattern, const QString& locale, int minFractionDigits) {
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

QString NumberPattern::format(double value) const {
    icu::UnicodeString out;
    impl_->format->format(value, out);
    return fromIcu(out);
}

std::optional<double> NumberPattern::tryParse(const QString& text) const {
    if (text.isEmpty()) return std::nullopt;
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

struct DatePattern::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DatePattern::DatePattern(const QString& pattern, const QString& locale)
    : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale(localeId(locale.isEmpty() ? QStringLiteral("en") : locale).constData());
    impl_->format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), icuLocale, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("Invalid date pattern: ") + pattern);
    auto& format = *impl_->format;
    // Proleptic Gregorian in UTC, as QDate counts: no Julian dates before 1582, no zone shifts.
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), icuLocale, status);
    calendar->setGregorianChange(-184303902528000000.0, status);
    if (U_FAILURE(status)) throw FormatError(QStringLiteral("No calendar for locale ") + locale);
    format.adoptCalendar(calendar.release());
    // Lenient calendar (roll-over) and free digit counts, but literal separators must match:
    // a date typed in another layout ("2024-03-09" against "dd/MM/yyyy") is refused, not
    // misread.
    format.setLenient(true);
    format.setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    format.setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
}

DatePattern::~DatePattern() = default;

const DatePattern& DatePattern::get(const QString& pattern, const QString& locale) {
    thread_local Cache<DatePattern> cache;
    QString key = pattern + QChar(0x1F) + locale;
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    auto made = std::unique_ptr<DatePattern>(new DatePattern(pattern, locale));
    return *cache.emplace(std::move(key), std::move(made)).first->second;
}

QString DatePattern::format(const QDateTime& value) const {
    QDateTime wall = value.timeSpec() == Qt::UTC ? value : wallClock(value.date(), value.time());
    icu::UnicodeString out;
    impl_->format->format(UDate(wall.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

QString DatePattern::format(const QDate& value) const { return format(wallClock(value)); }

std::optional<QDateTime> DatePattern::tryParse(const QString& text) const {
    icu::UnicodeString input = toIcu(text);
    icu::ParsePosition position(0);
    UDate date = impl_->format->parse(input, position);
    if (position.getIndex() == 0 || position.getErrorIndex() >= 0) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(date), Qt::UTC);
}

QDateTime DatePattern::parse(const QString& text) const {
    if (auto value = tryParse(text)) return *value;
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
