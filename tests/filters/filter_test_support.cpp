/*
 * Support code for the filter tests: it renders parse results as short strings and builds small
 * in-memory sheets to evaluate against. parseCompact parses a text and passes the tree to
 * compactTree, which walks it recursively. On the data side, buildSheet turns a textual spec into
 * a SheetDatas, MemoryStore keeps these by sheet code, and variablesFor prepares the variables of
 * one row with the store attached. evalText then parses and evaluates an expression with such
 * variables and returns either the value or the error as text.
 */
#include "filter_test_support.h"

#include <QHash>

namespace gridlark::test {

// Leaves and error nodes are recognised by type and return at once; all other nodes are printed
// from their children. Infix nodes become "(left op right)" and the rest "Name[child; child]", so
// "-5" gives "Negate[5]".
QString compactTree(const Expression& e) {
    // Keys must match the names that toString prints, letter for letter, "SubstractBinary"
    // included. A node missing here falls through to the bracketed form.
    static const QHash<QString, QString> infix = {
        {QStringLiteral("EqualsBinary"), QStringLiteral("=")},
        {QStringLiteral("DifferentBinary"), QStringLiteral("<>")},
        {QStringLiteral("SupBinary"), QStringLiteral(">")},
        {QStringLiteral("SupOrEqualBinary"), QStringLiteral(">=")},
        {QStringLiteral("LessBinary"), QStringLiteral("<")},
        {QStringLiteral("LessOrEqualBinary"), QStringLiteral("<=")},
        {QStringLiteral("AddBinary"), QStringLiteral("+")},
        {QStringLiteral("SubstractBinary"), QStringLiteral("-")},
        {QStringLiteral("MultiplyBinary"), QStringLiteral("*")},
        {QStringLiteral("DivideBinary"), QStringLiteral("/")},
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
    // AND and OR nodes print as "Binary{AND}", so their name alone does not tell which operator
    // they hold; it is read from op() instead.
    if (auto* b = dynamic_cast<const Binary*>(&e))
        return QStringLiteral("(") + compactTree(*children[0]) + QStringLiteral(" ") + b->op() + QStringLiteral(" ") +
               compactTree(*children[1]) + QStringLiteral(")");
    // A text without a brace, such as "EqualsBinary", comes back whole.
    const QString cls = text.section(QLatin1Char('{'), 0, 0);
    if (infix.contains(cls))
        return QStringLiteral("(") + compactTree(*children[0]) + QStringLiteral(" ") + infix[cls] +
               QStringLiteral(" ") + compactTree(*children[1]) + QStringLiteral(")");
    QStringList args;
    for (const Expression* c : children) args << compactTree(*c);
    return cls + QStringLiteral("[") + args.join(QStringLiteral("; ")) + QStringLiteral("]");
}

// Only syntax failures become "fail:" text. The exception for an unknown function passes through
// to the caller.
QString parseCompact(const QString& text) {
    ParseResult r = filterParser().parse(text);
    if (!r.ok())
        return QStringLiteral("fail: ") + r.failure->message + QStringLiteral(" @") +
               QString::number(r.failure->position);
    return compactTree(*r.root);
}

}  // namespace gridlark::test

#include "model/error_variable.h"
#include "errors/store_exceptions.h"

namespace gridlark::test {

// Each column is written as "code:TYPE", optionally followed by "=pattern" and then ">reference".
// For example "client:STRING>Clients" gives code client, type STRING and reference Clients. At
// least one column is needed, since the first one is the primary key.
SheetDatas buildSheet(const SheetSpec& spec) {
    PersistentColumnMap columns;
    QStringList codes;
    for (const QString& c : spec.columns) {
        const QString code = c.section(QLatin1Char(':'), 0, 0);
        QString type = c.section(QLatin1Char(':'), 1);
        QString reference;
        // The reference is cut off before the pattern is looked for; otherwise it would end up
        // inside the pattern.
        if (type.contains(QLatin1Char('>'))) {
            reference = type.section(QLatin1Char('>'), 1);
            type = type.section(QLatin1Char('>'), 0, 0);
        }
        QString pattern;
        if (type.contains(QLatin1Char('='))) {
            pattern = type.section(QLatin1Char('='), 1);
            type = type.section(QLatin1Char('='), 0, 0);
        }
        TypeDescriptorPtr descriptor = std::make_shared<TypeSpecificDescriptor>();
        if (type == QLatin1String("NUMBER")) descriptor = std::make_shared<NumberFormatDescriptor>(pattern);
        if (type == QLatin1String("DATE")) descriptor = std::make_shared<DateSpecificDescriptor>();
        // DATE+T exists only in the spec: the column gets the type DATE, and the difference lives
        // in the descriptor's flag.
        if (type == QLatin1String("DATE+T")) {
            type = QStringLiteral("DATE");
            descriptor = std::make_shared<DateSpecificDescriptor>(QString(), true);
        }
        const bool key = codes.isEmpty();
        columns.insert(
            {code, PersistentColumnDescriptor(code, type, descriptor, code, reference, key, false, false, false)});
        codes << code;
    }
    VirtualColumnMap virtuals;
    for (const auto& [code, expression] : spec.virtualColumns)
        virtuals.insert(
            {code, VirtualColumnDescriptor(code, QStringLiteral("STRING"), code,
                                           std::make_shared<TypeSpecificDescriptor>(), QString(), expression)});
    QList<SheetRow> rows;
    for (const QStringList& texts : spec.rows) {
        SheetRow row;
        // Cells are matched to columns by position in the spec. A short row leaves its last
        // columns without a cell, and surplus texts are ignored. "~" leaves out a single cell,
        // which is not the same as an empty text, for which a cell is stored.
        for (int i = 0; i < codes.size() && i < texts.size(); ++i)
            if (texts[i] != QLatin1String("~"))
                row.insert({codes[i], UIValue::fromRawValue(texts[i], &columns.at(codes[i]))});
        rows << row;
    }
    return SheetDatas(rows, columns, virtuals, codes.first(), {});
}

MemoryStore::MemoryStore(const QList<SheetSpec>& sheets) {
    for (const auto& s : sheets) sheets_.insert(s.code, std::make_shared<const SheetDatas>(buildSheet(s)));
}

// Puts a new object in place of the old one, so a caller still holding the earlier shared pointer
// keeps seeing the old data.
void MemoryStore::reload(const SheetSpec& s) {
    sheets_.insert(s.code, std::make_shared<const SheetDatas>(buildSheet(s)));
}

std::shared_ptr<const SheetDatas> MemoryStore::getSheetDatas(const QString& sheet) {
    auto s = sheets_.value(sheet);
    // value() yields a null pointer for an unknown code, which is turned into an exception here so
    // that callers get a usable sheet or none.
    if (!s) throw UnavailableSheetsException({sheet});
    return s;
}

// Every column of the row gets a variable, with nullopt where the row has no cell. If no row has
// the key, no variables are set, but columns, sheet and store still are.
EvalVariables MemoryStore::variablesFor(const QString& sheetCode, const QString& key) {
    auto s = getSheetDatas(sheetCode);
    EvalVariables v;
    if (const SheetRow* row = s->getDataByPrimaryKey(key)) {
        for (const auto& [code, column] : s->columns) {
            auto cell = row->find(code);
            v.setRaw(code, cell == row->end() ? std::nullopt : std::optional<QString>(cell->second.rawValue()));
        }
    }
    // Points into the sheet held by the store, so the variables should not be used after that
    // sheet is reloaded or the store is gone.
    v.columns = &s->columns;
    v.currentSheet = sheetCode;
    v.store = this;
    return v;
}

// Parsing and evaluation share one try block, so an error from either stage comes back as "raise:"
// plus its message and can be compared like a value.
QString evalText(const QString& expression, EvalVariables& variables) {
    try {
        return filterParser().parseOrThrow(expression)->eval(variables).debugText();
    } catch (const FilterException& e) {
        return QStringLiteral("raise:") + e.text();
    } catch (const std::exception& e) {
        return QStringLiteral("raise:") + QString::fromUtf8(e.what());
    }
}

}  // namespace gridlark::test
