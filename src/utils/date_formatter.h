#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

namespace gridlark {

// Dates of the service's records and their display.
class DateFormatter {
public:
    // Reads an ISO 8601 date and time; one without a zone is taken as UTC. The result is in
    // UTC. Throws FormatError on any other text.
    static QDateTime parseAsUtc(const QString& text);

    // The date in local time, in the locale's numeric year-month-day form, a blank, and the
    // 24-hour hour and minutes ("3/9/2024 14:05" in "en", "09/03/2024 14:05" in "fr"). Empty
    // for nothing.
    static QString formatUtcDate(const QString& locale, const std::optional<QDateTime>& date);
};

}  // namespace gridlark
