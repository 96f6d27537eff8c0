/*
 * Runs a task to its end and turns the refusal it throws into a line of fields parted by blanks.
 * The first word tells the kind of refusal, such as "unique" or "pair", and the fields that the
 * exception carries follow in a fixed order. A task that ends without throwing gives "ok", so
 * allowed and refused cases can stand in one table and be compared as plain strings.
 */
#pragma once
// The outcome of a check or a plan as one line, so a table of cases states every field of the
// refusal it expects.
#include "store/async/raw_rows.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

namespace gridlark::test {

// SITE and DAY give "[SITE,DAY]", and an empty list still shows as "[]". Nothing is escaped, so a
// comma inside a value looks like a separator.
inline QString joined(const QStringList& list) {
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

// "ID=V1 SITE=S1": a row in assertion messages.
inline QString show(const RawRow& row) {
    QStringList out;
    for (const auto& [code, value] : row) out << code + u'=' + value;
    return out.join(u' ');
}

// Handlers are tried in the order written, so one for a base class must stay below those for its
// derived classes. An exception of a type not listed leaves the function and reaches the test.
inline QString outcomeOf(Task<void> task) {
    try {
        waitTask(std::move(task));
        return QStringLiteral("ok");
    } catch (const StoreUniqueConflictException& e) {
        return QStringList{QStringLiteral("unique"), e.sheetName,          e.sheetLabel, joined(e.columns),
                           joined(e.columnLabels),   joined(e.valueLabels)}
            .join(QLatin1Char(' '));
    } catch (const StoreReferencePairConflictException& e) {
        return QStringList{QStringLiteral("pair"),
                           e.sheetName,
                           e.sheetLabel,
                           e.column + u'/' + e.otherColumn,
                           e.columnLabel + u'/' + e.otherColumnLabel,
                           e.valueLabel + u'/' + e.otherValueLabel}
            .join(QLatin1Char(' '));
    } catch (const StoreReferenceNotFoundException& e) {
        return QStringList{QStringLiteral("missing"), e.sheetLabel, e.columnLabel, e.targetSheet,
                           e.targetSheetLabel,        e.value}
            .join(QLatin1Char(' '));
    } catch (const StoreReferencedRecordException& e) {
        return QStringList{QStringLiteral("referenced"), e.sheetName,        e.id,
                           QStringLiteral("by"),         e.referencingSheet, e.referencingSheetLabel,
                           e.referencingColumn}
            .join(QLatin1Char(' '));
    } catch (const StoreDuplicateKeyException& e) {
        return QStringList{QStringLiteral("duplicate"), e.sheetName, e.key}.join(QLatin1Char(' '));
    } catch (const StoreRecordException& e) {
        // "-" marks a label that is not set, which keeps it apart from an empty one.
        return QStringList{QStringLiteral("record"), e.sheetName, e.id, e.sheetLabel.value_or(QStringLiteral("-"))}
            .join(QLatin1Char(' '));
    } catch (const StoreSheetException& e) {
        return QStringList{QStringLiteral("sheet"), e.sheetName, e.sheetLabel.value_or(QStringLiteral("-"))}.join(
            QLatin1Char(' '));
    }
}

}  // namespace gridlark::test
