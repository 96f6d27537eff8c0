#pragma once
// Sequence columns number new rows: a text column whose descriptor is a SequenceDescriptor gets,
// for each new row, the stem and one more than the greatest counter already used in the column.
// Everything here is stateless and reads only what it is given: the schema for which columns are
// sequences and which must be unique, the rows for the counters in use.
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/sheet.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

namespace gridlark {

class SheetDatas;

class SequenceEngine {
public:
    // The sequence columns, in column order: type "STRING" with a SequenceDescriptor. Another
    // type never counts, whatever descriptor it carries.
    static OrderedMap<QString, SequenceDescriptor> sequenceColumns(const PersistentColumnMap& columns);

    // The sheet's own unique constraints, then a one-column constraint for every sequence column
    // that no constraint already holds alone. A sheet without sequences gets its list as is.
    static QList<UniqueConstraint> effectiveUniqueConstraints(const SheetDescriptor& sheet);

    // The counter of a value for a stem: the value must start with the stem (case counts) and
    // go on with one or more ASCII digits only; too many digits for 64 bits give none.
    static std::optional<qint64> counterOf(QStringView value, QStringView stem);

    // The greatest counter among the texts, 0 when none has one.
    template <typename Texts>
    static qint64 greatestCounter(const Texts& texts, const QString& stem) {
        qint64 best = 0;
        for (const auto& text : texts) {
            const std::optional<qint64> counter = counterOf(QStringView(text), stem);
            if (counter && *counter > best) best = *counter;
        }
        return best;
    }

    // One more than the greatest counter of the column over the rows; a missing cell reads as
    // the empty text. The loaded rows of a sheet, or its raw rows (the service's copy when a
    // queued write is sent).
    static qint64 nextCounter(const SheetDatas& rows, const QString& column, const SequenceDescriptor& descriptor);
    static qint64 nextCounter(const QList<RawRow>& rows, const QString& column, const SequenceDescriptor& descriptor);
    static QString nextValue(const SheetDatas& rows, const QString& column, const SequenceDescriptor& descriptor);
    static QString nextValue(const QList<RawRow>& rows, const QString& column, const SequenceDescriptor& descriptor);

    // Fills every sequence cell of a new row that is missing or empty with its next value, each
    // column on its own, and returns the cells it filled (column order). A cell holding any text,
    // even one without a counter, is left alone.
    static RowValues proposeDefaults(RowValues& values, const PersistentColumnMap& columns, const SheetDatas& rows);

private:
    // Non-empty and ASCII digits only.
    static bool _digits(QStringView rest);
    // greatest + 1, kept at the 64-bit maximum: the proposal then repeats a value in use, which
    // the unique check refuses, instead of wrapping to a negative counter.
    static qint64 following(qint64 greatest);
};

}  // namespace gridlark
