/*
 * Builds the filter texts that select a report's rows, and shapes the loaded rows into titled and
 * grouped records. The filter helpers build on one another, from quoted value to equality to a
 * chain of OR terms. Grouping takes two steps: setGroup must have filled a record's group key
 * before grouped gathers and orders the records by it.
 */
#include "store/report/report_records.h"

#include "model/sheet.h"

#include <QSet>
#include <algorithm>

namespace gridlark::report {

namespace {

const QLatin1StringView kRecordsEvaluationError{"__ERROR__"};

bool isUsableValue(const QString& raw) { return !raw.trimmed().isEmpty() && !raw.startsWith(kRecordsEvaluationError); }

}  // namespace

// A set media counts as content even when its text is empty, and so do inline children; otherwise
// text of white space alone is empty.
bool Field::isEmpty() const {
    if (media.has_value() || !children.isEmpty()) return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

QString quoteKey(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The column goes in unquoted, so it must be a column code, not free text. For column name and
// value it's, the result is name = 'it''s'.
QString columnEquality(const QString& column, const QString& value) {
    return column + QLatin1String(" = ") + quoteKey(value);
}

// Both sides get parentheses because AND binds tighter than OR: a bare filter a OR b would have
// the condition applied to b alone.
QString levelCondition(const QString& filter, const RelationNode& level) {
    const QString condition = level.condition.trimmed();
    if (condition.isEmpty()) return filter;
    return QLatin1Char('(') + filter + QLatin1String(") AND (") + condition + QLatin1Char(')');
}

std::optional<QString> farRowsFilter(const QString& farKeyColumn, const QStringList& hopValues) {
    QStringList equalities;
    QSet<QString> seen;
    for (const QString& value : hopValues) {
        if (value.isEmpty() || seen.contains(value)) continue;
        seen.insert(value);
        equalities << columnEquality(farKeyColumn, value);
    }
    // No value gives nullopt rather than an empty text, which could be read as no restriction.
    // With column id, the values 7, 7, empty and 9 give id = '7' OR id = '9'.
    if (equalities.isEmpty() || farKeyColumn.isEmpty()) return std::nullopt;
    return equalities.join(QLatin1String(" OR "));
}

QString recordTitle(const RelationNode& level, const QString& rowLabel) {
    return rowLabel.isEmpty() ? level.label : level.label + QLatin1String(": ") + rowLabel;
}

Node markerRecord(const QString& title, const QString& markerText) {
    Node node;
    node.title = title;
    node.fields.append(Field{QString(), QString(), markerText});
    return node;
}

QString inlineColumnCode(const RelationNode& child) {
    return QLatin1String("#inline:") + child.sheet + QLatin1Char(':') +
           (child.relation ? child.relation->column : QString());
}

// A record skipped here keeps its empty group key, which grouped places last.
void setGroup(Node& record, const RelationNode& level, const QString& raw, const QString& label) {
    if (!level.groups() || !isUsableValue(raw)) return;
    record.groupKey = raw;
    record.groupLabel = label.trimmed().isEmpty() ? raw : label;
}

QList<Node> grouped(QList<Node> records, const RelationNode& level, const QString& groupType) {
    if (!level.groups()) return records;
    // Buckets in order of first appearance; records keep their load order inside one.
    QStringList keys;
    QHash<QString, QList<Node>> buckets;
    for (Node& record : records) {
        auto it = buckets.find(record.groupKey);
        if (it == buckets.end()) {
            keys << record.groupKey;
            it = buckets.insert(record.groupKey, {});
        }
        it->append(std::move(record));
    }
    // The direction multiplies the comparison instead of reversing the list, so keys that compare
    // equal stay in order of first appearance either way. Descending numbers 2, empty, 10 become
    // 10, 2, empty.
    const int direction = level.groupAscending ? 1 : -1;
    auto compare = [&](const QString& a, const QString& b) -> int {
        if (groupType == ColumnType::Number) {
            // Text that is not a number reads as 0. Keys such as 1 and 1.0 compare equal yet
            // remain separate groups.
            const double x = a.toDouble();
            const double y = b.toDouble();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (groupType == ColumnType::Reference) {
            // Every bucket holds at least one record, so first() is valid; its label stands for
            // the whole group.
            return buckets.value(a).first().groupLabel.toLower().compare(buckets.value(b).first().groupLabel.toLower());
        }
        if (groupType == ColumnType::String) return a.toLower().compare(b.toLower());
        return a.compare(b);
    };
    std::stable_sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
        // Rows without a value come last in either direction.
        if (a.isEmpty() || b.isEmpty()) return !a.isEmpty() && b.isEmpty();
        return compare(a, b) * direction < 0;
    });
    QList<Node> result;
    result.reserve(records.size());
    // Taking a bucket removes it from the hash, so this must follow the sort, whose comparison
    // reads the buckets.
    for (const QString& key : keys) result.append(buckets.take(key));
    return result;
}

}  // namespace gridlark::report
