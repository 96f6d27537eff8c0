#pragma once
// The values exchanged with the service's jobs on one sheet's data: importing rows from an
// archive (staged first, then applied or dropped) and exporting them.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace gridlark {

// Whether imported rows are appended to the sheet or take the place of all of its rows.
enum class SheetImportMode { add, replace };

// The name the service knows the mode by: "add" or "replace".
inline QString sheetImportModeName(SheetImportMode mode) {
    return mode == SheetImportMode::add ? QStringLiteral("add") : QStringLiteral("replace");
}

// The service's answer to an archive sent for import: the rows it read, as CSV text, and the
// handle of the staged archive. Each is empty when the answer lacks it.
struct ImportExtractResult {
    QString csv;
    QString stagingToken;
};

// The service's answer to an applied import: the rows it wrote, and the version of the sheet
// that holds them when the service tells it (it may not).
struct AppliedImport {
    QList<QStringList> rows;
    std::optional<qint64> version;
};

}  // namespace gridlark
