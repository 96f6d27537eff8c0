#pragma once
// Errors of the expression language. Each renders as a fixed sentence (text()), which the
// parse-error translation and the error value of a failed virtual column show.
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace gridlark {

class FilterException : public std::exception {
public:
    explicit FilterException(QString text);
    const QString& text() const { return text_; }
    const char* what() const noexcept override { return what_.c_str(); }
    // Throws a copy of this error with its dynamic type (error nodes hold one and raise it).
    [[noreturn]] virtual void raise() const = 0;

private:
    QString text_;
    std::string what_;
};

#define GRIDLARK_FILTER_RAISE(Class) \
    [[noreturn]] void raise() const override { throw Class(*this); }

class FilterUnknownFunctionException : public FilterException {
public:
    explicit FilterUnknownFunctionException(QString functionName);
    QString functionName;
    GRIDLARK_FILTER_RAISE(FilterUnknownFunctionException)
};

class WrongNumberOfParameters : public FilterException {
public:
    explicit WrongNumberOfParameters(QString functionName);
    QString functionName;
    GRIDLARK_FILTER_RAISE(WrongNumberOfParameters)
};

class MissingOperandException : public FilterException {
public:
    explicit MissingOperandException(QString operatorName);
    QString operatorName;
    GRIDLARK_FILTER_RAISE(MissingOperandException)
};

class WrongTypeParameter : public FilterException {
public:
    WrongTypeParameter(std::optional<QString> parameterName, QString functionName);
    std::optional<QString> parameterName;
    QString functionName;
    GRIDLARK_FILTER_RAISE(WrongTypeParameter)
};

class FilterAmbiguousRelationShip : public FilterException {
public:
    FilterAmbiguousRelationShip(QString fromSheet, QString tableName, QStringList candidates);
    QString fromSheet;
    QString tableName;
    QStringList candidates;
    GRIDLARK_FILTER_RAISE(FilterAmbiguousRelationShip)
};

class FilterUnreachableRelationShip : public FilterException {
public:
    FilterUnreachableRelationShip(QString fromSheet, QString tableName);
    QString fromSheet;
    QString tableName;
    GRIDLARK_FILTER_RAISE(FilterUnreachableRelationShip)
};

class FilterInvalidExplicitColumn : public FilterException {
public:
    FilterInvalidExplicitColumn(QString tableName, QString explicitColumn, QString fromSheet);
    QString tableName;
    QString explicitColumn;
    QString fromSheet;
    GRIDLARK_FILTER_RAISE(FilterInvalidExplicitColumn)
};

class RequestException : public FilterException {
public:
    explicit RequestException(QString message);
    GRIDLARK_FILTER_RAISE(RequestException)
};

// Where and why a text did not parse. The parser reports the message of the rule that failed
// and the offset (in UTF-16 code units) where it failed; `expected` lists what would have been
// accepted there, in the order tried.
struct ParseFailure {
    QString message;
    int position = 0;
    QStringList expected;
};

class FilterSyntaxException : public FilterException {
public:
    explicit FilterSyntaxException(ParseFailure failure);
    ParseFailure failure;
    GRIDLARK_FILTER_RAISE(FilterSyntaxException)
};

// An invalid-argument error: a name saying what was wrong and the offending value.
class InvalidArgumentError : public FilterException {
public:
    InvalidArgumentError(QString name, QString invalidValue);
    QString name;
    QString invalidValue;
    GRIDLARK_FILTER_RAISE(InvalidArgumentError)
};

// A variable that resolves to nothing: the name "Unknown variable" and the variable's name (or,
// for a column of a reached row, the sheet code, "." and the column code).
class UnknownVariableError : public InvalidArgumentError {
public:
    explicit UnknownVariableError(QString variable);
    GRIDLARK_FILTER_RAISE(UnknownVariableError)
};

// An operation applied to a value that does not support it (such as a list where a single
// value is needed).
class UnsupportedValueError : public FilterException {
public:
    explicit UnsupportedValueError(QString message);
    GRIDLARK_FILTER_RAISE(UnsupportedValueError)
};

// A number or a date beyond what a value can hold (INT of an infinite number, a date some
// hundreds of thousands of years away); its own text tells the user what went wrong.
class ValueOutOfRangeError : public FilterException {
public:
    explicit ValueOutOfRangeError(QString message);
    GRIDLARK_FILTER_RAISE(ValueOutOfRangeError)
};

// A virtual column whose expression reaches itself, directly or through other virtual columns.
class VirtualColumnCycleError : public FilterException {
public:
    explicit VirtualColumnCycleError(QString column);
    QString column;
    GRIDLARK_FILTER_RAISE(VirtualColumnCycleError)
};

#undef GRIDLARK_FILTER_RAISE

}  // namespace gridlark
