/*
 * Composes the sentence of each expression-language error and stores the parts it was made from.
 * The constructors share one pattern: the FilterException base is built first from copies of the
 * arguments, and only then are those arguments moved into members. Moving one inside the base's
 * expression would leave the member empty.
 */
#include "errors/filter_exceptions.h"

namespace gridlark {

// what_ is the UTF-8 copy behind what(), whose pointer stays valid as long as the exception does.
// It reads text_, so text_ must be declared before it.
FilterException::FilterException(QString text) : text_(std::move(text)), what_(text_.toStdString()) {}

FilterUnknownFunctionException::FilterUnknownFunctionException(QString name)
    : FilterException(QStringLiteral("The function ") + name + QStringLiteral(" does not exist.")),
      functionName(std::move(name)) {}

WrongNumberOfParameters::WrongNumberOfParameters(QString name)
    : FilterException(QStringLiteral("Wrong number of parameters in ") + name + QStringLiteral(" function")),
      functionName(std::move(name)) {}

MissingOperandException::MissingOperandException(QString op)
    : FilterException(QStringLiteral("Missing operand for operator '") + op + QStringLiteral("'")),
      operatorName(std::move(op)) {}

// Without a parameter name the "for ..." part is left out and only the function is named.
WrongTypeParameter::WrongTypeParameter(std::optional<QString> parameter, QString function)
    : FilterException(QStringLiteral("Incorrect parameter type ") +
                      (parameter ? QStringLiteral("for ") + *parameter : QString()) + QStringLiteral(" in ") +
                      function),
      parameterName(std::move(parameter)),
      functionName(std::move(function)) {}

// The candidates are joined for the sentence, so "a" and "b" show as "(a, b)", while the member
// keeps them as a list.
FilterAmbiguousRelationShip::FilterAmbiguousRelationShip(QString from, QString table, QStringList columns)
    : FilterException(QStringLiteral("Ambiguous relationship between '") + from + QStringLiteral("' and '") + table +
                      QStringLiteral("': multiple columns match (") + columns.join(QStringLiteral(", ")) +
                      QStringLiteral(")")),
      fromSheet(std::move(from)),
      tableName(std::move(table)),
      candidates(std::move(columns)) {}

FilterUnreachableRelationShip::FilterUnreachableRelationShip(QString from, QString table)
    : FilterException(QStringLiteral("Sheet '") + from + QStringLiteral("' can not reach sheet '") + table +
                      QStringLiteral("'")),
      fromSheet(std::move(from)),
      tableName(std::move(table)) {}

// The arguments come as table, column, from, but the sentence names the column first; all three
// are QString, so the compiler won't catch a swap.
FilterInvalidExplicitColumn::FilterInvalidExplicitColumn(QString table, QString column, QString from)
    : FilterException(QStringLiteral("Column '") + column + QStringLiteral("' in sheet '") + table +
                      QStringLiteral("' does not reference '") + from + QStringLiteral("'")),
      tableName(std::move(table)),
      explicitColumn(std::move(column)),
      fromSheet(std::move(from)) {}

RequestException::RequestException(QString message) : FilterException(std::move(message)) {}

// A failure with message "Expected a value" and position 7 reads "Expected a value at position 7";
// the expected list is reachable only through the member.
FilterSyntaxException::FilterSyntaxException(ParseFailure f)
    : FilterException(f.message + QStringLiteral(" at position ") + QString::number(f.position)),
      failure(std::move(f)) {}

InvalidArgumentError::InvalidArgumentError(QString n, QString value)
    : FilterException(n + QStringLiteral(": ") + value), name(std::move(n)), invalidValue(std::move(value)) {}

// The fixed text becomes name and the variable becomes invalidValue, so "price" reads "Unknown
// variable: price".
UnknownVariableError::UnknownVariableError(QString variable)
    : InvalidArgumentError(QStringLiteral("Unknown variable"), std::move(variable)) {}

UnsupportedValueError::UnsupportedValueError(QString message) : FilterException(std::move(message)) {}

ValueOutOfRangeError::ValueOutOfRangeError(QString message) : FilterException(std::move(message)) {}

VirtualColumnCycleError::VirtualColumnCycleError(QString c)
    : FilterException(QStringLiteral("The virtual column ") + c + QStringLiteral(" refers to itself")),
      column(std::move(c)) {}

}  // namespace gridlark
