/*
 * Finds the greatest counter used in a text column and formats the number after it as the value of
 * a new row. The schema decides which columns take part: proposeDefaults asks sequenceColumns,
 * then scans the rows once for each cell it has to fill. Loaded rows and raw rows go through
 * separate scans, but both read a cell with counterOf and step on with following. No counter is
 * stored, so a number comes only from the rows passed in.
 */
#include "store/engines/sequence_engine.h"

#include "model/sheet_datas.h"

#include <limits>

namespace gridlark {

OrderedMap<QString, SequenceDescriptor> SequenceEngine::sequenceColumns(const PersistentColumnMap& columns) {
    OrderedMap<QString, SequenceDescriptor> result;
    for (const auto& [code, column] : columns) {
        if (column.type != ColumnType::String) continue;
        if (const auto* sequence = column.typeDescriptorAs<SequenceDescriptor>()) result.insert({code, *sequence});
    }
    return result;
}

QList<UniqueConstraint> SequenceEngine::effectiveUniqueConstraints(const SheetDescriptor& sheet) {
    const OrderedMap<QString, SequenceDescriptor> sequences = sequenceColumns(sheet.columns);
    if (sequences.empty()) return sheet.uniqueConstraints;
    QList<UniqueConstraint> result = sheet.uniqueConstraints;
    for (const auto& [code, descriptor] : sequences) {
        bool heldAlone = false;
        // The loop reads the sheet's own list while the additions go to the copy, so appending
        // can't disturb the iteration. A constraint over the code and a second column doesn't
        // count, since it still lets the code repeat.
        for (const UniqueConstraint& constraint : sheet.uniqueConstraints) {
            if (constraint.columns.size() == 1 && constraint.columns.front() == code) {
                heldAlone = true;
                break;
            }
        }
        if (!heldAlone) result.append(UniqueConstraint{QStringList{code}});
    }
    return result;
}

bool SequenceEngine::_digits(QStringView rest) {
    if (rest.isEmpty()) return false;
    for (QChar c : rest) {
        // A plain range test, because QChar::isDigit would also accept the decimal digits of other
        // scripts.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

std::optional<qint64> SequenceEngine::counterOf(QStringView value, QStringView stem) {
    if (!value.startsWith(stem, Qt::CaseSensitive)) return std::nullopt;
    const QStringView rest = value.mid(stem.size());
    // Must come before the conversion, which would accept a sign: with stem "A-", the value "A--5"
    // leaves "-5" and is refused here. "A-007" leaves "007" and gives 7.
    if (!_digits(rest)) return std::nullopt;
    bool ok = false;
    const qint64 counter = rest.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;  // beyond the 64-bit range
    return counter;
}

qint64 SequenceEngine::following(qint64 greatest) {
    return greatest == std::numeric_limits<qint64>::max() ? greatest : greatest + 1;
}

namespace {

// The greatest counter of a column over rows of either form; a row without the cell counts as
// the empty text, which has no counter for any stem.
template <typename Rows, typename TextOf>
qint64 greatestInColumn(const Rows& rows, const QString& column, const QString& stem, TextOf textOf) {
    // Every row hashes the column code the same way: hash it once.
    const size_t hash = QStringHasher()(column);
    // Starting at 0 makes the first number 1 when no cell has a counter.
    qint64 best = 0;
    for (const auto& row : rows) {
        const auto it = row.find(column, hash);
        if (it == row.end()) continue;
        const std::optional<qint64> counter = SequenceEngine::counterOf(textOf(it->second), stem);
        if (counter && *counter > best) best = *counter;
    }
    return best;
}

}  // namespace

qint64 SequenceEngine::nextCounter(const SheetDatas& rows, const QString& column,
                                   const SequenceDescriptor& descriptor) {
    qint64 best = 0;
    for (const SheetRow& row : rows.datas) {
        const std::optional<QString> text = row.text(column);
        if (!text) continue;
        const std::optional<qint64> counter = SequenceEngine::counterOf(*text, descriptor.stem());
        // Compares numbers, not text: for stem "A-", the cells "A-9", "B-40" and "A-12" leave 12
        // here, so the result is 13.
        if (counter && *counter > best) best = *counter;
    }
    return following(best);
}

qint64 SequenceEngine::nextCounter(const QList<RawRow>& rows, const QString& column,
                                   const SequenceDescriptor& descriptor) {
    return following(
        greatestInColumn(rows, column, descriptor.stem(), [](const QString& v) { return QStringView(v); }));
}

QString SequenceEngine::nextValue(const SheetDatas& rows, const QString& column, const SequenceDescriptor& descriptor) {
    return descriptor.format(nextCounter(rows, column, descriptor));
}

QString SequenceEngine::nextValue(const QList<RawRow>& rows, const QString& column,
                                  const SequenceDescriptor& descriptor) {
    return descriptor.format(nextCounter(rows, column, descriptor));
}

RowValues SequenceEngine::proposeDefaults(RowValues& values, const PersistentColumnMap& columns,
                                          const SheetDatas& rows) {
    RowValues proposed;
    for (const auto& [code, descriptor] : sequenceColumns(columns)) {
        const auto it = values.find(code);
        if (it != values.end() && !it->second.isEmpty()) continue;
        // The rows don't include the row being filled. Two new rows proposed from the same rows
        // get the same number unless the first is added before the second call.
        const QString value = nextValue(rows, code, descriptor);
        values[code] = value;
        proposed.insert({code, value});
    }
    return proposed;
}

}  // namespace gridlark
