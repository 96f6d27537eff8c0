#pragma once
// A computed column's expression read straight from a row's stored cells, when it is arithmetic
// of stored numbers and number literals ("AMOUNT / QTY", "PRICE * 1.2 + FEE"): nothing is looked
// up by name, bound or remembered for each row, and each cell is read where the sheet holds it.
#include "model/eval_value.h"

#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

class CompactCells;
class Expression;
class SheetDatas;

class RowArithmetic {
public:
    // The plan of `expression` over the stored columns of `datas` as its compact cells hold them;
    // none when the expression reads anything else (a text, a date, a computed column, a path, a
    // function, a number column read through its pattern), reads no cell at all, or the sheet is
    // not held compactly.
    static std::optional<RowArithmetic> plan(const Expression& expression, const SheetDatas& datas);

    // The value for a row of those compact cells: the one evaluating the expression gives, when
    // every cell it reads is a plain decimal; none otherwise (an empty cell, a text, a number
    // written in the column's pattern), and the row is to be evaluated the general way.
    std::optional<EvalValue> valueOf(int compactRow) const;

    // The compact cells the plan reads.
    const CompactCells* cells() const { return cells_.get(); }

private:
    // The expression in postfix order: a number (a subtree of literals, worked out once), a
    // cell (by its place among the compact cells) or an operator applied to the two values
    // before it. Every operator reads at least one cell, so its value is a real number: the
    // operators are applied to doubles as they are to a real and any number.
    struct Step {
        enum Kind { number, cell, add, subtract, multiply, divide } kind;
        int column = -1;
        double value = 0;
    };
    bool append(const Expression& node, const SheetDatas& datas);

    std::shared_ptr<const CompactCells> cells_;
    std::vector<Step> steps_;
};

}  // namespace gridlark
