#pragma once
// The expression tree: one node class per construct of the language. A tree is owned by whoever
// parsed it and may be evaluated many times, but never by two evaluations at once (aggregates
// keep their accumulator in the node).
#include "model/eval_value.h"
#include "filters/function_defs.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace gridlark {

class FilterException;
class PersistentColumnDescriptor;
class SheetDatas;
class SheetRow;
struct RequestPlanCache;
class VirtualColumnDescriptor;
struct EvalVariables;

class Expression {
public:
    virtual ~Expression() = default;
    virtual EvalValue eval(EvalVariables& variables) = 0;
    virtual std::vector<const Expression*> children() const { return {}; }
    // Adds the "#" paths used below this node, in order of first use, without duplicates.
    virtual void collectTableReferences(QStringList& references) const;
    virtual QString toString() const = 0;
};
using ExpressionPtr = std::unique_ptr<Expression>;

// The order shared by comparisons, MIN and MAX: negative, zero, positive, or none when the two
// values are not comparable.
std::optional<int> compare(const EvalValue& a, const EvalValue& b);
EvalValue add(const EvalValue& a, const EvalValue& b);
EvalValue subtract(const EvalValue& a, const EvalValue& b);
EvalValue multiply(const EvalValue& a, const EvalValue& b);
EvalValue divide(const EvalValue& a, const EvalValue& b);

class Value : public Expression {
public:
    explicit Value(QString literal);  // as matched: digits, or a quoted text with its quotes
    EvalValue eval(EvalVariables&) override { return value_; }
    QString toString() const override { return QStringLiteral("Value{") + literal_ + QStringLiteral("}"); }
    const QString& literal() const { return literal_; }
    const EvalValue& value() const { return value_; }

private:
    QString literal_;
    EvalValue value_;
};

class Variable : public Expression {
public:
    explicit Variable(QString name);
    EvalValue eval(EvalVariables& variables) override;
    void collectTableReferences(QStringList& references) const override;
    QString toString() const override { return QStringLiteral("Variable{") + name_ + QStringLiteral("}"); }
    const QString& name() const { return name_; }

    // The typed value of a stored cell's raw text for its column (no descriptor: the text as is).
    static EvalValue parse(const PersistentColumnDescriptor* descriptor, const std::optional<QString>& raw);
    // The same with the raw text in place (null for none).
    static EvalValue parse(const PersistentColumnDescriptor* descriptor, const QString* raw);
    // Whether a stored number column reads a cell holding a plain decimal ("12", "-3.5", ".25")
    // as that decimal, whatever its pattern.
    static bool readsPlainDecimals(const PersistentColumnDescriptor& column);
    // The number of a stored cell's text that is a plain decimal; none for any other text, to be
    // read the general way.
    static std::optional<double> plainDecimalOf(QUtf8StringView utf8);

private:
    EvalValue evalPath(EvalVariables& variables);
    EvalValue evalVirtualColumn(EvalVariables& variables, const VirtualColumnDescriptor& column);

    QString name_;
    size_t nameHash_ = 0;
    // For a "#" path: the path (before the first "."), its key, and the column read (if any).
    QString path_;
    QString pathKey_;
    std::optional<QString> column_;
    size_t columnHash_ = 0;
    // Parsed once per node: the probe that reaches the path's row, and the expression of the
    // virtual column this name last resolved to (with its text, to notice a changed schema).
    // A node's own copy is never re-entered: a column being computed is never computed again
    // inside itself.
    std::unique_ptr<Expression> probe_;
    std::shared_ptr<RequestPlanCache> probePlan_;
    std::shared_ptr<Expression> virtualTree_;
    QString virtualTreeText_;
    std::exception_ptr virtualTreeError_;
};

class ErrorExpression : public Expression {
public:
    explicit ErrorExpression(std::shared_ptr<const FilterException> error) : error_(std::move(error)) {}
    EvalValue eval(EvalVariables&) override;
    QString toString() const override { return QStringLiteral("ErrorExpression"); }
    const FilterException& error() const { return *error_; }

private:
    std::shared_ptr<const FilterException> error_;
};

class Parameter : public Expression {
public:
    Parameter(ExpressionPtr left, ExpressionPtr right) : left_(std::move(left)), right_(std::move(right)) {}
    EvalValue eval(EvalVariables& variables) override;
    std::vector<const Expression*> children() const override { return {left_.get(), right_.get()}; }
    QString toString() const override { return QStringLiteral("Parameter"); }
    const Expression* left() const { return left_.get(); }
    const Expression* right() const { return right_.get(); }
    Expression* left() { return left_.get(); }
    Expression* right() { return right_.get(); }

private:
    ExpressionPtr left_, right_;
};

// Two-operand nodes.
class BinaryBase : public Expression {
public:
    BinaryBase(ExpressionPtr left, ExpressionPtr right) : left_(std::move(left)), right_(std::move(right)) {}
    std::vector<const Expression*> children() const override { return {left_.get(), right_.get()}; }
    const Expression* left() const { return left_.get(); }
    const Expression* right() const { return right_.get(); }

protected:
    ExpressionPtr left_, right_;
};

// AND and OR: both operands are always evaluated and must be booleans.
class Binary : public BinaryBase {
public:
    using Combine = EvalValue (*)(const EvalValue& left, const EvalValue& right);
    Binary(QString op, ExpressionPtr left, ExpressionPtr right, Combine combine)
        : BinaryBase(std::move(left), std::move(right)), op_(std::move(op)), combine_(combine) {}
    EvalValue eval(EvalVariables& variables) override;
    QString toString() const override { return QStringLiteral("Binary{") + op_ + QStringLiteral("}"); }
    const QString& op() const { return op_; }

    static EvalValue combineAnd(const EvalValue& left, const EvalValue& right);
    static EvalValue combineOr(const EvalValue& left, const EvalValue& right);

private:
    QString op_;
    Combine combine_;
};

class ComparisonBinary : public BinaryBase {
public:
    using BinaryBase::BinaryBase;
    EvalValue eval(EvalVariables& variables) override;

protected:
    virtual bool test(int order) const = 0;
};

class ArithmeticBinary : public BinaryBase {
public:
    using BinaryBase::BinaryBase;
    EvalValue eval(EvalVariables& variables) override;

protected:
    virtual EvalValue apply(const EvalValue& a, const EvalValue& b) const = 0;
};

#define GRIDLARK_COMPARISON(Class, expr)                                     \
    class Class : public ComparisonBinary {                                  \
    public:                                                                  \
        using ComparisonBinary::ComparisonBinary;                            \
        QString toString() const override { return QStringLiteral(#Class); } \
                                                                             \
    protected:                                                               \
        bool test(int order) const override { return expr; }                 \
    };
GRIDLARK_COMPARISON(EqualsBinary, order == 0)
GRIDLARK_COMPARISON(DifferentBinary, order != 0)
GRIDLARK_COMPARISON(SupBinary, order > 0)
GRIDLARK_COMPARISON(SupOrEqualBinary, order >= 0)
GRIDLARK_COMPARISON(LessBinary, order < 0)
GRIDLARK_COMPARISON(LessOrEqualBinary, order <= 0)
#undef GRIDLARK_COMPARISON

#define GRIDLARK_ARITHMETIC(Class, fn)                                                              \
    class Class : public ArithmeticBinary {                                                         \
    public:                                                                                         \
        using ArithmeticBinary::ArithmeticBinary;                                                   \
        QString toString() const override { return QStringLiteral(#Class); }                        \
                                                                                                    \
    protected:                                                                                      \
        EvalValue apply(const EvalValue& a, const EvalValue& b) const override { return fn(a, b); } \
    };
GRIDLARK_ARITHMETIC(AddBinary, add)
GRIDLARK_ARITHMETIC(SubstractBinary, subtract)
GRIDLARK_ARITHMETIC(MultiplyBinary, multiply)
GRIDLARK_ARITHMETIC(DivideBinary, divide)
#undef GRIDLARK_ARITHMETIC

// Nodes with one argument (one expression, or a Parameter list).
class ArgumentNode : public Expression {
public:
    explicit ArgumentNode(ExpressionPtr argument) : argument_(std::move(argument)) {}
    std::vector<const Expression*> children() const override { return {argument_.get()}; }
    QString toString() const override {
        return className() + QStringLiteral("{") + argument_->toString() + QStringLiteral("}");
    }
    const Expression* argument() const { return argument_.get(); }

protected:
    virtual QString className() const = 0;
    // The arguments of a Parameter list (left-nested), or the argument itself.
    std::vector<Expression*> arguments() const;
    ExpressionPtr argument_;
};

#define GRIDLARK_ARGUMENT_NODE(Class, Name)                                 \
    class Class : public ArgumentNode {                                     \
    public:                                                                 \
        using ArgumentNode::ArgumentNode;                                   \
        EvalValue eval(EvalVariables& variables) override;                  \
                                                                            \
    protected:                                                              \
        QString className() const override { return QStringLiteral(Name); } \
    };
GRIDLARK_ARGUMENT_NODE(Not, "Not")
GRIDLARK_ARGUMENT_NODE(Negate, "Negate")
GRIDLARK_ARGUMENT_NODE(If, "If")
GRIDLARK_ARGUMENT_NODE(HasValue, "HasValue")
GRIDLARK_ARGUMENT_NODE(Abs, "Abs")
GRIDLARK_ARGUMENT_NODE(Int, "Int")
GRIDLARK_ARGUMENT_NODE(Year, "Year")
GRIDLARK_ARGUMENT_NODE(Month, "Month")
GRIDLARK_ARGUMENT_NODE(Day, "Day")
GRIDLARK_ARGUMENT_NODE(Date, "Date")
GRIDLARK_ARGUMENT_NODE(DateDif, "DateDif")
GRIDLARK_ARGUMENT_NODE(Current, "Content")
#undef GRIDLARK_ARGUMENT_NODE

class Unary : public Expression {
public:
    Unary(QString name, ExpressionPtr argument, UnaryFunctionFn fn)
        : name_(std::move(name)), argument_(std::move(argument)), fn_(fn) {}
    EvalValue eval(EvalVariables& variables) override { return fn_(argument_->eval(variables)); }
    std::vector<const Expression*> children() const override { return {argument_.get()}; }
    QString toString() const override { return QStringLiteral("Unary{") + name_ + QStringLiteral("}"); }

private:
    QString name_;
    ExpressionPtr argument_;
    UnaryFunctionFn fn_;
};

class SimpleFunction : public Expression {
public:
    SimpleFunction(QString name, SimpleFunctionFn fn) : name_(std::move(name)), fn_(fn) {}
    EvalValue eval(EvalVariables& variables) override { return fn_(variables); }
    QString toString() const override { return QStringLiteral("Unary{") + name_ + QStringLiteral("}"); }
    const QString& name() const { return name_; }

private:
    QString name_;
    SimpleFunctionFn fn_;
};

// COUNT, COUNTDISTINCT, SUM, AVERAGE, MIN, MAX over the rows that a "#" path reaches, optionally
// kept by a condition (the second argument).
class ConditionalAggregateExpression : public ArgumentNode {
public:
    using ArgumentNode::ArgumentNode;
    EvalValue eval(EvalVariables& variables) override;
    virtual QString getDisplayName() const = 0;

    // A fold over one backward hop without a condition, which eval folds straight from the
    // reference index: what a caller needs to fold it for many rows apart from eval.
    struct BackwardHop {
        std::shared_ptr<const SheetDatas> sheet;  // the sheet of the folded rows
        QString link;                             // its column that references the current sheet
    };
    // The hop when the fold is one, as planned from the current sheet of the variables; none
    // otherwise. Raises as eval does for a plan that fails or a wrong parameter.
    std::optional<BackwardHop> backwardHop(EvalVariables& variables);
    // What eval gives for a current row whose key cell holds `key` (none: no key cell), without
    // the path entry that eval leaves in the variables. Reads only the hop's sheet: a caller may
    // run one node per thread over a sheet no one changes meanwhile.
    // With `numbers` (readFoldedNumbers of the same hop, over every row of its sheet), the rows
    // read there are not read again.
    EvalValue foldBackward(const BackwardHop& hop, const std::optional<QString>& key,
                           const std::vector<double>* numbers = nullptr);
    // The same for a key cell that holds `key`.
    EvalValue foldBackward(const BackwardHop& hop, QStringView key, const std::vector<double>* numbers = nullptr);
    // The same for a key whose referencing rows were found beforehand: `rows`, what the hop's
    // sheet's referencingPositions gives for it.
    EvalValue foldBackward(const BackwardHop& hop, std::span<const int> rows,
                           const std::vector<double>* numbers = nullptr);
    // The folded column of rows [from, to) of the hop's sheet, read once for folds over many
    // keys: each row's number where its stored cell is a plain decimal, kUnreadNumber where the
    // fold must read the row itself. `into` holds every row of the sheet.
    void readFoldedNumbers(const BackwardHop& hop, int from, int to, std::vector<double>& into) const;
    static constexpr quint64 kUnreadNumber = 0x7ff8'dead'beef'0001ull;  // a NaN no text reads as

protected:
    QString className() const override;
    virtual void resetAccumulator() = 0;
    virtual void processValue(const EvalValue& value) = 0;
    virtual EvalValue getResult() const = 0;

private:
    void ensureParsed();
    // Where the folded column and the key stand in one sheet (the folded column may be missing).
    struct FoldedColumns;
    FoldedColumns foldedColumnsOf(const SheetDatas& sheet) const;
    // Folds the given rows of the hop's sheet from the reference index; returns the last row
    // that counted (null when none did).
    const SheetRow* foldRows(const SheetDatas& sheet, const FoldedColumns& at, std::span<const int> rows,
                             const std::vector<double>* numbers = nullptr);
    bool prepared_ = false;
    // Where the folded columns stand in the sheet folded last by foldBackward, found once for the
    // many keys folded over one sheet; the sheet is held while they are kept.
    std::shared_ptr<const FoldedColumns> foldedAt_;
    std::shared_ptr<const SheetDatas> foldedSheet_;
    std::optional<QString> collectionPath_;
    // From the collection path: the key of the folded rows and the column read (none: the key).
    QString collectionKey_;
    std::optional<QString> collectionColumn_;
    size_t collectionColumnHash_ = 0;
    ExpressionPtr requestExpression_;
    std::shared_ptr<RequestPlanCache> requestPlan_;
    Expression* firstArgument_ = nullptr;
    Expression* condition_ = nullptr;
};

class Count : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("COUNT"); }

protected:
    void resetAccumulator() override { count_ = 0; }
    void processValue(const EvalValue& v) override {
        if (!v.isNone()) ++count_;
    }
    EvalValue getResult() const override { return EvalValue::integer(count_); }

private:
    qint64 count_ = 0;
};

class CountDistinct : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("COUNTDISTINCT"); }

protected:
    void resetAccumulator() override { values_.clear(); }
    void processValue(const EvalValue& v) override;
    EvalValue getResult() const override { return EvalValue::integer(qint64(values_.size())); }

private:
    std::vector<EvalValue> values_;
};

class Sum : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("SUM"); }

protected:
    void resetAccumulator() override { sum_ = EvalValue::integer(0); }
    void processValue(const EvalValue& v) override {
        if (v.isNumber()) sum_ = add(sum_, v);
    }
    EvalValue getResult() const override { return sum_; }

private:
    EvalValue sum_ = EvalValue::integer(0);
};

class Average : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("AVERAGE"); }

protected:
    void resetAccumulator() override {
        sum_ = EvalValue::integer(0);
        count_ = 0;
    }
    void processValue(const EvalValue& v) override;
    EvalValue getResult() const override;

private:
    EvalValue sum_ = EvalValue::integer(0);
    qint64 count_ = 0;
};

class Min : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("MIN"); }

protected:
    void resetAccumulator() override { current_ = EvalValue(); }
    void processValue(const EvalValue& v) override;
    EvalValue getResult() const override { return current_; }

private:
    EvalValue current_;
};

class Max : public ConditionalAggregateExpression {
public:
    using ConditionalAggregateExpression::ConditionalAggregateExpression;
    QString getDisplayName() const override { return QStringLiteral("MAX"); }

protected:
    void resetAccumulator() override { current_ = EvalValue(); }
    void processValue(const EvalValue& v) override;
    EvalValue getResult() const override { return current_; }

private:
    EvalValue current_;
};

}  // namespace gridlark
