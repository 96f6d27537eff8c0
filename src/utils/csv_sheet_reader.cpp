#include "utils/csv_sheet_reader.h"

#include "store/front/store_exceptions.h"

#include <QStringDecoder>

namespace gridlark {

namespace {

// Line ends before `end`, counting CR LF once, plus one.
int lineAt(const QString& text, qsizetype end) {
    int line = 1;
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n')) {
            ++line;
        } else if (c == QLatin1Char('\r')) {
            if (i + 1 < end && text[i + 1] == QLatin1Char('\n')) ++i;
            ++line;
        }
    }
    return line;
}

QString decodeUtf8(QByteArray bytes) {
    static const QByteArray bom("\xEF\xBB\xBF");
    if (bytes.startsWith(bom)) bytes.remove(0, bom.size());
    // The mark was removed above; a second one would be part of the first cell. Stateless: the
    // whole file is here, so a sequence cut short at its end is an error, not held back.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        // Malformed sequences decode to the replacement character; the first one points at
        // the line to look at.
        const qsizetype bad = text.indexOf(QChar::ReplacementCharacter);
        throw CsvParseException(lineAt(text, bad < 0 ? text.size() : bad), QStringLiteral("the file is not UTF-8 text"));
    }
    return text;
}

}  // namespace

QList<QStringList> CsvSheetReader::read(const std::optional<QByteArray>& bytes, const Progress& progress) {
    if (!bytes) throw CsvParseException(1, QStringLiteral("File bytes are null"));
    const QString text = decodeUtf8(*bytes);

    QList<QStringList> records;
    QStringList record;
    QString field;
    bool inQuotes = false;
    bool fieldStarted = false;
    int line = 1;
    int quoteLine = 1;

    auto endField = [&] {
        record.append(field);
        field.clear();
        fieldStarted = false;
    };
    auto endRecord = [&] {
        endField();
        records.append(record);
        record.clear();
    };

    const qsizetype size = text.size();
    const QChar* data = text.constData();
    constexpr qsizetype kProgressStep = 1 << 18;
    qsizetype nextReport = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (progress && i >= nextReport) {
            if (!progress(i, size)) throw CsvReadCancelled();
            nextReport = i + kProgressStep;
        }
        const QChar c = data[i];
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < size && text[i + 1] == QLatin1Char('"')) {
                    field += QLatin1Char('"');
                    ++i;
                } else {
                    inQuotes = false;
                }
                continue;
            }
            if (c == QLatin1Char('\n') || (c == QLatin1Char('\r') && !(i + 1 < size && text[i + 1] == QLatin1Char('\n')))) {
                ++line;
            }
            field += c;
            continue;
        }
        if (c == QLatin1Char('"') && !fieldStarted) {
            inQuotes = true;
            fieldStarted = true;
            quoteLine = line;
        } else if (c == QLatin1Char(',')) {
            endField();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < size && text[i + 1] == QLatin1Char('\n')) ++i;
            endRecord();
            ++line;
        } else {
            // The plain characters up to the next separator or line end, in one append.
            qsizetype end = i + 1;
            while (end < size) {
                const char16_t u = data[end].unicode();
                if (u == u',' || u == u'\n' || u == u'\r') break;
                ++end;
            }
            field.append(data + i, end - i);
            fieldStarted = true;
            i = end - 1;
        }
    }
    if (inQuotes) throw CsvParseException(quoteLine, QStringLiteral("a quoted cell is never closed"));
    // Text after the last line end makes a record; nothing after it does not.
    if (fieldStarted || !field.isEmpty() || !record.isEmpty()) endRecord();
    return records;
}

}  // namespace gridlark
