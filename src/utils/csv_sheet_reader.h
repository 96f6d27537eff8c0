#pragma once
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

namespace gridlark {

// Reads a CSV file chosen by the user to create a sheet from it. The bytes must be UTF-8 (a
// leading byte-order mark is dropped); fields are separated by commas and may be enclosed in
// double quotes, inside which "" stands for one quote and commas and line ends are plain text.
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

    static QList<QStringList> read(const std::optional<QByteArray>& bytes, const Progress& progress = {});
};

// The read was stopped by its progress callback.
class CsvReadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "CSV read cancelled"; }
};

}  // namespace gridlark
