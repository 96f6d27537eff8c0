#include "filter_test_support.h"

#include <QHash>

namespace gridlark::test {

QString compactTree(const Expression& e) {
    static const QHash<QString, QString> infix = {
        {QStringLiteral("EqualsBinary"), QStringLiteral("=")},     {QStringLiteral("DifferentBinary"), QStringLiteral("<>")},
        {QStringLiteral("SupBinary"), QStringLiteral(">")},        {QStringLiteral("SupOrEqualBinary"), QStringLiteral(">=")},
        {QStringLiteral("LessBinary"), QStringLiteral("<")},       {QStringLiteral("LessOrEqualBinary"), QStringLiteral("<=")},
        {QStringLiteral("AddBinary"), QStringLiteral("+")},        {QStringLiteral("SubstractBinary"), QStringLiteral("-")},
        {QStringLiteral("MultiplyBinary"), QStringLiteral("*")},   {QStringLiteral("DivideBinary"), QStringLiteral("/")},
        {QStringLiteral("Parameter"), QStringLiteral(",")},
    };
    if (auto* v = dynamic_cast<const Value*>(&e)) return v->literal();
    if (auto* v = dynamic_cast<const Variable*>(&e)) return v->name();
    if (auto* f = dynamic_cast<const SimpleFunction*>(&e)) return f->name() + QStringLiteral("()");
    if (auto* x = dynamic_cast<const ErrorExpression*>(&e)) {
        if (auto* m = dynamic_cast<const MissingOperandException*>(&x->error()))
            return QStringLiteral("!Missing(") + m->operatorName + QStringLiteral(")");
        if (auto* w = dynamic_cast<const WrongNumberOfParameters*>(&x->error()))
            return QStringLiteral("!Count(") + w->functionName + QStringLiteral(")");
        return QStringLiteral("!") + x->error().text();
    }
    const QString text = e.toString();
    const auto children = e.children();
    if (auto* b = dynamic_cast<const Binary*>(&e))
        return QStringLiteral("(") + compactTree(*children[0]) + QStringLiteral(" ") + b->op() + QStringLiteral(" ") +
               compactTree(*children[1]) + QStringLiteral(")");
    const QString cls = text.section(QLatin1Char('{'), 0, 0);
    if (infix.contains(cls))
        return QStringLiteral("(") + compactTree(*children[0]) + QStringLiteral(" ") + infix[cls] + QStringLiteral(" ") +
               compactTree(*children[1]) + QStringLiteral(")");
    QStringList args;
    for (const Expression* c : children) args << compactTree(*c);
    return cls + QStringLiteral("[") + args.join(QStringLiteral("; ")) + QStringLiteral("]");
}

QString parseCompact(const QString& text) {
    ParseResult r = filterParser().parse(text);
    if (!r.ok())
        return QStringLiteral("fail: ") + r.failure->message + QStringLiteral(" @") + QString::number(r.failure->position);
    return compactTree(*r.root);
}

}  // namespace gridlark::test
