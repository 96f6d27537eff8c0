#pragma once
// Which checks a row goes through before it is written: those of a row to be written (the
// default) or those of a removal, which must leave no forbidden dangling reference. Private to
// the store's own parts.
#include <QString>

namespace gridlark {

enum class ConstraintOperation { write, remove };

// The given type name, "." and the value's name, for log lines.
inline QString toString(ConstraintOperation operation) {
    return QStringLiteral("_ConstraintOperation.") +
           (operation == ConstraintOperation::write ? QStringLiteral("write") : QStringLiteral("remove"));
}

}  // namespace gridlark
