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

    // The date in local time in the device's date pattern, a blank, and the 24-hour hour and
    // minutes ("03/09/2024 14:05", on a French device "09/03/2024 14:05"). Empty for nothing.
    static QString formatUtcDate(const std::optional<QDateTime>& date);
};

}  // namespace gridlark
