/*
 * Condition text is built by plain joining, the newest term in front: wrapping "b" around "a"
 * gives "( (b ) AND (a) )".
 */
#include "store/view_lists/view_condition.h"

namespace gridlark {

QString ViewCondition::wrap(const QString& condition, const QString& term) {
    if (condition.isEmpty()) return term;
    return QStringLiteral("( (") + term + QStringLiteral(" ) AND (") + condition + QStringLiteral(") )");
}

QString ViewCondition::quoted(const QString& text) {
    QString body = text;
    body.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + body + QLatin1Char('\'');
}

}  // namespace gridlark
