/*
 * Implements date-times held as microseconds and the text forms, comparison and list appending of
 * expression values. The kind of a value is the index of its variant alternative, so the Kind
 * enum, the alternatives and the numbered std::get calls must keep the same order. Copies of a
 * list value share one list until appendToList separates them.
 */
#include "model/eval_value.h"

#include "model/error_variable.h"
#include "platform/locale_format.h"

namespace gridlark {

namespace {
// Rounds towards minus infinity where plain division rounds towards zero: -1 / 1000 gives -1, not
// 0. Instants before the epoch need this.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

DateTime DateTime::fromLocal(QDate date, QTime time) { return {QDateTime(date, time).toMSecsSinceEpoch() * 1000}; }

DateTime DateTime::fromQDateTime(const QDateTime& dt) { return {dt.toMSecsSinceEpoch() * 1000}; }

QDateTime DateTime::toLocal() const { return QDateTime::fromMSecsSinceEpoch(floorDiv(us, 1000)); }

// Stays within 0 to 999 before the epoch as well: for us = -1 toLocal() is at millisecond -1 and
// the remainder is 999.
int DateTime::microsecondRemainder() const { return int(us - floorDiv(us, 1000) * 1000); }

QString DateTime::toText() const {
    const QDateTime local = toLocal();
    const QDate date = local.date();
    const QTime time = local.time();
    // Years are astronomical, as DATE and YEAR count them and as stored dates are written: the
    // date library has no year 0 and calls 1 BC -1, which its own texts would write "-0001".
    const qint64 year = date.year() < 0 ? qint64(date.year()) + 1 : date.year();
    const QLatin1Char zero('0');
    // The sign is written apart from the digits so that the year keeps four of them: year -5
    // becomes "-0005".
    QString text = year < 0 ? QStringLiteral("-") : QString();
    text += QStringLiteral("%1-%2-%3 %4:%5:%6.%7")
                .arg(year < 0 ? -year : year, 4, 10, zero)
                .arg(date.month(), 2, 10, zero)
                .arg(date.day(), 2, 10, zero)
                .arg(time.hour(), 2, 10, zero)
                .arg(time.minute(), 2, 10, zero)
                .arg(time.second(), 2, 10, zero)
                .arg(time.msec(), 3, 10, zero);
    // Padded to three digits to continue the milliseconds: 7 microseconds after .123 give
    // ".123007".
    if (int rest = microsecondRemainder()) text += QStringLiteral("%1").arg(rest, 3, 10, zero);
    return text;
}

void EvalValue::appendToList(EvalValue item) {
    auto& list = std::get<6>(v_);
    // Another value may share this list, so it is copied before the change. This also covers
    // appending a list to itself: item then holds a second reference, and the copy keeps the list
    // from containing itself.
    if (list.use_count() != 1) list = std::make_shared<ValueList>(*list);
    list->push_back(std::move(item));
}

QString realToText(double d) { return realToShortestText(d); }

QString EvalValue::toText() const {
    switch (kind()) {
    case Kind::None: return QStringLiteral("null");
    case Kind::Text: return asText();
    case Kind::Int: return QString::number(asInt());
    case Kind::Real: return realToText(asReal());
    case Kind::Bool: return asBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::DateTime: return asDateTime().toText();
    case Kind::List: {
        QStringList parts;
        for (const auto& v : asList()) parts << v.toText();
        return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    case Kind::Cell: return QString();
    case Kind::Error: return asError()->toText();
    }
    return QString();
}

QString EvalValue::debugText() const {
    switch (kind()) {
    case Kind::None: return QStringLiteral("none");
    case Kind::Text: return QStringLiteral("text:") + asText();
    case Kind::Int: return QStringLiteral("int:") + toText();
    case Kind::Real: return QStringLiteral("real:") + toText();
    case Kind::Bool: return QStringLiteral("bool:") + toText();
    case Kind::DateTime: return QStringLiteral("date:") + toText();
    case Kind::List: {
        QStringList parts;
        for (const auto& v : asList()) parts << v.debugText();
        return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    case Kind::Cell: return QStringLiteral("cell:") + asCell().sheet + QStringLiteral("/") + asCell().key;
    case Kind::Error: return QStringLiteral("error:") + asError()->toText();
    }
    return QString();
}

bool operator==(const EvalValue& a, const EvalValue& b) {
    if (a.isNumber() && b.isNumber()) {
        // Two whole numbers are compared as integers, because doubles cannot tell all of them
        // apart above 2^53. A mixed pair is compared as doubles, so 3 equals 3.0.
        if (a.isInt() && b.isInt()) return a.asInt() == b.asInt();
        return a.asDouble() == b.asDouble();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case EvalValue::Kind::None: return true;
    case EvalValue::Kind::Text: return a.asText() == b.asText();
    case EvalValue::Kind::Bool: return a.asBool() == b.asBool();
    case EvalValue::Kind::DateTime: return a.asDateTime() == b.asDateTime();
    case EvalValue::Kind::List: return a.asList() == b.asList();
    case EvalValue::Kind::Cell: return a.asCell() == b.asCell();
    // Compares pointers: two errors are equal only when they share the same ErrorVariable,
    // whatever their texts.
    case EvalValue::Kind::Error: return a.asError() == b.asError();
    // Int and Real never get here, as the number branch above has already returned.
    default: return false;
    }
}

}  // namespace gridlark
