#pragma once
// Cell values: the text stored in a sheet (the raw text) and the text shown and edited by the
// user. Numbers are stored with "." as decimal separator, dates as "yyyy-MM-dd" or
// "yyyy-MM-dd HH:mm"; the user sees and types the symbols of the device's language.
#include "model/sheet.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace gridlark {

class EvalValue;
class NumberPattern;

// The locale of stored numbers and the pattern of stored dates.
inline const QString& sheetLocale() {
    static const QString locale = QStringLiteral("en");
    return locale;
}
inline const QString& sheetDateFormat() {
    static const QString pattern = QStringLiteral("yyyy-MM-dd");
    return pattern;
}
inline const QString& sheetDateTimeFormat() {
    static const QString pattern = QStringLiteral("yyyy-MM-dd HH:mm");
    return pattern;
}

// A column whose type names one descriptor class but carries another.
class ColumnTypeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// ---- Number formats of a NUMBER column ------------------------------------------------------

// The format of stored texts: the column's pattern in "en"; without a pattern ".###########"
// (no grouping, up to 11 fraction digits, none required).
const NumberPattern& getNumberFormatFromSheetLocale(const NumberFormatDescriptor& descriptor);
// The same pattern with the symbols of the device's language ("en" symbols for a language
// the symbol table lacks).
const NumberPattern& getNumberFormatFromUserLocale(const NumberFormatDescriptor& descriptor);
QString formatToSheetFormat(const NumberFormatDescriptor& descriptor, double number);
// The text formatToSheetFormat (or formatToUserFormat) gives for a number in its pattern
// `format`, written into `into` (room for NumberPattern::kShortTextChars characters) without
// making a string: its length; -1 for a number whose text is not written so.
qsizetype formatNumberInto(const NumberPattern& format, double number, char16_t* into);
QString formatToUserFormat(const NumberFormatDescriptor& descriptor, double number);
// Throw FormatError on a text that is not a number of that format.
double parseFromSheet(const NumberFormatDescriptor& descriptor, const QString& text);
double parseFromUserFormat(const NumberFormatDescriptor& descriptor, const QString& text);

// ---- Date formats of a DATE column ------------------------------------------------------------

// The user date pattern: "dd/MM/yyyy" for French, "MM/dd/yyyy" otherwise; with includeTime
// followed by " HH:mm", or only "HH:mm" with includeTime and hideDate. A null descriptor is
// one with every default.
QString getDateFormatWithDefaultFromUser(const DateSpecificDescriptor* descriptor);

// ---- Values -----------------------------------------------------------------------------------

// The shown form of a value: its text, and whether the raw text failed to read as a value of
// its type (the text is then the raw text).
struct UIFormattedValue {
    QString text;
    bool error = false;
    bool operator==(const UIFormattedValue& other) const = default;
};

// A cell value. Plain values (text, paragraph, picture, document, reference, annotation) show
// and edit their raw text; numbers and dates (the UINumberValue and UIDateValue forms) convert
// between the stored form and the user's. Values are copied freely; the shown form is
// computed on first request and kept until the raw text is set from user input.
class UIValue {
public:
    enum class Kind : quint8 { plain, number, date };

    UIValue() = default;
    explicit UIValue(QString rawValue);

    // The value of a loaded cell: a number value for a "NUMBER" column (throws ColumnTypeError
    // when its descriptor is not a number descriptor), a date value for a "DATE" column, a
    // plain value otherwise or without a column.
    static UIValue fromRawValue(QString rawValue, const AbstractColumnDescriptor* column = nullptr);
    // The stored form of a computed value: a number in the sheet format of a number
    // descriptor, a date and time as "yyyy-MM-dd[ HH:mm]" for a date descriptor, TRUE/FALSE,
    // the empty text for a row reached by a request, else the value's text ("null" for none).
    static UIValue fromTypedValue(const EvalValue& value, const TypeDescriptorPtr& type);

    Kind kind() const { return kind_; }
    bool isNumber() const { return kind_ == Kind::number; }
    bool isDate() const { return kind_ == Kind::date; }

    const QString& rawValue() const { return rawValue_; }
    // The number descriptor of a number value (never null for one), else null.
    std::shared_ptr<const NumberFormatDescriptor> numberDescriptor() const;
    // The date descriptor of a date value (may be null), else null.
    std::shared_ptr<const DateSpecificDescriptor> dateDescriptor() const;

    // A number value's raw text read in the sheet format (grouping and affixes of its pattern
    // included), as lists sort numbers; nothing when unreadable or not a number value.
    std::optional<double> sheetNumber() const;

    // The shown form, computed once per raw text. An empty cell shows empty, without error.
    const UIFormattedValue& getFormattedValue() const;
    // The text of an edit field: a number written with the user's symbols, a date in the user
    // pattern; a text that does not read as its type is edited as it is.
    QString getUserEnteredValue() const;
    // Takes typed text as the new raw text; forgets the shown form. A number that the user
    // format reads is stored with the "en" symbols (an unchanged number keeps its stored
    // text); a date that reads is stored in the stored form; any other text is kept as typed.
    void setUserEnteredValue(const QString& typed);
    // Throws FormatError when the value does not read as its type (a number typed in a form
    // the user format does not read included), DateOutOfRangeError for a date of a year out of
    // range.
    void check() const;
    // Same kind, raw text and descriptor; the shown form is not copied.
    UIValue clone() const;
    // The same kind and descriptor with another raw text.
    UIValue withRawValue(QString rawValue) const {
        UIValue copy(kind_, std::move(rawValue), descriptor_);
        return copy;
    }

    // Whether the value is `shape` with a raw text of its own: same kind and descriptor, and no
    // typed text kept unread by one of them.
    bool hasShapeOf(const UIValue& shape) const {
        return kind_ == shape.kind_ && descriptor_ == shape.descriptor_ && typedUnreadable_ == shape.typedUnreadable_;
    }

    // The decimal separator of a language, empty when the symbol table lacks it.
    static QString getDecimalSeparator(const QString& locale);

protected:
    UIValue(Kind kind, QString rawValue, TypeDescriptorPtr descriptor);

private:
    // Dates: the stored pattern, the user pattern, and the raw text read.
    QString sheetFormat() const;
    QString userFormat() const;
    QDateTime parseRaw() const;

    QString rawValue_;
    TypeDescriptorPtr descriptor_;
    // The shown form, once formattedKnown_. The fields after it may lie in the room its last
    // field leaves unused: a list of a million lines holds a million values per computed column,
    // each written to fresh memory, and a value takes 72 bytes that way instead of 88.
    [[no_unique_address]] mutable UIFormattedValue formatted_;
    Kind kind_ = Kind::plain;
    // The last typed number did not read with the user format and was kept as typed: it fails
    // the check even where the stored format happens to read it. For a date: the last typed
    // date was of a year out of range, and fails the check saying so.
    bool typedUnreadable_ = false;
    mutable bool formattedKnown_ = false;
};

// A number cell. Its descriptor is never null.
class UINumberValue : public UIValue {
public:
    UINumberValue(QString rawValue, std::shared_ptr<const NumberFormatDescriptor> descriptor);
};

// A date cell; without a descriptor it reads and shows dates without time.
class UIDateValue : public UIValue {
public:
    UIDateValue(QString rawValue, std::shared_ptr<const DateSpecificDescriptor> descriptor);
};

}  // namespace gridlark
