#include "filters/row_arithmetic.h"

#include "filters/ast.h"
#include "model/sheet_datas.h"

#include <algorithm>

namespace gridlark {

namespace {

using Apply = EvalValue (*)(const EvalValue&, const EvalValue&);

// The operator of an arithmetic node, with the function its evaluation applies.
std::optional<std::pair<int, Apply>> operatorOf(const Expression& node) {
    if (dynamic_cast<const AddBinary*>(&node)) return std::pair<int, Apply>(0, &add);
    if (dynamic_cast<const SubstractBinary*>(&node)) return std::pair<int, Apply>(1, &subtract);
    if (dynamic_cast<const MultiplyBinary*>(&node)) return std::pair<int, Apply>(2, &multiply);
    if (dynamic_cast<const DivideBinary*>(&node)) return std::pair<int, Apply>(3, &divide);
    return std::nullopt;
}

// The value of a subtree of number literals and operators alone, worked out as evaluation
// works it out (two whole numbers stay whole); none for any other subtree.
std::optional<EvalValue> constantOf(const Expression& node) {
    if (const auto* value = dynamic_cast<const Value*>(&node)) {
        if (!value->value().isNumber()) return std::nullopt;
        return value->value();
    }
    const auto op = operatorOf(node);
    if (!op) return std::nullopt;
    const auto& binary = static_cast<const BinaryBase&>(node);
    if (!binary.left() || !binary.right()) return std::nullopt;
    const std::optional<EvalValue> left = constantOf(*binary.left());
    const std::optional<EvalValue> right = left ? constantOf(*binary.right()) : std::nullopt;
    if (!right) return std::nullopt;
    EvalValue value = op->second(*left, *right);
    if (!value.isNumber()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<RowArithmetic> RowArithmetic::plan(const Expression& expression, const SheetDatas& datas) {
    RowArithmetic plan;
    plan.cells_ = datas.compactCells();
    if (!plan.cells_ || !plan.append(expression, datas)) return std::nullopt;
    if (std::none_of(plan.steps_.begin(), plan.steps_.end(), [](const Step& s) { return s.kind == Step::cell; }))
        return std::nullopt;
    return plan;
}

bool RowArithmetic::append(const Expression& node, const SheetDatas& datas) {
    if (const std::optional<EvalValue> constant = constantOf(node)) {
        steps_.push_back({Step::number, -1, constant->asDouble()});
        return true;
    }
    if (const auto* variable = dynamic_cast<const Variable*>(&node)) {
        // Found as evaluation finds a name in a bound row: the stored column of that code, at its
        // place among the compact cells (a "#" path never names one).
        const auto column = datas.columns.find(variable->name());
        if (column == datas.columns.end() || !Variable::readsPlainDecimals(column->second)) return false;
        const int position = cells_->position(variable->name(), column - datas.columns.begin());
        if (position < 0) return false;
        steps_.push_back({Step::cell, position, 0});
        return true;
    }
    const auto op = operatorOf(node);
    if (!op) return false;
    const auto& binary = static_cast<const BinaryBase&>(node);
    if (!binary.left() || !binary.right() || !append(*binary.left(), datas) || !append(*binary.right(), datas))
        return false;
    static constexpr Step::Kind kinds[] = {Step::add, Step::subtract, Step::multiply, Step::divide};
    steps_.push_back({kinds[op->first], -1, 0});
    return true;
}

std::optional<EvalValue> RowArithmetic::valueOf(int compactRow) const {
    // A short expression's values wait on a small stack of its own.
    constexpr size_t kInline = 16;
    double inlineStack[kInline];
    std::vector<double> heap;
    double* stack = inlineStack;
    if (steps_.size() > kInline) {
        heap.resize(steps_.size());
        stack = heap.data();
    }
    size_t top = 0;
    for (const Step& step : steps_) {
        switch (step.kind) {
        case Step::number: stack[top++] = step.value; continue;
        case Step::cell: {
            const std::optional<double> number = Variable::plainDecimalOf(cells_->utf8(compactRow, step.column));
            if (!number) return std::nullopt;
            stack[top++] = *number;
            continue;
        }
        case Step::add: stack[top - 2] = stack[top - 2] + stack[top - 1]; break;
        case Step::subtract: stack[top - 2] = stack[top - 2] - stack[top - 1]; break;
        case Step::multiply: stack[top - 2] = stack[top - 2] * stack[top - 1]; break;
        case Step::divide: stack[top - 2] = stack[top - 2] / stack[top - 1]; break;
        }
        --top;
    }
    return EvalValue::real(stack[0]);
}

}  // namespace gridlark
