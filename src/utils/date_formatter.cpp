#include "utils/date_formatter.h"

#include "platform/device_locale.h"
#include "platform/locale_format.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace gridlark {

QDateTime DateFormatter::parseAsUtc(const QString& text) {
    // Date, optional time (seconds and fraction optional), optional zone: "Z" or an offset.
    static const QRegularExpression iso(
        QStringLiteral("^\\s*([+-]?\\d{4,6})-(\\d\\d)-(\\d\\d)"
                       "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?)?"
                       "\\s*(?:([zZ])|([+-])(\\d\\d)(?::?(\\d\\d))?)?\\s*$"));
    auto match = iso.match(text);
    if (!match.hasMatch()) throw FormatError(QStringLiteral("Invalid date format ") + text);
    // ISO years are astronomical (0000 is 1 BC); QDate skips year 0, so 1 BC is its year -1.
    const int year = match.captured(1).toInt();
    QDate date(year <= 0 ? year - 1 : year, match.captured(2).toInt(), match.captured(3).toInt());
    if (!date.isValid()) throw FormatError(QStringLiteral("Invalid date format ") + text);
    int hour = match.captured(4).toInt();
    int minute = match.captured(5).toInt();
    int second = match.captured(6).toInt();
    // Fractions beyond milliseconds are rounded to the millisecond.
    QString fraction = match.captured(7);
    int millisecond = 0;
    if (!fraction.isEmpty()) millisecond = int(qRound(QStringLiteral("0.%1").arg(fraction).toDouble() * 1000));
    if (hour > 24 || minute > 59 || second > 59) throw FormatError(QStringLiteral("Invalid date format ") + text);
    qint64 ms = QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() +
                ((qint64(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    // A date and time without zone is UTC; an offset names the local time of that zone.
    if (!match.captured(9).isEmpty()) {
        int offsetMinutes = match.captured(10).toInt() * 60 + match.captured(11).toInt();
        if (match.captured(9) == QLatin1String("+")) offsetMinutes = -offsetMinutes;
        ms += qint64(offsetMinutes) * 60 * 1000;
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString DateFormatter::formatUtcDate(const std::optional<QDateTime>& date) {
    if (!date || !date->isValid()) return {};
    const QDateTime local = date->toLocalTime();
    const QString pattern = deviceDatePattern() + QStringLiteral(" HH:mm");
    return DatePattern::get(pattern).format(wallClock(local.date(), local.time()));
}

}  // namespace gridlark
