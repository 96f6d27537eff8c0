/*
 * Splits CSV text into records in one pass, character by character, with flags that tell quoted
 * text from plain text. Fields and records are stored through endField and endRecord alone.
 * Malformed quoting leaves by exception, so the caller gets no partial list.
 */
#include "utils/strict_csv.h"

#include "errors/store_exceptions.h"

namespace gridlark {

QList<QStringList> StrictCsv::parse(const QString& text) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    int line = 1;
    bool inQuotes = false;
    // Stays set after a closing quote, so a line holding just "" is a record with one empty field
    // and not a blank line.
    bool fieldStarted = false;
    bool afterClosingQuote = false;

    auto endField = [&] {
        record.append(field);
        field.clear();
        inQuotes = false;
        fieldStarted = false;
        afterClosingQuote = false;
    };
    // Nothing read since the last record ended: a blank line.
    auto recordIsEmpty = [&] { return record.isEmpty() && field.isEmpty() && !fieldStarted && !afterClosingQuote; };
    auto endRecord = [&] {
        endField();
        records.append(record);
        record.clear();
    };

    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                // The second quote of a pair is skipped: "a""b" reads as a"b.
                if (i + 1 < size && text[i + 1] == QLatin1Char('"')) {
                    field += QLatin1Char('"');
                    ++i;
                } else {
                    inQuotes = false;
                    afterClosingQuote = true;
                }
            } else {
                field += c;
            }
            continue;
        }
        // Quoting opens only at the start of a field; in a"b the quote is kept as text.
        if (c == QLatin1Char('"') && !fieldStarted) {
            inQuotes = true;
            fieldStarted = true;
        } else if (c == QLatin1Char(',')) {
            endField();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < size && text[i + 1] == QLatin1Char('\n')) ++i;
            if (!recordIsEmpty()) endRecord();
            ++line;
        } else {
            if (afterClosingQuote)
                throw CsvParseException(line, QStringLiteral("unexpected text after a closing quote"));
            field += c;
            fieldStarted = true;
        }
    }
    if (inQuotes) throw CsvParseException(line, QStringLiteral("unterminated quoted field"));
    // A last record needs no line end, and the text a, gives two fields, the second one empty.
    if (!recordIsEmpty()) endRecord();
    return records;
}

}  // namespace gridlark
