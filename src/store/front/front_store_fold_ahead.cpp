// Folds of the rows of one backward hop ("SUM(#PURCHASE.AMOUNT)") computed for every row of a
// list at once, ahead of the walk over its rows.
#include "store/front/front_store_lists_parts.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/filter_parser.h"
#include "model/sheet_datas.h"
#include "platform/memory.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace gridlark {

namespace {

// The key cell of a row in `into`, whose storage serves row after row: a million keys would
// otherwise each be made and let go of. False when the row has no key cell.
bool foldAheadKeyOf(const SheetRow& row, const QString& primaryKey, std::ptrdiff_t keyPosition, QString& into) {
    const CompactCells* cells = row.compactCells();
    const int column = cells ? cells->position(primaryKey, keyPosition) : -1;
    if (column < 0) {
        std::optional<QString> text = row.text(primaryKey, keyPosition);
        if (!text) return false;
        into = std::move(*text);
        return true;
    }
    const QUtf8StringView utf8 = cells->utf8(row.compactRow(), column);
    const char* bytes = utf8.data();
    const qsizetype size = utf8.size();
    for (qsizetype i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            into = QString::fromUtf8(utf8);
            return true;
        }
    }
    into.resize(size);
    QChar* out = into.data();
    for (qsizetype i = 0; i < size; ++i) out[i] = QLatin1Char(bytes[i]);
    return true;
}

// The folded column of a sheet read as numbers (readFoldedNumbers over every row), by the fold's
// expression, kept on that sheet for the next folds: its edits drop them.
struct KeptFoldedNumbers {
    std::vector<std::pair<QString, std::shared_ptr<const std::vector<double>>>> byExpression;
};
constexpr char kFoldedNumbers[] = "folded numbers";

// The rows of the current sheet that the keys of a referencing sheet's column name, with the
// positions of the rows referencing each (as SheetDatas::forEachReferencedRowIn visits them, in
// pieces, each in the order of its keys' places), kept on the referencing sheet with the current
// sheet's generation: the positions lie in the referencing sheet's index, which lives as long as
// the instance that keeps them unedited.
struct ReferencedRows {
    std::vector<int> rows;
    std::vector<std::span<const int>> positions;
};
struct KeptReferencedRows {
    QString link;
    std::vector<ReferencedRows> pieces;
};
constexpr char kReferencedRows[] = "referenced rows";

// The numbers of the fold's column, read now or kept from the last fold of the same expression
// over the same instance of its sheet; those read now are kept when `keep` says.
std::shared_ptr<const std::vector<double>> foldedNumbers(const ConditionalAggregateExpression& fold,
                                                         const ConditionalAggregateExpression::BackwardHop& hop,
                                                         const QString& expression, bool keep) {
    const SheetDatas& sheet = *hop.sheet;
    const std::vector<SheetGeneration> madeFrom;
    std::shared_ptr<const KeptFoldedNumbers> kept =
        std::static_pointer_cast<const KeptFoldedNumbers>(sheet.keptForLists.find(kFoldedNumbers, nullptr, madeFrom));
    if (kept) {
        for (const auto& [each, numbers] : kept->byExpression)
            if (each == expression) return numbers;
    }
    const int foldedRows = int(sheet.datas.size());
    std::vector<double> read;
    listing::resizeLarge(read, size_t(foldedRows));
    const size_t readParts = listing::searchThreads(size_t(foldedRows));
    const size_t readStep = (size_t(foldedRows) + readParts - 1) / readParts;
    listing::runParts(readParts, [&](size_t part) {
        const int from = int(std::min(size_t(foldedRows), part * readStep));
        fold.readFoldedNumbers(hop, from, int(std::min(size_t(foldedRows), size_t(from) + readStep)), read);
    });
    auto numbers = std::make_shared<const std::vector<double>>(std::move(read));
    if (!keep) return numbers;
    auto made = std::make_shared<KeptFoldedNumbers>();
    if (kept) made->byExpression = kept->byExpression;
    made->byExpression.emplace_back(expression, numbers);
    sheet.keptForLists.keep(kFoldedNumbers, nullptr, madeFrom, std::move(made));
    return numbers;
}

// What a SUM folds over rows whose numbers were all read beforehand (readFoldedNumbers): add()
// of its integer 0 and each number in turn as a real, that is the numbers added to 0.0 in the
// rows' order (the integer 0 for no row), without a value made and dispatched for each row. None
// when a row's number must be read from its cell, which the fold itself does.
std::optional<EvalValue> sumOfReadNumbers(std::span<const int> rows, const std::vector<double>& numbers) {
    if (rows.empty()) return EvalValue::integer(0);
    double sum = 0.0;
    for (const int at : rows) {
        if (size_t(at) >= numbers.size()) return std::nullopt;
        const double number = numbers[size_t(at)];
        if (std::bit_cast<quint64>(number) == ConditionalAggregateExpression::kUnreadNumber) return std::nullopt;
        sum += number;
    }
    return EvalValue::real(sum);
}

// The fold of rows found beforehand, the numbers of its column read (`sums`: the fold is a SUM).
EvalValue foldFoundRows(ConditionalAggregateExpression& fold, bool sums,
                        const ConditionalAggregateExpression::BackwardHop& hop, std::span<const int> rows,
                        const std::vector<double>& numbers) {
    if (sums) {
        if (std::optional<EvalValue> sum = sumOfReadNumbers(rows, numbers)) return std::move(*sum);
    }
    return fold.foldBackward(hop, rows, &numbers);
}

}  // namespace

void listing::FoldedAhead::resize(size_t rows) {
    resizeLarge(bits_, rows);
    kinds_.assign(rows, kUnknown);
}

void listing::FoldedAhead::set(int row, const EvalValue& value, std::vector<std::pair<int, EvalValue>>& others) {
    if (value.isReal()) {
        bits_[size_t(row)] = std::bit_cast<quint64>(value.asReal());
        kinds_[size_t(row)] = kReal;
    } else if (value.isInt()) {
        bits_[size_t(row)] = std::bit_cast<quint64>(value.asInt());
        kinds_[size_t(row)] = kInt;
    } else {
        others.emplace_back(row, value);
        kinds_[size_t(row)] = kOther;
    }
}

void listing::FoldedAhead::addOthers(std::vector<std::pair<int, EvalValue>> others) {
    if (others.empty()) return;
    others_.insert(others_.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    std::sort(others_.begin(), others_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

EvalValue listing::FoldedAhead::value(int row) const {
    switch (kinds_[size_t(row)]) {
    case kReal: return EvalValue::real(std::bit_cast<double>(bits_[size_t(row)]));
    case kInt: return EvalValue::integer(std::bit_cast<qint64>(bits_[size_t(row)]));
    case kOther: {
        auto found = std::lower_bound(others_.begin(), others_.end(), row,
                                      [](const auto& entry, int r) { return entry.first < r; });
        if (found != others_.end() && found->first == row) return found->second;
        return EvalValue();
    }
    default: return EvalValue();
    }
}

// The listed virtual columns that fold the rows of one backward hop without a condition
// ("SUM(#PURCHASE.AMOUNT)"), folded for every row at once from the reference index, on a few
// threads: they only read sheets that nothing changes during the synchronous walk, each with its
// own copy of the fold. A fold evaluated row by row leaves the rows it reached in the row's
// variables, where a later read of a "#" path finds them: the folds are computed ahead only when
// nothing else that the walk may evaluate reads a path (no condition, and every virtual column
// that the listed ones may read, themselves included, that names a path is such a fold).
// `variables` is bound to a row of the sheet.
std::vector<listing::FoldedAhead> listing::foldAhead(const SheetDatas& datas, const QList<RowVirtualValues>& computed,
                                                     const QStringList& forcedVirtuals, EvalVariables& variables,
                                                     bool keepInputs) {
    const int rowCount = int(datas.datas.size());
    std::vector<FoldedAhead> folded;
    if (rowCount == 0) return folded;
    const size_t parts = searchThreads(size_t(rowCount));
    // The virtual columns the walk may evaluate: the listed ones and those they may read (a code
    // that occurs in an expression counts as read), until no more are found.
    QStringList evaluated = forcedVirtuals;
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [code, column] : datas.virtualColumns) {
            if (evaluated.contains(code)) continue;
            const QString& reached = code;
            if (std::any_of(evaluated.begin(), evaluated.end(), [&](const QString& e) {
                    auto reading = datas.virtualColumns.find(e);
                    return reading != datas.virtualColumns.end() && reading->second.expression.contains(reached);
                })) {
                evaluated << code;
                grown = true;
            }
        }
    }
    // Each folded column's copies of the fold (one per part), its hop and its expression.
    struct Column {
        QString code;
        std::vector<ExpressionPtr> copies;
        ConditionalAggregateExpression::BackwardHop hop;
        QString expression;
    };
    std::vector<Column> columns;
    try {
        for (const auto& [code, column] : datas.virtualColumns) {
            if (!evaluated.contains(code) || !column.expression.contains(QLatin1Char('#'))) continue;
            const bool listed = forcedVirtuals.contains(code);
            Column each{code, {}, {}, column.expression};
            for (size_t part = 0; part < (listed ? parts : 1); ++part) {
                ExpressionPtr copy = filterParser().parseOrThrow(column.expression);
                auto* fold = dynamic_cast<ConditionalAggregateExpression*>(copy.get());
                if (!fold) return {};
                std::optional<ConditionalAggregateExpression::BackwardHop> hop = fold->backwardHop(variables);
                if (!hop) return {};
                each.hop = *hop;
                each.copies.push_back(std::move(copy));
            }
            if (listed) columns.push_back(std::move(each));
        }
    } catch (const std::exception&) {
        return {};  // evaluated row by row, which reports what fails
    }
    const QString& primaryKey = datas.primaryKeyColumn;
    const std::ptrdiff_t keyPosition = datas.compactCells() ? datas.compactCells()->position(primaryKey) : -1;
    const QList<RowVirtualValues>& cached = computed;
    // A column whose every row the sheet keeps computed has nothing to fold.
    std::erase_if(columns, [&](const Column& column) {
        if (cached.size() < rowCount) return false;
        return std::all_of(cached.cbegin(), cached.cend(),
                           [&](const RowVirtualValues& row) { return row.contains(column.code); });
    });
    if (columns.empty()) return folded;
    for (const Column& column : columns) {
        FoldedAhead& ahead = folded.emplace_back();
        ahead.code = column.code;
        ahead.resize(size_t(rowCount));
    }
    // By part and column: the values folded that are not numbers.
    std::vector<std::vector<std::vector<std::pair<int, EvalValue>>>> others(
        parts, std::vector<std::vector<std::pair<int, EvalValue>>>(columns.size()));
    // Each folded column is read once, in the order of its sheet's rows, before the folds: the
    // rows each key references lie anywhere in that sheet, and reading each one's cell there
    // costs far more than finding its number in a column read beforehand.
    std::vector<std::shared_ptr<const std::vector<double>>> numbers(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        numbers[c] = foldedNumbers(static_cast<const ConditionalAggregateExpression&>(*columns[c].copies[0]),
                                   columns[c].hop, columns[c].expression, keepInputs);
    }
    const size_t step = (size_t(rowCount) + parts - 1) / parts;
    // When every row has a key of its own, the keys the folded rows reference are walked once,
    // each looked up among the rows: each row is then reached from its referencing rows' group,
    // whose positions lie side by side, instead of each row's key being looked up among the
    // groups. A row is folded from the same positions either way, in the same order.
    if (datas.keyCount() == rowCount) {
        // By column and row: 0 folds no row, 1 keeps the value the sheet keeps computed, 2 was
        // reached from its key's group.
        std::vector<std::vector<char>> state(columns.size(), std::vector<char>(size_t(rowCount), 0));
        for (size_t c = 0; c < columns.size(); ++c) {
            const QString& code = columns[c].code;
            for (int row = 0; row < std::min(rowCount, int(cached.size())); ++row)
                if (cached[row].contains(code)) state[c][size_t(row)] = 1;
        }
        // By column: the rows its referencing rows' keys name, kept from an earlier fold over the
        // same instances of both sheets, or found by this one (each part its own).
        const std::vector<SheetGeneration> current{{&datas, datas.generation()}};
        std::vector<std::shared_ptr<const KeptReferencedRows>> known(columns.size());
        std::vector<std::vector<ReferencedRows>> found(columns.size(), std::vector<ReferencedRows>(parts));
        for (size_t c = 0; c < columns.size(); ++c) {
            const ConditionalAggregateExpression::BackwardHop& hop = columns[c].hop;
            known[c] = std::static_pointer_cast<const KeptReferencedRows>(
                hop.sheet->keptForLists.find(kReferencedRows, nullptr, current));
            if (known[c] && known[c]->link != hop.link) known[c] = nullptr;
        }
        // By part: whether its columns' referencing rows have an index.
        std::vector<char> indexed(parts, 1);
        runParts(parts, [&](size_t part) {
            constexpr size_t kNumbersAhead = 4;
            for (size_t c = 0; c < columns.size(); ++c) {
                auto& fold = static_cast<ConditionalAggregateExpression&>(*columns[c].copies[part]);
                const ConditionalAggregateExpression::BackwardHop& hop = columns[c].hop;
                FoldedAhead& ahead = folded[c];
                const std::vector<double>& read = *numbers[c];
                const bool sums = dynamic_cast<const Sum*>(&fold) != nullptr;
                std::vector<char>& reached = state[c];
                auto foldEach = [&](std::span<const int> rows, std::span<const std::span<const int>> positions) {
                    for (size_t k = 0; k < rows.size(); ++k) {
                        if (k + kNumbersAhead < rows.size()) {
                            for (const int at : positions[k + kNumbersAhead])
                                if (size_t(at) < read.size()) prefetchMemory(&read[size_t(at)]);
                        }
                        const int row = rows[k];
                        if (reached[size_t(row)] != 0) continue;
                        reached[size_t(row)] = 2;
                        try {
                            ahead.set(row, foldFoundRows(fold, sums, hop, positions[k], read), others[part][c]);
                        } catch (const std::exception&) {
                            // Evaluated with the row, which reports it.
                        }
                    }
                };
                if (const KeptReferencedRows* kept = known[c].get()) {
                    for (size_t piece = part; piece < kept->pieces.size(); piece += parts)
                        foldEach(kept->pieces[piece].rows, kept->pieces[piece].positions);
                    continue;
                }
                const qsizetype places = hop.sheet->referencedKeyPlaces(hop.link);
                const qsizetype placeStep = (places + qsizetype(parts) - 1) / qsizetype(parts);
                const qsizetype from = std::min(places, qsizetype(part) * placeStep);
                const qsizetype to = std::min(places, from + placeStep);
                // At most a row a place: kept, its room is not grown twice over.
                ReferencedRows& mine = found[c][part];
                if (keepInputs) {
                    mine.rows.reserve(size_t(to - from));
                    mine.positions.reserve(size_t(to - from));
                }
                const bool walked = hop.sheet->forEachReferencedRowIn(
                    hop.link, datas, from, to,
                    [&](std::span<const int> rows, std::span<const std::span<const int>> positions,
                        std::span<const int>) {
                        if (keepInputs) {
                            mine.rows.insert(mine.rows.end(), rows.begin(), rows.end());
                            mine.positions.insert(mine.positions.end(), positions.begin(), positions.end());
                        }
                        foldEach(rows, positions);
                    });
                if (!walked) indexed[part] = 0;
            }
        });
        // What the parts found, a piece each, for the next fold.
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!keepInputs || known[c] || std::find(indexed.begin(), indexed.end(), char(0)) != indexed.end())
                continue;
            auto kept = std::make_shared<KeptReferencedRows>();
            kept->link = columns[c].hop.link;
            kept->pieces = std::move(found[c]);
            columns[c].hop.sheet->keptForLists.keep(kReferencedRows, nullptr, current, std::move(kept));
        }
        // The rows no referencing row reached fold no row.
        if (std::all_of(indexed.begin(), indexed.end(), [](char each) { return each != 0; })) {
            runParts(parts, [&](size_t part) {
                const int from = int(std::min(size_t(rowCount), part * step));
                const int to = int(std::min(size_t(rowCount), size_t(from) + step));
                for (size_t c = 0; c < columns.size(); ++c) {
                    auto& fold = static_cast<ConditionalAggregateExpression&>(*columns[c].copies[part]);
                    for (int row = from; row < to; ++row) {
                        if (state[c][size_t(row)] != 0) continue;
                        try {
                            folded[c].set(row, fold.foldBackward(columns[c].hop, std::span<const int>(), &*numbers[c]),
                                          others[part][c]);
                        } catch (const std::exception&) {
                            // Evaluated with the row, which reports it.
                        }
                    }
                }
            });
            for (size_t c = 0; c < columns.size(); ++c) {
                for (size_t part = 0; part < parts; ++part) folded[c].addOthers(std::move(others[part][c]));
            }
            return folded;
        }
        // Not reached: a hop's column always has an index.
        return {};
    }
    auto foldPart = [&](size_t part) {
        const int from = int(std::min(size_t(rowCount), part * step));
        const int to = int(std::min(size_t(rowCount), size_t(from) + step));
        // The rows are folded a batch at a time: the referencing rows of a batch's keys are looked
        // up together (each lookup's memory asked for ahead), then each key's numbers are asked
        // for a few keys ahead of its fold.
        constexpr int kBatch = 256;
        constexpr size_t kNumbersAhead = 4;
        std::vector<QString> keys(static_cast<size_t>(kBatch));
        std::vector<QStringView> keyed(static_cast<size_t>(kBatch));
        std::vector<char> hasKey(static_cast<size_t>(kBatch));
        std::vector<int> rows(static_cast<size_t>(kBatch));
        std::vector<std::span<const int>> referencing(static_cast<size_t>(kBatch));
        for (size_t c = 0; c < columns.size(); ++c) {
            auto& fold = static_cast<ConditionalAggregateExpression&>(*columns[c].copies[part]);
            const ConditionalAggregateExpression::BackwardHop& hop = columns[c].hop;
            FoldedAhead& ahead = folded[c];
            const std::vector<double>& read = *numbers[c];
            const bool sums = dynamic_cast<const Sum*>(&fold) != nullptr;
            for (int first = from; first < to;) {
                size_t count = 0;
                for (; first < to && count < size_t(kBatch); ++first) {
                    // A value the sheet keeps computed is used as it is.
                    if (first < cached.size() && cached[first].contains(ahead.code)) continue;
                    // A row without a key cell references nothing: the fold of no row.
                    hasKey[count] = foldAheadKeyOf(datas.datas[first], primaryKey, keyPosition, keys[count]);
                    keyed[count] = hasKey[count] ? QStringView(keys[count]) : QStringView();
                    rows[count++] = first;
                }
                const bool found =
                    hop.sheet->referencingPositionsOfEach(hop.link, std::span<const QStringView>(keyed.data(), count),
                                                          std::span<std::span<const int>>(referencing.data(), count));
                for (size_t k = 0; k < count; ++k) {
                    if (found && k + kNumbersAhead < count) {
                        for (const int at : referencing[k + kNumbersAhead])
                            if (size_t(at) < read.size()) prefetchMemory(&read[size_t(at)]);
                    }
                    const int row = rows[k];
                    try {
                        const EvalValue value = !hasKey[k] ? fold.foldBackward(hop, std::nullopt, &read)
                                                : found    ? foldFoundRows(fold, sums, hop, referencing[k], read)
                                                           : fold.foldBackward(hop, keyed[k], &read);
                        ahead.set(row, value, others[part][c]);
                    } catch (const std::exception&) {
                        // Evaluated with the row, which reports it.
                    }
                }
            }
        }
    };
    runParts(parts, foldPart);
    for (size_t c = 0; c < columns.size(); ++c) {
        for (size_t part = 0; part < parts; ++part) folded[c].addOthers(std::move(others[part][c]));
    }
    return folded;
}

}  // namespace gridlark
