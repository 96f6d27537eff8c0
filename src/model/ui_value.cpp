#include "model/ui_value.h"

#include "platform/device_locale.h"
#include "platform/environment.h"
#include "platform/locale_format.h"

#include "model/eval_value.h"

#include <QSet>
#include <charconv>
#include <cmath>

namespace gridlark {

namespace {

const QString& defaultNumberPattern() {
    static const QString pattern = QStringLiteral(".###########");
    return pattern;
}

// A pattern that does not compile is treated as no pattern: its cells still show and edit.
const NumberPattern& numberFormat(const NumberFormatDescriptor& descriptor, const QString& locale) {
    thread_local QSet<QString> invalidPatterns;
    if (!descriptor.numberFormat.isEmpty() &&
        (invalidPatterns.isEmpty() || !invalidPatterns.contains(descriptor.numberFormat))) {
        try {
            return NumberPattern::get(descriptor.numberFormat, locale);
        } catch (const FormatError&) {
            invalidPatterns.insert(descriptor.numberFormat);
        }
    }
    return NumberPattern::get(defaultNumberPattern(), locale, 0);
}

// The formatted text without a trailing decimal separator (the default pattern writes "3." for
// 3). Any other last character, a unit or "%" included, is part of the number's text.
// The length of a formatted text once a trailing decimal separator is left out.
qsizetype withoutTrailingSeparator(QStringView text, const QString& separator) {
    if (!separator.isEmpty() && text.size() > separator.size() && text.endsWith(separator))
        return text.size() - separator.size();
    return text.size();
}

QString formatNumber(const NumberPattern& format, double number) {
    char16_t written[NumberPattern::kShortTextChars];
    const qsizetype size = formatNumberInto(format, number, written);
    if (size >= 0) return QString(reinterpret_cast<const QChar*>(written), size);
    QString text = format.format(number);
    text.truncate(withoutTrailingSeparator(text, format.decimalSeparator()));
    return text;
}

bool isBlankLike(QChar c) { return c.isSpace() || c == QChar(0x00A0) || c == QChar(0x202F); }

// Swaps the decimal and grouping symbols of one number format for another's, character by
// character. Grouping symbols that are blanks also match a typed plain blank.
QString swapSymbols(const QString& text, const QString& fromDecimal, const QString& fromGrouping,
                    const QString& toDecimal, const QString& toGrouping) {
    if (fromDecimal.size() != 1 || toDecimal.size() != 1) return text;
    const QChar decimalFrom = fromDecimal[0];
    const bool groupingIsBlank = fromGrouping.size() == 1 && isBlankLike(fromGrouping[0]);
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == decimalFrom) {
            out += toDecimal;
        } else if (!fromGrouping.isEmpty() && (c == fromGrouping[0] || (groupingIsBlank && isBlankLike(c)))) {
            out += toGrouping;
        } else {
            out += c;
        }
    }
    return out;
}

const QString& sheetGrouping() {
    static const QString comma = QStringLiteral(",");
    return comma;
}

// Same number, a NaN equal to a NaN.
bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The shortest decimal text that reads back to the number, without grouping or exponent, with
// the given decimal separator.
QString plainNumberText(double number, const QString& decimalSeparator) {
    if (!std::isfinite(number)) return {};
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    if (written.ec != std::errc()) return {};
    QString text = QString::fromLatin1(buffer, qsizetype(written.ptr - buffer));
    if (decimalSeparator != QLatin1String(".")) text.replace(QLatin1Char('.'), decimalSeparator);
    return text;
}

std::optional<double> tryParse(double (*parse)(const NumberFormatDescriptor&, const QString&),
                               const NumberFormatDescriptor& descriptor, const QString& text) {
    try {
        return parse(descriptor, text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- Number formats ---------------------------------------------------------------------------

const NumberPattern& getNumberFormatFromSheetLocale(const NumberFormatDescriptor& descriptor) {
    return numberFormat(descriptor, sheetLocale());
}

const NumberPattern& getNumberFormatFromUserLocale(const NumberFormatDescriptor& descriptor) {
    return numberFormat(descriptor, deviceLocale());
}

qsizetype formatNumberInto(const NumberPattern& format, double number, char16_t* into) {
    const qsizetype size = format.formatInto(number, into);
    return size < 0 ? size : withoutTrailingSeparator(QStringView(into, size), format.decimalSeparator());
}

QString formatToSheetFormat(const NumberFormatDescriptor& descriptor, double number) {
    return formatNumber(getNumberFormatFromSheetLocale(descriptor), number);
}

QString formatToUserFormat(const NumberFormatDescriptor& descriptor, double number) {
    return formatNumber(getNumberFormatFromUserLocale(descriptor), number);
}

namespace {
// A pattern with a prefix or suffix ("0.0%", "#,##0 'kg'") also reads the bare number that a
// user types, so typed values of such a column are not all unreadable.
double parseNumber(const NumberPattern& format, const QString& locale, const QString& text) {
    if (auto value = format.tryParse(text)) return *value;
    if (format.pattern() != defaultNumberPattern()) {
        if (auto bare = NumberPattern::get(defaultNumberPattern(), locale, 0).tryParse(text)) return *bare;
    }
    return format.parse(text);
}

// The text of an edit field for a stored number: the stored text with the user's symbols when
// the user format reads it as the same number, else the number in the user format, else its
// plain digits. A stored text that is no number is edited as it is.
QString numberEditText(const NumberFormatDescriptor& descriptor, const QString& raw) {
    if (raw.isEmpty()) return raw;
    const auto number = tryParse(parseFromSheet, descriptor, raw);
    if (!number) return raw;
    const NumberPattern& user = getNumberFormatFromUserLocale(descriptor);
    auto readsAsTheNumber = [&](const QString& text) {
        const auto read = tryParse(parseFromUserFormat, descriptor, text);
        return read && sameNumber(*read, *number);
    };
    const QString swapped =
        swapSymbols(raw, QStringLiteral("."), sheetGrouping(), user.decimalSeparator(), user.groupingSeparator());
    if (readsAsTheNumber(swapped)) return swapped;
    const QString formatted = formatToUserFormat(descriptor, *number);
    if (readsAsTheNumber(formatted)) return formatted;
    const QString plain = plainNumberText(*number, user.decimalSeparator());
    if (readsAsTheNumber(plain)) return plain;
    return swapped;
}

// The stored text of a typed number that the user format reads as `number`: the typed text with
// the "en" symbols, digits as typed, when the sheet format reads that as the same number (12,750
// is stored as 12.750); else the number in the sheet format, or its plain digits. A French
// "1.500", which the French format reads as 1500, is so never stored as 1.5.
QString numberStoredText(const NumberFormatDescriptor& descriptor, const QString& typed, double number) {
    auto readsAsTheNumber = [&](const QString& text) {
        const auto read = tryParse(parseFromSheet, descriptor, text);
        return read && sameNumber(*read, number);
    };
    const NumberPattern& user = getNumberFormatFromUserLocale(descriptor);
    const QString swapped =
        swapSymbols(typed, user.decimalSeparator(), user.groupingSeparator(), QStringLiteral("."), sheetGrouping());
    if (readsAsTheNumber(swapped)) return swapped;
    const QString formatted = formatToSheetFormat(descriptor, number);
    if (readsAsTheNumber(formatted)) return formatted;
    const QString plain = plainNumberText(number, QStringLiteral("."));
    return plain.isEmpty() ? swapped : plain;
}

}  // namespace

double parseFromSheet(const NumberFormatDescriptor& descriptor, const QString& text) {
    return parseNumber(getNumberFormatFromSheetLocale(descriptor), sheetLocale(), text);
}

double parseFromUserFormat(const NumberFormatDescriptor& descriptor, const QString& text) {
    return parseNumber(getNumberFormatFromUserLocale(descriptor), deviceLocale(), text);
}

// ---- Date formats -----------------------------------------------------------------------------

QString getDateFormatWithDefaultFromUser(const DateSpecificDescriptor* descriptor) {
    const QString base = deviceDatePattern();
    if (descriptor && descriptor->includeTime) {
        return descriptor->hideDate ? QStringLiteral("HH:mm") : base + QStringLiteral(" HH:mm");
    }
    return base;
}

// ---- Values -----------------------------------------------------------------------------------

UIValue::UIValue(QString rawValue) : rawValue_(std::move(rawValue)) {}

UIValue::UIValue(Kind kind, QString rawValue, TypeDescriptorPtr descriptor)
    : rawValue_(std::move(rawValue)), descriptor_(std::move(descriptor)), kind_(kind) {}

UINumberValue::UINumberValue(QString rawValue, std::shared_ptr<const NumberFormatDescriptor> descriptor)
    : UIValue(Kind::number, std::move(rawValue),
              descriptor ? TypeDescriptorPtr(std::move(descriptor)) : std::make_shared<NumberFormatDescriptor>()) {}

UIDateValue::UIDateValue(QString rawValue, std::shared_ptr<const DateSpecificDescriptor> descriptor)
    : UIValue(Kind::date, std::move(rawValue), std::move(descriptor)) {}

UIValue UIValue::fromRawValue(QString rawValue, const AbstractColumnDescriptor* column) {
    if (!column) return UIValue(std::move(rawValue));
    if (column->type == ColumnType::Number) {
        auto number = std::dynamic_pointer_cast<const NumberFormatDescriptor>(column->typeDescriptor);
        if (!number) {
            throw ColumnTypeError("Column " + column->columnCode.toStdString() +
                                  " of type NUMBER has no number format descriptor");
        }
        return UINumberValue(std::move(rawValue), std::move(number));
    }
    if (column->type == ColumnType::Date) {
        return UIDateValue(std::move(rawValue),
                           std::dynamic_pointer_cast<const DateSpecificDescriptor>(column->typeDescriptor));
    }
    return UIValue(std::move(rawValue));
}

UIValue UIValue::fromTypedValue(const EvalValue& value, const TypeDescriptorPtr& type) {
    if (value.isNumber()) {
        if (auto number = std::dynamic_pointer_cast<const NumberFormatDescriptor>(type)) {
            return UINumberValue(formatToSheetFormat(*number, value.asDouble()), number);
        }
    }
    if (value.isDateTime()) {
        if (auto date = std::dynamic_pointer_cast<const DateSpecificDescriptor>(type)) {
            const QDateTime local = value.asDateTime().toLocal();
            const QString& pattern = date->includeTime ? sheetDateTimeFormat() : sheetDateFormat();
            return UIDateValue(DatePattern::get(pattern).format(wallClock(local.date(), local.time())), date);
        }
    }
    if (value.isBool()) return UIValue(value.asBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    if (value.isCell()) return UIValue(QString());
    return UIValue(value.toText());
}

std::shared_ptr<const NumberFormatDescriptor> UIValue::numberDescriptor() const {
    if (kind_ != Kind::number) return nullptr;
    return std::static_pointer_cast<const NumberFormatDescriptor>(descriptor_);
}

std::shared_ptr<const DateSpecificDescriptor> UIValue::dateDescriptor() const {
    if (kind_ != Kind::date) return nullptr;
    return std::static_pointer_cast<const DateSpecificDescriptor>(descriptor_);
}

std::optional<double> UIValue::sheetNumber() const {
    if (kind_ != Kind::number) return std::nullopt;
    try {
        return parseFromSheet(static_cast<const NumberFormatDescriptor&>(*descriptor_), rawValue_);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

QString UIValue::sheetFormat() const {
    auto date = dateDescriptor();
    return date && date->includeTime ? sheetDateTimeFormat() : sheetDateFormat();
}

QString UIValue::userFormat() const { return getDateFormatWithDefaultFromUser(dateDescriptor().get()); }

QDateTime UIValue::parseRaw() const {
    if (auto read = DatePattern::get(sheetFormat()).tryParse(rawValue_)) return *read;
    // A date column that later gained a time keeps reading its date-only texts.
    auto date = dateDescriptor();
    if (date && date->includeTime) return DatePattern::get(sheetDateFormat()).parse(rawValue_);
    return DatePattern::get(sheetFormat()).parse(rawValue_);
}

const UIFormattedValue& UIValue::getFormattedValue() const {
    if (formattedKnown_) return formatted_;
    UIFormattedValue shown{rawValue_, false};
    if (kind_ != Kind::plain && !rawValue_.isEmpty()) {
        try {
            if (kind_ == Kind::number) {
                const auto& number = static_cast<const NumberFormatDescriptor&>(*descriptor_);
                shown.text = formatToUserFormat(number, parseFromSheet(number, rawValue_));
            } else {
                shown.text = DatePattern::get(userFormat()).format(parseRaw());
            }
        } catch (const FormatError&) {
            shown = UIFormattedValue{rawValue_, true};
        }
    }
    formatted_ = std::move(shown);
    formattedKnown_ = true;
    return formatted_;
}

QString UIValue::getUserEnteredValue() const {
    switch (kind_) {
    case Kind::plain: return rawValue_;
    case Kind::number: try { return numberEditText(*numberDescriptor(), rawValue_);
        } catch (const std::exception&) {
            return rawValue_;
        }
    case Kind::date: try { return DatePattern::get(userFormat()).format(parseRaw());
        } catch (const FormatError&) {
            return rawValue_;
        }
    }
    return rawValue_;
}

void UIValue::setUserEnteredValue(const QString& typed) {
    formatted_ = UIFormattedValue();
    formattedKnown_ = false;
    switch (kind_) {
    case Kind::plain: rawValue_ = typed; return;
    case Kind::number: {
        // Saving the edit text unchanged keeps the stored text: opening and saving a row
        // changes nothing and queues nothing, whatever form another client stored.
        const bool unchanged = typed == getUserEnteredValue();
        // The number is the one the user format reads, the one the user sees.
        const NumberFormatDescriptor& descriptor = *numberDescriptor();
        const auto number = tryParse(parseFromUserFormat, descriptor, typed);
        typedUnreadable_ = !number;
        if (unchanged) return;
        rawValue_ = number ? numberStoredText(descriptor, typed, *number) : typed;
        return;
    }
    case Kind::date: {
        const QString stored = sheetFormat();
        bool outOfRange = false;
        typedUnreadable_ = false;
        if (auto read = DatePattern::get(userFormat()).tryParse(typed, &outOfRange)) {
            rawValue_ = DatePattern::get(stored).format(*read);
            return;
        }
        auto date = dateDescriptor();
        if (!outOfRange && date && date->includeTime) {
            // A date typed without its time is taken at 00:00.
            if (auto day = DatePattern::get(getDateFormatWithDefaultFromUser(nullptr)).tryParse(typed, &outOfRange)) {
                rawValue_ = DatePattern::get(stored).format(wallClock(day->date()));
                return;
            }
        }
        // A date of a year out of range is kept as typed and fails the check as such, rather
        // than as a text of the wrong form.
        typedUnreadable_ = outOfRange;
        rawValue_ = typed;
        return;
    }
    }
}

void UIValue::check() const {
    switch (kind_) {
    case Kind::plain: return;
    case Kind::number: {
        const NumberFormatDescriptor& descriptor = *numberDescriptor();
        if (typedUnreadable_) {
            parseFromUserFormat(descriptor, rawValue_);
            throw FormatError(QStringLiteral("Cannot read \"") + rawValue_ + QStringLiteral("\" as a number"));
        }
        // A stored text that is no number shows flagged, whatever the user format makes of it.
        parseFromSheet(descriptor, rawValue_);
        parseFromUserFormat(descriptor, getUserEnteredValue());
        return;
    }
    case Kind::date:
        if (typedUnreadable_) throw DateOutOfRangeError(rawValue_);
        parseRaw();
        return;
    }
}

UIValue UIValue::clone() const {
    UIValue copy = *this;
    copy.formatted_ = UIFormattedValue();
    copy.formattedKnown_ = false;
    return copy;
}

QString UIValue::getDecimalSeparator(const QString& locale) { return decimalSeparatorOf(locale); }

}  // namespace gridlark
