#include "utils/csv_sheet_reader.h"

#include "errors/store_exceptions.h"

#include <QMap>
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

QString decodeUtf8(const QByteArray& bytes) {
    static const QByteArray bom("\xEF\xBB\xBF");
    // A view past the mark: removing it from the bytes would copy the whole file.
    const QByteArrayView body =
        bytes.startsWith(bom) ? QByteArrayView(bytes).sliced(bom.size()) : QByteArrayView(bytes);
    // The mark was skipped above; a second one would be part of the first cell. Stateless: the
    // whole file is here, so a sequence cut short at its end is an error, not held back.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        // Malformed sequences decode to the replacement character; the first one points at
        // the line to look at.
        const qsizetype bad = text.indexOf(QChar::ReplacementCharacter);
        throw CsvParseException(lineAt(text, bad < 0 ? text.size() : bad),
                                QStringLiteral("the file is not UTF-8 text"));
    }
    return text;
}

// The separator counts of the first records of `text`, outside quotes; blank lines left out.
QList<QList<int>> csvReaderSeparatorCounts(const QString& text, const QList<QChar>& candidates, int records) {
    QList<QList<int>> counts(candidates.size());
    QList<int> current(candidates.size(), 0);
    bool inQuotes = false;
    bool blank = true;
    int kept = 0;
    auto endRecord = [&] {
        if (!blank) {
            for (qsizetype k = 0; k < candidates.size(); ++k) counts[k].append(current[k]);
            ++kept;
        }
        current.fill(0);
        blank = true;
    };
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size && kept < records; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"')) {
            inQuotes = !inQuotes;
            blank = false;
        } else if (inQuotes) {
            continue;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            endRecord();
        } else {
            blank = false;
            const qsizetype k = candidates.indexOf(c);
            if (k >= 0) ++current[k];
        }
    }
    if (kept < records) endRecord();
    return counts;
}

}  // namespace

QList<QChar> CsvSheetReader::separators() { return {QLatin1Char(','), QLatin1Char(';'), QLatin1Char('\t')}; }

QChar CsvSheetReader::detectSeparator(const std::optional<QByteArray>& bytes) {
    const QList<QChar> candidates = separators();
    if (!bytes || bytes->isEmpty()) return candidates.first();
    // The first lines are enough: a head of the file, cut after its last whole line when the
    // file goes on (a character cut in two only spoils the last cell, which counts no separator).
    constexpr qsizetype kHead = 64 * 1024;
    QByteArrayView head(*bytes);
    if (head.size() > kHead) {
        head = head.first(kHead);
        const qsizetype lastLine = head.lastIndexOf('\n');
        if (lastLine > 0) head = head.first(lastLine);
    }
    if (head.startsWith("\xEF\xBB\xBF")) head = head.sliced(3);
    const QList<QList<int>> counts = csvReaderSeparatorCounts(QString::fromUtf8(head), candidates, 20);

    // Ties go to the separator least likely to be a cell's own text: a tab, then a semicolon
    // (decimal commas make every line of a semicolon file hold commas too), then a comma.
    QChar best = candidates.first();
    int bestAgreeing = 0;
    for (qsizetype k = 0; k < candidates.size(); ++k) {
        // How many records share the number of separators that most of them hold.
        QMap<int, int> records;
        for (int count : counts[k])
            if (count > 0) ++records[count];
        int agreeing = 0;
        for (int shared : std::as_const(records)) agreeing = std::max(agreeing, shared);
        if (agreeing > 0 && agreeing >= bestAgreeing) {
            best = candidates[k];
            bestAgreeing = agreeing;
        }
    }
    return best;
}

QList<QStringList> CsvSheetReader::read(const std::optional<QByteArray>& bytes, const Progress& progress,
                                        QChar separator) {
    if (!bytes) throw CsvParseException(1, QStringLiteral("File bytes are null"));
    QString text = decodeUtf8(*bytes);

    QList<QStringList> records;
    QStringList record;
    QString field;
    bool fieldStarted = false;
    int line = 1;

    // Most cells are one run of characters: they get a string of exactly their size. A cell
    // made of several pieces (a doubled quote, text around quotes) is put together.
    auto appendPiece = [&field](const QChar* piece, qsizetype length) {
        if (field.isEmpty())
            field = QString(piece, length);
        else
            field.append(piece, length);
    };
    auto endField = [&] {
        record.append(std::move(field));
        field = QString();
        fieldStarted = false;
    };
    auto endRecord = [&] {
        endField();
        const qsizetype width = record.size();
        records.append(std::move(record));
        record = QStringList();
        record.reserve(width);
    };

    const qsizetype size = text.size();
    const QChar* data = text.constData();
    constexpr qsizetype kProgressStep = 1 << 18;
    qsizetype nextReport = 0;
    const char16_t sep = separator.unicode();
    qsizetype i = 0;
    while (i < size) {
        if (progress && i >= nextReport) {
            if (!progress(i, size)) throw CsvReadCancelled();
            nextReport = i + kProgressStep;
        }
        const char16_t c = data[i].unicode();
        if (c == u'"' && !fieldStarted) {
            // A quoted cell: runs up to each quote; a doubled quote stands for one.
            fieldStarted = true;
            const int quoteLine = line;
            ++i;
            for (;;) {
                qsizetype end = i;
                while (end < size) {
                    const char16_t u = data[end].unicode();
                    if (u == u'"') break;
                    if (u == u'\n' || (u == u'\r' && !(end + 1 < size && data[end + 1].unicode() == u'\n'))) ++line;
                    ++end;
                }
                if (end >= size) throw CsvParseException(quoteLine, QStringLiteral("a quoted cell is never closed"));
                appendPiece(data + i, end - i);
                if (end + 1 < size && data[end + 1].unicode() == u'"') {
                    appendPiece(data + end, 1);
                    i = end + 2;
                    continue;
                }
                i = end + 1;
                break;
            }
        } else if (c == sep) {
            endField();
            ++i;
        } else if (c == u'\n' || c == u'\r') {
            i += (c == u'\r' && i + 1 < size && data[i + 1].unicode() == u'\n') ? 2 : 1;
            endRecord();
            ++line;
        } else {
            // The plain characters up to the next separator or line end, quotes included.
            qsizetype end = i + 1;
            while (end < size) {
                const char16_t u = data[end].unicode();
                if (u == sep || u == u'\n' || u == u'\r') break;
                ++end;
            }
            appendPiece(data + i, end - i);
            fieldStarted = true;
            i = end;
        }
    }
    // Text after the last line end makes a record; nothing after it does not.
    if (fieldStarted || !field.isEmpty() || !record.isEmpty()) endRecord();
    return records;
}

}  // namespace gridlark
