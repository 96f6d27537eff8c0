#pragma once
// The values an expression evaluates to.
#include <QDate>
#include <QDateTime>
#include <QString>

#include <compare>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace gridlark {

class ErrorVariable;
class EvalValue;

// A local date and time with microsecond precision, held as the instant (microseconds since
// the epoch) so that ordering and day arithmetic are by elapsed time.
struct DateTime {
    qint64 us = 0;

    static constexpr qint64 usPerDay = 86'400'000'000LL;
    static DateTime fromLocal(QDate date, QTime time = QTime(0, 0));
    static DateTime fromQDateTime(const QDateTime& dt);
    QDateTime toLocal() const;  // millisecond precision
    QDate localDate() const { return toLocal().date(); }
    int microsecondRemainder() const;  // the microseconds below the millisecond
    QString toText() const;            // "yyyy-MM-dd HH:mm:ss.zzz", plus microseconds when present

    friend auto operator<=>(DateTime a, DateTime b) = default;
};

class SheetDatas;

// A row reached through a "#" path: its sheet code and key. The sheet's rows it was found in
// and its position there are kept to read it again without a key lookup; they are not part of
// its identity.
struct RequestResultCell {
    RequestResultCell() = default;
    RequestResultCell(QString sheet, QString key, std::shared_ptr<const SheetDatas> source = nullptr,
                      qsizetype row = -1)
        : sheet(std::move(sheet)), key(std::move(key)), source(std::move(source)), row(row) {}
    QString sheet;
    QString key;
    std::shared_ptr<const SheetDatas> source;
    qsizetype row = -1;
    friend bool operator==(const RequestResultCell& a, const RequestResultCell& b) {
        return a.sheet == b.sheet && a.key == b.key;
    }
};

using ValueList = std::vector<EvalValue>;

class EvalValue {
public:
    enum class Kind { None, Text, Int, Real, Bool, DateTime, List, Cell, Error };

    EvalValue() = default;
    static EvalValue text(QString s) { return EvalValue(Storage(std::in_place_index<1>, std::move(s))); }
    static EvalValue integer(qint64 i) { return EvalValue(Storage(std::in_place_index<2>, i)); }
    static EvalValue real(double d) { return EvalValue(Storage(std::in_place_index<3>, d)); }
    static EvalValue boolean(bool b) { return EvalValue(Storage(std::in_place_index<4>, b)); }
    static EvalValue dateTime(DateTime d) { return EvalValue(Storage(std::in_place_index<5>, d)); }
    static EvalValue list(ValueList l) {
        return EvalValue(Storage(std::in_place_index<6>, std::make_shared<ValueList>(std::move(l))));
    }
    static EvalValue cell(RequestResultCell c) {
        return EvalValue(Storage(std::in_place_index<7>, std::make_shared<const RequestResultCell>(std::move(c))));
    }
    static EvalValue error(std::shared_ptr<const ErrorVariable> e) {
        return EvalValue(Storage(std::in_place_index<8>, std::move(e)));
    }
    // Optional text: none when absent.
    static EvalValue fromOptional(const std::optional<QString>& s) { return s ? text(*s) : EvalValue(); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNone() const { return v_.index() == 0; }
    bool isText() const { return v_.index() == 1; }
    bool isInt() const { return v_.index() == 2; }
    bool isReal() const { return v_.index() == 3; }
    bool isNumber() const { return v_.index() == 2 || v_.index() == 3; }
    bool isBool() const { return v_.index() == 4; }
    bool isDateTime() const { return v_.index() == 5; }
    bool isList() const { return v_.index() == 6; }
    bool isCell() const { return v_.index() == 7; }
    bool isError() const { return v_.index() == 8; }

    const QString& asText() const { return std::get<1>(v_); }
    qint64 asInt() const { return std::get<2>(v_); }
    double asReal() const { return std::get<3>(v_); }
    double asDouble() const { return isInt() ? double(asInt()) : asReal(); }  // any number
    bool asBool() const { return std::get<4>(v_); }
    DateTime asDateTime() const { return std::get<5>(v_); }
    const ValueList& asList() const { return *std::get<6>(v_); }
    const RequestResultCell& asCell() const { return *std::get<7>(v_); }
    const std::shared_ptr<const ErrorVariable>& asError() const { return std::get<8>(v_); }

    // Appends in place when this value holds the only reference to its list, else copies.
    void appendToList(EvalValue item);

    // The value's text form: a text unchanged, a whole number in decimal, a real number as the
    // shortest text that reads back the same ("3.0", "1e+21", "1e-7"), true/false, "null" for
    // none, the error text of an error value, the empty text for a reached row.
    QString toText() const;
    // A readable form for test messages and logs (kind and content).
    QString debugText() const;

    // Plain equality (texts by exact content, numbers by value, date-times by instant).
    friend bool operator==(const EvalValue& a, const EvalValue& b);

private:
    // A reached row is held behind a pointer: held in place it would make every value, of any
    // kind, as large as it, and lists hold a million values.
    using Storage = std::variant<std::monostate, QString, qint64, double, bool, DateTime, std::shared_ptr<ValueList>,
                                 std::shared_ptr<const RequestResultCell>, std::shared_ptr<const ErrorVariable>>;
    explicit EvalValue(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// Shortest round-trip text of a real number, whole numbers ending in ".0" (realToShortestText).
QString realToText(double d);

}  // namespace gridlark
