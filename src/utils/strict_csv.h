#pragma once
#include <QList>
#include <QString>
#include <QStringList>

namespace gridlark {

// The reader of the sheet data the service extracts from an imported ZIP file: comma-separated
// records, double-quote quoting ("" for a quote inside quotes), records ended by LF, CR or
// CR LF outside quotes. Nothing is trimmed or converted; blank lines are skipped. Malformed
// quoting throws CsvParseException with the line (counted from 1; line breaks inside quotes
// do not count) and one of two reasons.
class StrictCsv {
public:
    static QList<QStringList> parse(const QString& text);
};

}  // namespace gridlark
