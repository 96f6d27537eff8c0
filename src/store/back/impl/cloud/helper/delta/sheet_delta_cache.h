#pragma once
// The client's copy of one service sheet as last synchronised: the matrix of cell texts and the
// version of the service's change log it reflects. Replies of the synchronisation call are
// applied to it; its checksum is compared with the service's to detect any divergence.
#include "store/back/impl/cloud/helper/delta/sheet_delta_dto.h"
#include "store/files/sheet_rows_json.h"

#include <QString>
#include <algorithm>
#include <optional>
#include <vector>

namespace gridlark {

struct BatchOperation;

class SheetDeltaCache {
public:
    // The marker of an insert change that inserts an empty row instead of setting a cell.
    static inline const QString kRowInserted = QStringLiteral("row_inserted");

    // The matrix; readers must not keep it across the next apply if they want to avoid a copy.
    const SheetGrid& matrix() const { return matrix_; }
    std::optional<qint64> version() const { return version_; }

    // Applies a reply (whole or incremental), trims the matrix, then takes the reply's version.
    // Throws AppException for a change that cannot be applied (a negative position, a position
    // that would make the sheet far larger than the copy and the reply account for, an insert
    // without a value, a row removed or inserted past every row the sheet is known to hold); the
    // version then stays as it was. A row position past the end of the copy but among the empty
    // rows that trimming left out names one of them: removing it or inserting an empty row there
    // changes nothing in the copy.
    void applyUpdatesAndConvertToMatrix(const SheetDeltaDTO& reply);
    // How many rows the service's sheet is known to hold: the copy's rows and the trailing empty
    // rows that trimming left out.
    qsizetype knownRows() const { return std::max(knownRows_, matrix_.size()); }

    // A whole-sheet reply applied to a new copy, its checksum computed, without logging: the work
    // of a worker thread. `logWholeApply` writes the line the apply would have written.
    static SheetDeltaCache builtFromWholeSheet(const SheetDeltaDTO& reply);
    static void logWholeApply(std::optional<qint64> fromVersion, const SheetDeltaDTO& reply);
    // The same for any reply over a copy of this one: the copy shares the rows the reply leaves
    // alone. `logApplyOf` writes the lines the apply would have written.
    SheetDeltaCache appliedQuietly(const SheetDeltaDTO& reply) const;
    void logApplyOf(const SheetDeltaDTO& reply) const;

    // The copy once the service has applied these column changes of a batch ("INSERT_COLUMN",
    // "MOVE_COLUMN", "DELETE_COLUMN", in order) to the sheet that `matrix` holds: the cells move
    // as the service moves them, the matrix is trimmed, the version is the given one and the
    // checksum is computed. Nothing is logged: the work of a worker thread for a large sheet.
    static SheetDeltaCache withColumnChanges(SheetGrid matrix, const QList<BatchOperation>& changes, qint64 version);

    // The sum, modulo 2^32, of the hashes of "row:col:text" over the non-empty cells, in decimal.
    // Kept up to date through every change, so that a change costs what it touches.
    QString computeChecksum() const;
    // The same sum computed cell by cell over a matrix.
    static quint32 checksumOf(const SheetGrid& matrix);
    // The hash of one cell: h = h * 31 + c over the UTF-16 units of "row:col:text", modulo 2^32.
    static quint32 cellHash(qsizetype row, qsizetype col, const QString& text);

private:
    void _applyFullSync(const SheetDeltaDTO& reply);
    void _applyIncrementalSync(const SheetDeltaDTO& reply);
    void _setCellValue(qsizetype row, qsizetype col, const QString& text);
    void _normalizeRowWidths();
    void _trimMatrix();
    void _removeRow(qsizetype row);
    void _insertEmptyRow(qsizetype row);
    // Computes the kept sums below from the matrix, cell by cell.
    void recount();
    // Throws when a change's position alone lies beyond what the reply may make of the sheet.
    void checkReach(const CellChangeDTO& change) const;
    void logApply(const char* name, const SheetDeltaDTO& reply) const;
    static void logChanges(const SheetDeltaDTO& reply);
    bool quiet_ = false;

    SheetGrid matrix_;
    std::optional<qint64> version_;
    // The checksum, kept up to date through every change.
    quint32 checksum_ = 0;
    // A cell's hash is hash(row) * 31^n + hash(":col:text"), n the length of ":col:text": per
    // row, the sum of 31^n over its non-empty cells. When rows move, what the move changes in
    // the checksum follows from these sums without hashing a text again.
    std::vector<quint32> rowWeights_;
    // How many non-empty cells each column holds: the last used column is known without a scan.
    std::vector<qsizetype> filledInColumn_;
    // The length of the longest row.
    qsizetype width_ = 0;
    // Some row may be shorter than width_ (an inserted empty row, a cell set past a row's end):
    // the next cell set pads every row, as the service's copy is padded.
    bool ragged_ = false;
    // See knownRows().
    qsizetype knownRows_ = 0;
    bool cellSet_ = false;
    // How many cells (rows times the longest row) the apply under way may make the matrix hold.
    qint64 cellBudget_ = 0;
};

}  // namespace gridlark
