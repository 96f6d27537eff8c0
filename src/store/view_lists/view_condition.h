#pragma once
// Building the condition text a list evaluates per row.
#include <QString>

namespace gridlark {

class ViewCondition {
public:
    ViewCondition() = delete;

    // Puts a term around the condition built so far: the term alone when there is none yet,
    // else "( (" + term + " ) AND (" + condition + ") )".
    static QString wrap(const QString& condition, const QString& term);

    // A text literal of the expression language: in single quotes, a quote inside doubled.
    static QString quoted(const QString& text);

    // The condition that no row meets.
    static QString never() { return QStringLiteral("'0' = '1'"); }
};

}  // namespace gridlark
