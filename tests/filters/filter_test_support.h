#pragma once
// Helpers shared by the expression tests: a compact text of a parse tree.
#include "filters/ast.h"
#include "filters/filter_exceptions.h"
#include "filters/filter_parser.h"

#include <QString>

namespace gridlark::test {

// Values as written, variables by name, operators infix in brackets, functions as Name(args),
// error nodes as !Missing(op) or !Count(name).
QString compactTree(const Expression& e);

// The compact tree of a text, or "fail: <message> @<position>".
QString parseCompact(const QString& text);

}  // namespace gridlark::test
