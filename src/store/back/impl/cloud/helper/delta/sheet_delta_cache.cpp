#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"

#include "store/back/back_store.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Each unit folded in multiplies `weight`, when given, by 31.
quint32 foldNumber(quint32 hash, qsizetype number, quint32* weight = nullptr) {
    // The decimal digits of a non-negative position, most significant first.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (n > 0) {
        hash = hash * 31u + quint32(digits[--n]);
        if (weight) *weight *= 31u;
    }
    return hash;
}

quint32 rowHashOf(qsizetype row) { return foldNumber(0, row); }

// A cell's hash split at its row: the hash of ":col:text" from 0, and 31 to the power of that
// text's length, so that hash("row:col:text") = hash(row) * weight + tail.
struct CellTerms {
    quint32 tail;
    quint32 weight;
};
CellTerms cellTermsOf(qsizetype col, const QString& text) {
    CellTerms terms{quint32(':'), 31u};
    terms.tail = foldNumber(terms.tail, col, &terms.weight);
    terms.tail = terms.tail * 31u + quint32(':');
    terms.weight *= 31u;
    for (const QChar c : text) {
        terms.tail = terms.tail * 31u + quint32(c.unicode());
        terms.weight *= 31u;
    }
    return terms;
}

// What one reply may make of a sheet, in cells of its matrix (rows times the longest row): twice
// the copy, a hundred cells per change and a million more. A sheet as the service writes it stays
// far below (its empty rows and columns are the only cells no change names); an answer naming a
// far cell costs a failed apply instead of every row up to it.
constexpr qint64 kCellsPerChange = 100;
constexpr qint64 kCellsAllowed = 1'000'000;

QString deltaOptionalText(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }
QString optionalNumber(const std::optional<qint64>& value) {
    return value ? QString::number(*value) : QStringLiteral("null");
}

}  // namespace

quint32 SheetDeltaCache::cellHash(qsizetype row, qsizetype col, const QString& text) {
    quint32 hash = foldNumber(0, row);
    hash = hash * 31u + quint32(':');
    hash = foldNumber(hash, col);
    hash = hash * 31u + quint32(':');
    for (const QChar c : text) hash = hash * 31u + quint32(c.unicode());
    return hash;
}

quint32 SheetDeltaCache::checksumOf(const SheetGrid& matrix) {
    quint32 sum = 0;
    for (qsizetype i = 0; i < matrix.size(); ++i) {
        const QStringList& row = matrix[i];
        for (qsizetype j = 0; j < row.size(); ++j) {
            if (!row[j].isEmpty()) sum += cellHash(i, j, row[j]);
        }
    }
    return sum;
}

QString SheetDeltaCache::computeChecksum() const { return QString::number(checksum_); }

void SheetDeltaCache::recount() {
    checksum_ = 0;
    rowWeights_.assign(size_t(matrix_.size()), 0u);
    filledInColumn_.clear();
    for (qsizetype i = 0; i < matrix_.size(); ++i) {
        const QStringList& row = matrix_[i];
        const quint32 at = rowHashOf(i);
        for (qsizetype j = 0; j < row.size(); ++j) {
            if (row[j].isEmpty()) continue;
            const CellTerms terms = cellTermsOf(j, row[j]);
            rowWeights_[size_t(i)] += terms.weight;
            checksum_ += at * terms.weight + terms.tail;
            if (filledInColumn_.size() <= size_t(j)) filledInColumn_.resize(size_t(j) + 1, 0);
            ++filledInColumn_[size_t(j)];
        }
    }
}

void SheetDeltaCache::_removeRow(qsizetype row) {
    // The row's own cells leave the sum; each later row moves up one and its cells' hashes change
    // by (hash(i - 1) - hash(i)) * its weight.
    const QStringList& cells = matrix_[row];
    const quint32 at = rowHashOf(row);
    quint32 sum = checksum_;
    for (qsizetype j = 0; j < cells.size(); ++j) {
        if (cells[j].isEmpty()) continue;
        const CellTerms terms = cellTermsOf(j, cells[j]);
        sum -= at * terms.weight + terms.tail;
        --filledInColumn_[size_t(j)];
    }
    quint32 previous = at;
    for (qsizetype i = row + 1; i < matrix_.size(); ++i) {
        const quint32 here = rowHashOf(i);
        sum += (previous - here) * rowWeights_[size_t(i)];
        previous = here;
    }
    checksum_ = sum;
    matrix_.removeAt(row);
    rowWeights_.erase(rowWeights_.begin() + row);
}

void SheetDeltaCache::_insertEmptyRow(qsizetype row) {
    quint32 sum = checksum_;
    quint32 here = rowHashOf(row);
    for (qsizetype i = row; i < matrix_.size(); ++i) {
        const quint32 next = rowHashOf(i + 1);
        sum += (next - here) * rowWeights_[size_t(i)];
        here = next;
    }
    checksum_ = sum;
    matrix_.insert(row, QStringList());
    rowWeights_.insert(rowWeights_.begin() + row, 0u);
}

void SheetDeltaCache::applyUpdatesAndConvertToMatrix(const SheetDeltaDTO& reply) {
    cellSet_ = false;
    const qint64 known = reply.isFullSync ? 0 : qint64(matrix_.size()) * qint64(width_);
    cellBudget_ = 2 * known + kCellsPerChange * qint64(reply.changes.size()) + kCellsAllowed;
    const qsizetype knownBefore = knownRows_;
    try {
        if (reply.isFullSync) {
            _applyFullSync(reply);
        } else {
            _applyIncrementalSync(reply);
        }
    } catch (...) {
        knownRows_ = knownBefore;
        throw;
    }
    if (cellSet_ && ragged_) _normalizeRowWidths();
    _trimMatrix();
    version_ = reply.version;
}

void SheetDeltaCache::logApply(const char* name, const SheetDeltaDTO& reply) const {
    if (quiet_) return;
    Logger::debug(QLatin1String(name) + QStringLiteral(" version ") + optionalNumber(version_) +
                  QStringLiteral(" -> ") + QString::number(reply.version) + QStringLiteral(" nbChanges : ") +
                  optionalNumber(reply.totalChanges));
}

void SheetDeltaCache::logWholeApply(std::optional<qint64> fromVersion, const SheetDeltaDTO& reply) {
    SheetDeltaCache before;
    before.version_ = fromVersion;
    before.logApply("_applyFullSync", reply);
}

SheetDeltaCache SheetDeltaCache::builtFromWholeSheet(const SheetDeltaDTO& reply) {
    SheetDeltaCache cache;
    cache.quiet_ = true;
    cache.applyUpdatesAndConvertToMatrix(reply);
    cache.quiet_ = false;
    return cache;
}

SheetDeltaCache SheetDeltaCache::appliedQuietly(const SheetDeltaDTO& reply) const {
    SheetDeltaCache cache = *this;
    cache.quiet_ = true;
    cache.applyUpdatesAndConvertToMatrix(reply);
    cache.quiet_ = false;
    return cache;
}

void SheetDeltaCache::logApplyOf(const SheetDeltaDTO& reply) const {
    if (reply.isFullSync) {
        logApply("_applyFullSync", reply);
    } else {
        logApply("_applyIncrementalSync", reply);
        logChanges(reply);
    }
}

void SheetDeltaCache::logChanges(const SheetDeltaDTO& reply) {
    // A few changes are told one by one; a long list would flood the log.
    if (reply.changes.size() >= 10) return;
    for (const CellChangeDTO& change : reply.changes) {
        Logger::debug(QStringLiteral("_applyIncrementalSync  row: ") + QString::number(change.row) +
                      QStringLiteral(" col: ") + QString::number(change.col) + QStringLiteral(" type : ") +
                      QStringLiteral("ChangeTypeDTO.") + changeTypeName(change.type).toLower() +
                      QStringLiteral(" newValue: ") + deltaOptionalText(change.newValue) +
                      QStringLiteral(" oldvalue: ") + deltaOptionalText(change.oldValue));
    }
}

SheetDeltaCache SheetDeltaCache::withColumnChanges(SheetGrid matrix, const QList<BatchOperation>& changes,
                                                   qint64 version) {
    SheetDeltaCache cache;
    cache.matrix_ = std::move(matrix);
    SheetGrid& rows = cache.matrix_;
    for (const BatchOperation& change : changes) {
        const qsizetype at = change.columnIndex.value_or(-1);
        if (at < 0) throw AppException(QStringLiteral("A column change without its position"));
        if (change.type == QLatin1String("INSERT_COLUMN")) {
            // The values go from the top, one per row; an empty cell past a row's end changes
            // nothing in it, and values past the last row make rows of their own.
            static const QStringList none;
            const QStringList& values = change.values ? *change.values : none;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const QString value = i < values.size() ? values[i] : QString();
                if (value.isEmpty() && rows[i].size() <= at) continue;
                QStringList& row = rows[i];
                if (row.size() < at) row.resize(at);
                row.insert(at, value);
            }
            for (qsizetype i = rows.size(); i < values.size(); ++i) {
                QStringList row(at + 1);
                row[at] = values[i];
                rows.append(std::move(row));
            }
        } else if (change.type == QLatin1String("MOVE_COLUMN")) {
            const qsizetype other = change.direction == QStringLiteral("left") ? at - 1 : at + 1;
            if (other < 0) throw AppException(QStringLiteral("A column moved past the first one"));
            const qsizetype low = std::min(at, other), high = std::max(at, other);
            for (qsizetype i = 0; i < rows.size(); ++i) {
                if (rows[i].size() <= low) continue;
                QStringList& row = rows[i];
                if (row.size() <= high) row.resize(high + 1);
                row.swapItemsAt(low, high);
            }
        } else if (change.type == QLatin1String("DELETE_COLUMN")) {
            for (qsizetype i = 0; i < rows.size(); ++i) {
                if (rows[i].size() > at) rows[i].removeAt(at);
            }
        } else {
            throw AppException(QStringLiteral("Not a column change: ") + change.type);
        }
    }
    cache._normalizeRowWidths();
    cache.recount();
    cache.knownRows_ = cache.matrix_.size();
    cache._trimMatrix();
    cache.version_ = version;
    return cache;
}

void SheetDeltaCache::_applyFullSync(const SheetDeltaDTO& reply) {
    logApply("_applyFullSync", reply);
    matrix_.clear();
    width_ = 0;
    knownRows_ = 0;
    ragged_ = false;
    checksum_ = 0u;
    rowWeights_.clear();
    filledInColumn_.clear();
    for (const CellChangeDTO& change : reply.changes) {
        if (change.type != ChangeTypeDTO::insert || !change.newValue) continue;
        if (change.row < 0 || change.col < 0)
            throw AppException(QStringLiteral("Negative cell position in a full sync"));
        checkReach(change);
        _setCellValue(change.row, change.col, *change.newValue);
    }
}

void SheetDeltaCache::_applyIncrementalSync(const SheetDeltaDTO& reply) {
    logApply("_applyIncrementalSync", reply);
    if (!quiet_) logChanges(reply);
    // The copy is the service's sheet without its trailing empty rows, which the service still
    // counts: a row position past the copy's end but below knownRows() names one of them.
    // Removing one, or inserting an empty row among them, leaves the copy as it is. A position
    // past every known row names no row: the copy has diverged and the whole sheet is read.
    knownRows_ = knownRows();
    for (const CellChangeDTO& change : reply.changes) {
        if (change.row < 0) throw AppException(QStringLiteral("Negative row in a change"));
        checkReach(change);
        switch (change.type) {
        case ChangeTypeDTO::delete_:
            if (change.col == -1) {
                if (change.row >= knownRows_) {
                    throw AppException(QStringLiteral("Row removal outside the sheet: ") + QString::number(change.row));
                }
                --knownRows_;
                if (change.row >= matrix_.size()) break;
                _removeRow(change.row);
            } else {
                if (change.col < 0) throw AppException(QStringLiteral("Negative column in a change"));
                _setCellValue(change.row, change.col, QString());
            }
            break;
        case ChangeTypeDTO::update:
            if (change.newValue) {
                if (change.col < 0) throw AppException(QStringLiteral("Negative column in a change"));
                _setCellValue(change.row, change.col, *change.newValue);
            }
            break;
        case ChangeTypeDTO::insert:
            if (change.newValue && *change.newValue == kRowInserted) {
                if (change.row > knownRows_) {
                    throw AppException(QStringLiteral("Row insertion outside the sheet: ") +
                                       QString::number(change.row));
                }
                ++knownRows_;
                if (change.row >= matrix_.size()) break;
                if (qint64(matrix_.size() + 1) * qint64(std::max<qsizetype>(width_, 1)) > cellBudget_) {
                    throw AppException(QStringLiteral("Row insertion beyond the sheet's known size: ") +
                                       QString::number(change.row));
                }
                _insertEmptyRow(change.row);
                ragged_ = true;
            } else {
                if (!change.newValue) throw AppException(QStringLiteral("Cell insertion without a value"));
                if (change.col < 0) throw AppException(QStringLiteral("Negative column in a change"));
                _setCellValue(change.row, change.col, *change.newValue);
            }
            break;
        }
    }
}

void SheetDeltaCache::checkReach(const CellChangeDTO& change) const {
    if (qint64(change.row) >= cellBudget_ || qint64(change.col) >= cellBudget_) {
        throw AppException(QStringLiteral("A change beyond the sheet's known size: row ") +
                           QString::number(change.row) + QStringLiteral(" col ") + QString::number(change.col));
    }
}

void SheetDeltaCache::_setCellValue(qsizetype row, qsizetype col, const QString& text) {
    // The service's sheet holds the row from now on, empty or not.
    knownRows_ = std::max(knownRows_, row + 1);
    // An empty text outside the matrix is a cell it already reads as empty: no row is built for
    // it. The rows are still padded to one width, as any cell set pads them; past the matrix's
    // end the rows that setting it would add are trailing empty ones, which trimming drops.
    if (text.isEmpty() && (row >= matrix_.size() || col >= matrix_[row].size())) {
        cellSet_ = true;
        if (row < matrix_.size() && matrix_[row].size() < width_) ragged_ = true;
        return;
    }
    if (row >= matrix_.size() || col >= width_) {
        const qint64 rows = std::max<qint64>(matrix_.size(), row + 1);
        const qint64 width = std::max<qint64>(width_, col + 1);
        if (rows * width > cellBudget_) {
            throw AppException(QStringLiteral("A change beyond the sheet's known size: row ") + QString::number(row) +
                               QStringLiteral(" col ") + QString::number(col));
        }
    }
    cellSet_ = true;
    while (matrix_.size() <= row) {
        QStringList fresh;
        if (width_ > 0) fresh.resize(width_);
        matrix_.append(std::move(fresh));
        rowWeights_.push_back(0u);
    }
    QStringList& cells = matrix_[row];
    if (cells.size() <= col) cells.resize(col + 1);
    if (cells.size() < width_) cells.resize(width_);
    if (col + 1 > width_) {
        width_ = col + 1;
        ragged_ = true;
    }
    QString& cell = cells[col];
    const quint32 at = rowHashOf(row);
    quint32& weight = rowWeights_[size_t(row)];
    if (!cell.isEmpty()) {
        const CellTerms terms = cellTermsOf(col, cell);
        checksum_ -= at * terms.weight + terms.tail;
        weight -= terms.weight;
        --filledInColumn_[size_t(col)];
    }
    if (!text.isEmpty()) {
        const CellTerms terms = cellTermsOf(col, text);
        checksum_ += at * terms.weight + terms.tail;
        weight += terms.weight;
        if (filledInColumn_.size() <= size_t(col)) filledInColumn_.resize(size_t(col) + 1, 0);
        ++filledInColumn_[size_t(col)];
    }
    cell = text;
}

void SheetDeltaCache::_normalizeRowWidths() {
    qsizetype width = 0;
    for (const QStringList& row : std::as_const(matrix_)) width = std::max(width, row.size());
    for (QStringList& row : matrix_) {
        if (row.size() < width) row.resize(width);
    }
    width_ = width;
    ragged_ = false;
}

void SheetDeltaCache::_trimMatrix() {
    auto rowEmpty = [](const QStringList& row) {
        for (const QString& cell : row) {
            if (!cell.isEmpty()) return false;
        }
        return true;
    };
    while (!matrix_.isEmpty() && rowEmpty(matrix_.constLast())) {
        matrix_.removeLast();
        rowWeights_.pop_back();
    }

    // The last column that holds a non-empty text in any row, from the counts: no row is read.
    qsizetype lastUsed = qsizetype(filledInColumn_.size()) - 1;
    while (lastUsed >= 0 && filledInColumn_[size_t(lastUsed)] == 0) --lastUsed;
    filledInColumn_.resize(size_t(lastUsed + 1));
    if (lastUsed < 0) {
        width_ = 0;
        return;
    }
    const qsizetype keep = lastUsed + 1;
    // No row is longer than width_: only when the last columns emptied are rows cut.
    if (width_ > keep) {
        for (QStringList& row : matrix_) {
            if (row.size() > keep) row.resize(keep);
        }
    }
    width_ = keep;
}

}  // namespace gridlark
