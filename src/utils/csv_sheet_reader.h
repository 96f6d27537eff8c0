#pragma once
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

namespace gridlark {

// Reads a CSV file chosen by the user to create a sheet from it. The bytes must be UTF-8 (a
// leading byte-order mark is dropped); fields are separated by one character (a comma unless the
// caller names another: spreadsheet programs write semicolons in some languages, and tabs) and
// may be enclosed in double quotes, inside which "" stands for one quote and separators and line
// ends are plain text.
// A record ends at CR LF, LF or CR outside quotes. Cells keep their exact text: "007" stays
// "007", so that codes, phone numbers and the like survive the import untouched.
//
// An empty line is a record of one empty cell; the text after the last line end is a record
// only when it is not empty, so an empty file has no record. A quote met after the start of
// an unquoted field, or text after a closing quote, is kept as typed.
//
// Throws CsvParseException (line counted from 1, line ends inside quotes included) when there
// are no bytes at all, when the bytes are not UTF-8, or when a quoted field is never closed.
class CsvSheetReader {
public:
    // Called now and then with the characters read so far and their total; answering false
    // stops the read with CsvReadCancelled.
    using Progress = std::function<bool(qint64 done, qint64 total)>;

    static QList<QStringList> read(const std::optional<QByteArray>& bytes, const Progress& progress = {},
                                   QChar separator = QLatin1Char(','));

    // The separators offered to the user, in the order they are offered and preferred.
    static QList<QChar> separators();

    // The separator among comma, semicolon and tab that splits the most of the file's first
    // records (at most 20, quotes respected, blank lines left out) into one same number of
    // cells; on a tie a tab, then a semicolon, then a comma; a comma when none splits them.
    static QChar detectSeparator(const std::optional<QByteArray>& bytes);
};

// The read was stopped by its progress callback.
class CsvReadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "CSV read cancelled"; }
};

}  // namespace gridlark
