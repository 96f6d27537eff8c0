// View lists: the rows of a view after its condition, the parent filter and the search, with
// their virtual values and reference labels, sorted.
#include "store/front/front_store.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_exceptions.h"
#include "filters/filter_parser.h"
#include "store/front/sheet.h"
#include "store/front/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "store/front/ui_value.h"
#include "store/view_lists/list_search.h"
#include "store/view_lists/list_sorter.h"
#include "store/view_lists/reference_labels.h"
#include "store/view_lists/view_condition.h"
#include "errors/app_exception.h"
#include "utils/logger.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <exception>
#include <system_error>
#include <thread>

namespace gridlark {

namespace {

const QString kAllColumns = QStringLiteral("All columns");
const QString kSingleRow = QStringLiteral("Single row");

FormDescriptor allColumnsView(const QString& sheet, const SheetDescriptor& descriptor, const QString& label) {
    FormDescriptor view;
    view.sheetName = sheet;
    view.label = label;
    for (const auto& [code, column] : descriptor.columns) view.columns << code;
    for (const auto& [code, column] : descriptor.virtualColumns) view.columns << code;
    view.sortAscending = true;
    return view;
}

// The evaluation variables of one row; the translator is shared by every row of a list.
EvalVariables rowVariables(const SheetDatas& datas, const QString& sheet, int row, StoreApi* store,
                           std::shared_ptr<ExpressionLabelTranslator> translator) {
    EvalVariables variables;
    variables.entries.reserve(qsizetype(datas.columns.size()) + 4);
    const SheetRow* cells = row >= 0 ? &datas.datas.at(row) : nullptr;
    std::ptrdiff_t position = 0;
    for (const auto& [code, column] : datas.columns) variables.setRaw(code, cells ? cells->text(code, position++) : std::nullopt);
    variables.columns = &datas.columns;
    variables.currentSheet = sheet;
    if (row >= 0 && row < datas.virtualValues.size()) {
        for (const auto& [code, value] : datas.virtualValues[row]) {
            if (!value.isNone()) variables.virtualColumns->insert(code, value);
        }
    }
    variables.store = store;
    variables.labelTranslator = std::move(translator);
    return variables;
}

// One variables map for every row of a list. Each row is bound in place (its cells are read
// where they are, not copied) and whatever the previous row's evaluation added (rows reached
// through "#" paths, computed virtual values) is dropped, so each row is evaluated as on a
// fresh map holding its cells. The walk over the rows is synchronous: the store cannot change
// during it, so the sheets that evaluation reads are looked up once for the whole list.
class ListRowVariables {
public:
    ListRowVariables(const SheetDatas& datas, const QString& sheet, StoreApi* store,
                     std::shared_ptr<ExpressionLabelTranslator> translator)
        : datas_(datas) {
        variables_.columns = &datas.columns;
        variables_.currentSheet = sheet;
        variables_.store = store;
        variables_.labelTranslator = std::move(translator);
    }

    EvalVariables& forRow(int row) {
        EvalVariables& v = variables_;
        v.bindRow(&datas_.datas.at(row), /*keepSheets=*/true);
        if (row < datas_.virtualValues.size()) {
            for (const auto& [code, value] : datas_.virtualValues[row]) {
                if (!value.isNone()) v.virtualColumns->insert(code, value);
            }
        }
        if (v.virtualInProgress && !v.virtualInProgress->isEmpty()) v.virtualInProgress->clear();
        return v;
    }

private:
    const SheetDatas& datas_;
    EvalVariables variables_;
};

// A column read on every line of a list. Lines usually hold their cells in the same order, with
// keys that share one text: the entry at the place found last is tried first, compared by the
// address of its text, before the map's lookup.
struct LineColumn {
    QString code;
    bool reference = false;
    std::ptrdiff_t position = -1;
    // The column's place in the compact cells that lines read, found last.
    std::ptrdiff_t compactPosition = -1;

    template <typename Map>
    const typename Map::mapped_type* in(const Map& map) {
        if (position >= 0 && size_t(position) < map.size()) {
            auto candidate = map.nth(size_t(position));
            const QString& key = candidate->first;
            if (key.size() == code.size() && (key.constData() == code.constData() || key == code)) return &candidate->second;
        }
        auto found = map.find(code);
        if (found == map.end()) return nullptr;
        position = found - map.begin();
        code = found->first;
        return &found->second;
    }
};

// Appends the joined texts of a line lower-cased as ListSearch::haystack lower-cases them text
// by text (case mapping works character by character and the line feed between texts stays),
// as UTF-8: a word occurs in a text exactly where its UTF-8 bytes occur in the text's. ASCII and
// the accented letters of Latin-1 are lower-cased here; any other letter goes through the full
// case mapping.
void appendLowerCasedUtf8(QByteArray& out, const QString& joined) {
    const QChar* data = joined.constData();
    const qsizetype n = joined.size();
    const qsizetype at = out.size();
    // Grown by doubling: a resize past the capacity reallocates to the exact size.
    if (at + 2 * n > out.capacity()) out.reserve(std::max(2 * out.capacity(), at + 2 * n));
    out.resize(at + 2 * n);
    char* target = out.data() + at;
    qsizetype written = 0;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = data[i].unicode();
        if (c < 0x80) {
            target[written++] = char(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
        } else if (c < 0x100) {
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
            target[written++] = char(0xC0 | (c >> 6));
            target[written++] = char(0x80 | (c & 0x3F));
        } else {
            out.resize(at);
            out += joined.toLower().toUtf8();
            return;
        }
    }
    out.resize(at + written);
}

// Stored numbers use the "en" symbols: a text of digits with "," grouping and an optional "."
// fraction reads the same with every pattern, without the general number reader.
std::optional<double> readGroupedDecimal(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0 || n > 64) return std::nullopt;
    char digits[72];
    int length = 0;
    qsizetype i = 0;
    if (text[0] == QLatin1Char('-')) {
        digits[length++] = '-';
        i = 1;
    }
    bool seenDigit = false, seenPoint = false;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            digits[length++] = char(c);
            seenDigit = true;
        } else if (c == u',' && !seenPoint && seenDigit) {
            continue;
        } else if (c == u'.' && !seenPoint) {
            digits[length++] = '.';
            seenPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seenDigit) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits, digits + length, value);
    if (error != std::errc() || end != digits + length) return std::nullopt;
    return value;
}

// The lower-cased search texts that one thread reads, one after the other, and for each line
// read where its text is in them.
struct SearchTexts {
    struct Span {
        qsizetype line = 0;
        qsizetype start = 0;
        qsizetype length = 0;
    };
    QByteArray pool;
    std::vector<Span> spans;
};

// Appends a stored cell's UTF-8 text lower-cased as appendLowerCasedUtf8 lower-cases a text:
// ASCII and the accented letters of Latin-1 in place, any other letter through the full case
// mapping.
void appendLowerCasedStoredUtf8(QByteArray& out, QUtf8StringView text) {
    const char* data = text.data();
    const qsizetype n = text.size();
    const qsizetype at = out.size();
    if (at + n > out.capacity()) out.reserve(std::max(2 * out.capacity(), at + n));
    out.resize(at + n);
    char* target = out.data() + at;
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            target[i] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n) {
            // U+0080 to U+00FF: the capitals U+00C0 to U+00DE (but U+00D7) are C3 80 to C3 9E.
            auto next = static_cast<unsigned char>(data[i + 1]);
            if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) next += 0x20;
            target[i] = char(c);
            target[i + 1] = char(next);
            ++i;
        } else {
            out.resize(at);
            out += QString::fromUtf8(text).toLower().toUtf8();
            return;
        }
    }
}

// Reads the search texts of the lines at positions [first, last) of the reading order. The
// lines' values are only read, never given their shown form: another thread (the one that shows
// the list) may be reading them at the same time.
void readSearchTexts(const QList<FilteredLine>& lines, std::vector<LineColumn> columns,
                     const std::pair<std::uintptr_t, qsizetype>* first, const std::pair<std::uintptr_t, qsizetype>* last,
                     SearchTexts& out) {
    out.pool.reserve((last - first) * 32);
    out.spans.reserve(size_t(last - first));
    // The shown forms of numbers and dates, by column and raw text: a column holds far fewer
    // different values than lines, and formatting one costs much more than finding it.
    constexpr qsizetype kShownMemoLimit = 1 << 16;
    std::vector<QHash<QString, QString>> shownByRaw(columns.size());
    QString shown;
    // The shown text of a number or date value with that raw text.
    auto shownText = [&](size_t c, const UIValue& value, const QString& raw) -> const QString& {
        QHash<QString, QString>& memo = shownByRaw[c];
        auto known = memo.constFind(raw);
        if (known != memo.constEnd()) return known.value();
        shown = value.withRawValue(raw).getFormattedValue().text;
        if (memo.size() < kShownMemoLimit) memo.insert(raw, shown);
        return shown;
    };
    for (auto it = first; it != last; ++it) {
        const qsizetype i = it->second;
        const FilteredLine& line = lines[i];
        const CompactCells* compact = line.values.compactCells();
        const qsizetype start = out.pool.size();
        // The texts are joined by a line feed, as ListSearch::haystack joins them, empty ones left out.
        auto separate = [&] {
            if (out.pool.size() > start) out.pool.append('\n');
        };
        for (size_t c = 0; c < columns.size(); ++c) {
            LineColumn& column = columns[c];
            if (column.reference) {
                const QString* label = column.in(line.referenceLabels);
                if (!label || label->isEmpty()) continue;
                separate();
                appendLowerCasedUtf8(out.pool, *label);
                continue;
            }
            if (compact) {
                const int position = compact->position(column.code, column.compactPosition);
                if (position >= 0) {
                    column.compactPosition = position;
                    const QUtf8StringView raw = compact->utf8(line.values.compactRow(), position);
                    if (raw.isEmpty()) continue;
                    const UIValue& prototype = compact->prototype(position);
                    if (prototype.kind() == UIValue::Kind::plain) {
                        separate();
                        appendLowerCasedStoredUtf8(out.pool, raw);
                    } else if (const QString& text = shownText(c, prototype, QString::fromUtf8(raw)); !text.isEmpty()) {
                        separate();
                        appendLowerCasedUtf8(out.pool, text);
                    }
                    continue;
                }
            }
            const UIValue* value = compact ? line.values.heldValue(column.code) : column.in(line.values);
            if (!value || value->rawValue().isEmpty()) continue;
            // A plain value shows its raw text.
            const QString& text =
                value->kind() == UIValue::Kind::plain ? value->rawValue() : shownText(c, *value, value->rawValue());
            if (text.isEmpty()) continue;
            separate();
            appendLowerCasedUtf8(out.pool, text);
        }
        out.spans.push_back({i, start, out.pool.size() - start});
    }
}

// Whether the line's text holds every word (each as UTF-8).
bool holdsEveryWord(std::string_view text, const std::vector<QByteArray>& words) {
    for (const QByteArray& word : words) {
        if (text.find(std::string_view(word.constData(), size_t(word.size()))) == std::string_view::npos) return false;
    }
    return true;
}

// Threads that read the search texts of a list of that many lines: one for a short list.
size_t searchThreads(size_t lines) {
    constexpr size_t linesPerThread = 4096;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(lines / linesPerThread, 1, std::min<size_t>(cores, 4));
}

}  // namespace

// The lower-cased shown texts of a list's lines, one after the other as UTF-8, and what the last
// search found: a search that only adds to the words of the one before (the next keystroke)
// scans the lines that one kept.
struct SearchTextIndex {
    // Running while the texts are built on a worker thread: the texts below are read only once
    // it has finished.
    QFuture<void> building;
    // The build on the worker thread failed: the texts are built again where they are needed,
    // and that build reports the failure.
    bool failed = false;
    QByteArray pool;
    // Line i's text is pool[starts[i], starts[i + 1]).
    std::vector<qsizetype> starts;
    QStringList lastWords;
    std::vector<int> lastFound;
    bool searched = false;

    std::string_view text(int line) const {
        return std::string_view(pool.constData() + starts[size_t(line)], size_t(starts[size_t(line) + 1] - starts[size_t(line)]));
    }

    std::vector<int> filter(const QString& search) {
        const QStringList words = ListSearch::words(search);
        const int count = int(starts.size()) - 1;
        std::vector<int> found;
        if (words.isEmpty()) {
            found.resize(size_t(count));
            std::iota(found.begin(), found.end(), 0);
            return found;
        }
        // A line holding every new word holds every earlier word that is part of a new one.
        bool narrows = searched && !lastWords.isEmpty();
        for (const QString& earlier : std::as_const(lastWords)) {
            narrows = narrows && std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.contains(earlier); });
        }
        std::vector<QByteArray> needles;
        for (const QString& word : words) needles.push_back(word.toUtf8());
        if (narrows) {
            found.reserve(lastFound.size());
            for (int line : lastFound)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        } else {
            found.reserve(size_t(count));
            for (int line = 0; line < count; ++line)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        }
        lastWords = words;
        lastFound = found;
        searched = true;
        return found;
    }
};

// ---- evaluation ------------------------------------------------------------------------------

Task<EvalVariables> FrontStore::prepareVariables(std::shared_ptr<const SheetDatas> datas, QString sheet, int row) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    co_return rowVariables(*datas, sheet, row, store.get(), labelTranslatorFor(metadatas, sheet));
}

EvalValue FrontStore::evalExpressionAst(Expression& expression, EvalVariables& variables, const Context& context) {
    if (context.rowKey) variables.sheetItemId = context.rowKey;
    if (context.sheetName) variables.sheetName = context.sheetName;
    try {
        return expression.eval(variables);
    } catch (const UnavailableSheetsException& e) {
        Logger::error(QStringLiteral("Condition : ") + e.toString());
        return EvalValue();
    }
}

EvalValue FrontStore::evalExpression(const QString& expression, EvalVariables& variables, const Context& context) {
    ParseResult parsed;
    try {
        parsed = filterParser().parse(expression);
    } catch (const UnavailableSheetsException& e) {
        Logger::error(QStringLiteral("Condition : ") + e.toString());
        return EvalValue();
    } catch (const FilterException&) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
        return EvalValue();
    }
    if (!parsed.ok()) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
        return EvalValue();
    }
    // A text that does not read leaves the caller's variables as they were.
    const std::optional<QString> sheetItemId = variables.sheetItemId;
    const std::optional<QString> sheetName = variables.sheetName;
    try {
        return evalExpressionAst(*parsed.root, variables, context);
    } catch (const MissingOperandException&) {
        // The grammar keeps an operator without its operand, or a call with the wrong number
        // of arguments, as a node that fails when reached: a syntax error all the same.
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
    } catch (const WrongNumberOfParameters&) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
    }
    variables.sheetItemId = sheetItemId;
    variables.sheetName = sheetName;
    return EvalValue();
}

namespace {

// Whether evaluating the text may read a "#" path, itself or through the virtual columns it may
// read (a code that occurs in it counts as read).
bool mayReachPaths(const QString& text, const VirtualColumnMap& virtuals) {
    if (text.contains(QLatin1Char('#'))) return true;
    QStringList reaching;
    for (const auto& [code, column] : virtuals)
        if (column.expression.contains(QLatin1Char('#'))) reaching << code;
    // The columns that read those, until no more are found.
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [code, column] : virtuals) {
            if (reaching.contains(code)) continue;
            const QString& expression = column.expression;
            if (std::any_of(reaching.begin(), reaching.end(), [&](const QString& r) { return expression.contains(r); })) {
                reaching << code;
                grown = true;
            }
        }
    }
    return std::any_of(reaching.begin(), reaching.end(), [&](const QString& r) { return text.contains(r); });
}

// What decides the rows a list's condition keeps, besides the rows themselves.
QString keptRowsRequest(const QString& sheet, const QString& condition, const Context& context,
                        const QStringList& forcedVirtuals, bool conditionFirst) {
    const QChar separator(0x1F);
    QString request = sheet + separator + condition + separator + context.sheetName.value_or(QString()) + separator +
                      (context.sheetName ? QStringLiteral("1") : QStringLiteral("0")) +
                      context.rowKey.value_or(QString()) + separator +
                      (context.rowKey ? QStringLiteral("1") : QStringLiteral("0")) + separator +
                      forcedVirtuals.join(separator) + separator + (conditionFirst ? QStringLiteral("1") : QStringLiteral("0"));
    return request;
}

// Whether the condition, or a virtual column it may read, may read the time of day: its rows
// are then never remembered. Any virtual column of any sheet counts, as "#" paths reach them.
bool readsTheClock(const QString& condition, const MetaDatas& metadatas) {
    auto reads = [](const QString& text) {
        return text.contains(QLatin1String("NOW"), Qt::CaseInsensitive) ||
               text.contains(QLatin1String("TODAY"), Qt::CaseInsensitive);
    };
    if (reads(condition)) return true;
    for (const auto& [code, descriptor] : metadatas.descriptors) {
        for (const auto& [virtualCode, column] : descriptor.virtualColumns)
            if (reads(column.expression)) return true;
    }
    return false;
}

// Every sheet of the schema as loaded now (none for one that is not loaded).
std::vector<SheetGeneration> loadedSheets(const MetaDatas& metadatas, StoreApi& store) {
    std::vector<SheetGeneration> sheets;
    sheets.reserve(metadatas.descriptors.size());
    for (const auto& [code, descriptor] : metadatas.descriptors) {
        SheetGeneration loaded;
        try {
            if (auto datas = store.getSheetDatas(code)) loaded = {datas.get(), datas->generation()};
        } catch (const std::exception&) {
        }
        sheets.push_back(loaded);
    }
    return sheets;
}

// The values of a virtual column computed ahead of the walk over a list's rows; a row without
// one is evaluated as usual.
struct FoldedAhead {
    QString code;
    std::vector<EvalValue> values;  // by row
    std::vector<char> known;        // by row
};

// The listed virtual columns that fold the rows of one backward hop without a condition
// ("SUM(#PURCHASE.AMOUNT)"), folded for every row at once from the reference index, on a few
// threads: they only read sheets that nothing changes during the synchronous walk, each with its
// own copy of the fold. A fold evaluated row by row leaves the rows it reached in the row's
// variables, where a later read of a "#" path finds them: the folds are computed ahead only when
// nothing else that the walk may evaluate reads a path (no condition, and every virtual column
// that the listed ones may read, themselves included, that names a path is such a fold).
// `variables` is bound to a row of the sheet.
std::vector<FoldedAhead> foldAhead(const SheetDatas& datas, const QStringList& forcedVirtuals, EvalVariables& variables) {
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
    // Each folded column's copies of the fold (one per part) and its hop.
    struct Column {
        QString code;
        std::vector<ExpressionPtr> copies;
        ConditionalAggregateExpression::BackwardHop hop;
    };
    std::vector<Column> columns;
    try {
        for (const auto& [code, column] : datas.virtualColumns) {
            if (!evaluated.contains(code) || !column.expression.contains(QLatin1Char('#'))) continue;
            const bool listed = forcedVirtuals.contains(code);
            Column each{code, {}, {}};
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
    for (const Column& column : columns) {
        FoldedAhead& ahead = folded.emplace_back();
        ahead.code = column.code;
        ahead.values.resize(size_t(rowCount));
        ahead.known.resize(size_t(rowCount), 0);
    }
    const QList<RowVirtualValues>& cached = datas.virtualValues;
    const size_t step = (size_t(rowCount) + parts - 1) / parts;
    auto foldPart = [&](size_t part) {
        const int from = int(std::min(size_t(rowCount), part * step));
        const int to = int(std::min(size_t(rowCount), size_t(from) + step));
        for (size_t c = 0; c < columns.size(); ++c) {
            auto& fold = static_cast<ConditionalAggregateExpression&>(*columns[c].copies[part]);
            FoldedAhead& ahead = folded[c];
            for (int row = from; row < to; ++row) {
                // A value the sheet keeps computed is used as it is.
                if (row < cached.size() && cached[row].contains(ahead.code)) continue;
                try {
                    ahead.values[size_t(row)] = fold.foldBackward(columns[c].hop, datas.datas[row].text(primaryKey, keyPosition));
                    ahead.known[size_t(row)] = 1;
                } catch (const std::exception&) {
                    // Evaluated with the row, which reports it.
                }
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts);
    for (size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back(foldPart, part);
        } catch (const std::system_error&) {
            foldPart(part);  // no thread to spare: folded here
        }
    }
    foldPart(0);
    for (std::thread& thread : threads) thread.join();
    return folded;
}

// A request's whole list, kept with its search texts for the searches typed over it, with what
// it was loaded from: the store, the request, the schema and every loaded sheet as they were.
struct KeptSearchList {
    std::weak_ptr<const AsyncStore> store;
    std::optional<QString> sheet;
    int index = -1;
    Context context;
    LoadListOptions options;
    std::shared_ptr<const MetaDatas> metadatas;
    std::vector<SheetGeneration> sheets;
    // The compact cells the lines read in place, which copies of the lines read too.
    std::shared_ptr<const CompactCells> compact;
    ListDatas list;

    bool isRequest(const AsyncStore* s, const std::optional<QString>& listed, int i, const Context& c,
                   const LoadListOptions& o) const {
        // Whether the search texts are prepared changes no line.
        return store.lock().get() == s && sheet == listed && index == i && context == c &&
               options.applyParentFilter == o.applyParentFilter && options.overrideForm == o.overrideForm &&
               options.sort == o.sort && options.sortColumnName == o.sortColumnName &&
               options.sortAscending == o.sortAscending;
    }
    // Whether the rows, labels and schema it was loaded from are still those of its store.
    bool isCurrent(const AsyncStore* s, const std::shared_ptr<const MetaDatas>& m,
                   const std::vector<SheetGeneration>& loaded) const {
        return store.lock().get() == s && metadatas == m && sheets == loaded;
    }
};

// The kept lists of every open store, used by the UI thread only. A list loaded before any row,
// label or schema changed would answer with what was there; such lists, and those of closed
// stores, are let go (with the cells they hold alive) at the next search or kept list.
QList<std::shared_ptr<KeptSearchList>>& keptSearchLists() {
    static QList<std::shared_ptr<KeptSearchList>> lists;
    return lists;
}

void dropOutdatedSearchLists(const AsyncStore& store, const std::shared_ptr<const MetaDatas>& metadatas,
                             const std::vector<SheetGeneration>& sheets) {
    keptSearchLists().removeIf([&](const std::shared_ptr<KeptSearchList>& kept) {
        const std::shared_ptr<const AsyncStore> owner = kept->store.lock();
        return !owner || (owner.get() == &store && !kept->isCurrent(&store, metadatas, sheets));
    });
}

void keepSearchList(std::shared_ptr<KeptSearchList> kept, const AsyncStore& store) {
    dropOutdatedSearchLists(store, kept->metadatas, kept->sheets);
    keptSearchLists().removeIf([&](const std::shared_ptr<KeptSearchList>& other) {
        return other->isRequest(&store, kept->sheet, kept->index, kept->context, kept->options);
    });
    // A screen searches one or two lists at a time.
    constexpr qsizetype kKeptLists = 3;
    if (keptSearchLists().size() >= kKeptLists) keptSearchLists().removeFirst();
    keptSearchLists().append(std::move(kept));
}

// The lines of the request's whole list that hold the search's words.
Task<ListDatas> searchList(FrontStore& front, std::shared_ptr<AsyncStore> store, std::optional<QString> sheet, int index,
                           QString search, Context context, LoadListOptions options) {
    auto metadatas = co_await store->getMetadatas();
    co_await store->waitForStoreCachesAvailable();
    // The whole list, kept from the last load of the same request over the same rows, else
    // loaded (and kept when long) with its search texts built beside.
    dropOutdatedSearchLists(*store, metadatas, loadedSheets(*metadatas, *store));
    std::shared_ptr<KeptSearchList> kept;
    for (const std::shared_ptr<KeptSearchList>& candidate : std::as_const(keptSearchLists()))
        if (candidate->isRequest(store.get(), sheet, index, context, options)) kept = candidate;
    ListDatas whole;
    std::shared_ptr<const CompactCells> compact;
    if (kept) {
        whole = kept->list;
        compact = kept->compact;
    } else {
        LoadListOptions prepared = options;
        prepared.prepareSearch = true;
        const QString noSearch;
        whole = co_await front.loadList(sheet, index, noSearch, context, prepared);
        try {
            if (auto datas = store->getSheetDatas(whole.form.sheetName)) compact = datas->compactCells();
        } catch (const std::exception&) {
        }
    }
    const std::vector<int> found = FrontStore::searchLines(whole, search);
    ListDatas result;
    result.primaryKeyColumn = whole.primaryKeyColumn;
    result.columns = whole.columns;
    result.virtualColumns = whole.virtualColumns;
    result.form = whole.form;
    result.doneColumn = whole.doneColumn;
    result.actions = whole.actions;
    result.conditionError = whole.conditionError;
    // The kept lines are copied without their cells: a copy of a line that reads compact cells
    // reads them too and carries the computed cells after them, where a plain copy would make a
    // map of every cell.
    QStringList virtualCodes;
    for (const auto& [code, column] : whole.virtualColumns) virtualCodes << code;
    result.lines.reserve(qsizetype(found.size()));
    for (const int i : found) {
        const FilteredLine& line = whole.lines.at(i);
        FilteredLine& copy = result.lines.emplace_back();
        if (compact && line.values.compactCells() == compact.get()) {
            copy.values = SheetRow(compact, line.values.compactRow());
            for (const QString& code : std::as_const(virtualCodes))
                if (const UIValue* value = line.values.heldValue(code)) copy.values.addCell(code, *value);
        } else {
            copy.values = line.values;
        }
        copy.referenceLabels = line.referenceLabels;
        copy.id = line.id;
    }
    co_return result;
}

}  // namespace

// ---- lists -----------------------------------------------------------------------------------

Task<ListDatas> FrontStore::loadList(std::optional<QString> sheet, int index, QString search, Context context,
                                     LoadListOptions options) {
    if (!ListSearch::words(search).isEmpty()) {
        auto store = requireStore();
        ListDatas found = co_await searchList(*this, store, sheet, index, search, context, options);
        co_return found;
    }
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("front load list ") + sheet.value_or(QString()) + QLatin1Char(' ') +
                  QString::number(index) + QLatin1Char(' ') + search);
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();

    // The view.
    const SheetDescriptor* givenSheet = nullptr;
    if (sheet) {
        auto it = metadatas->descriptors.find(*sheet);
        if (it != metadatas->descriptors.end()) givenSheet = &it->second;
    }
    FormDescriptor view;
    bool storedView = false;
    if (options.overrideForm) {
        view = *options.overrideForm;
    } else if (index == -1) {
        if (!givenSheet) throw StoreSheetException(sheet.value_or(QString()));
        view = allColumnsView(*sheet, *givenSheet, kAllColumns);
    } else {
        const QList<FormDescriptor> empty;
        const QList<FormDescriptor>& candidates =
            sheet ? (givenSheet ? givenSheet->formDescriptors : empty) : metadatas->forms;
        if (index < 0 || index >= candidates.size()) throw StoreViewException();
        view = candidates.at(index);
        storedView = true;
    }

    const QString listed = view.sheetName;
    auto descriptorIt = metadatas->descriptors.find(listed);
    if (descriptorIt == metadatas->descriptors.end()) throw StoreSheetException(listed);
    const SheetDescriptor& descriptor = descriptorIt->second;
    co_await store->waitForStoreCachesAvailable();
    std::shared_ptr<const SheetDatas> datas = store->getSheetDatas(listed);

    // The condition text.
    QString condition = view.condition;
    // The rows the parent filter can keep, when the reference index names them: a one-hop
    // filter "REF = CURRENT(...)" is true exactly for the rows whose reference cell equals the
    // parent key (texts compare regardless of letter case), and false or failing for the others,
    // so only those rows are evaluated.
    std::optional<QList<int>> parentRows;
    if (options.applyParentFilter && sheet && context.isComplete() && storedView) {
        const QString term = view.refCol.isEmpty()
                                 ? ViewCondition::never()
                                 : view.buildParentCondition(*context.sheetName, metadatas->descriptors);
        condition = ViewCondition::wrap(condition, term);
        const QStringList path = view.refColPath();
        if (path.size() == 1 && term != ViewCondition::never()) {
            parentRows = datas->rowsReferencingIgnoringCase(path.first(), *context.rowKey);
        }
    }
    // The virtual columns the view shows or its actions use are computed for every row that is
    // listed, each stored in the row's computed values, last one first: as if always-true
    // "X = X" terms were put around the condition, and a row whose column fails to compute is
    // left out. When the order cannot change a value, the condition goes first and the columns
    // are computed only for the rows that pass it.
    QStringList forcedVirtuals;
    for (const QString& code : view.columns) {
        if (datas->virtualColumns.contains(code) && !forcedVirtuals.contains(code)) forcedVirtuals << code;
    }
    for (const ActionDescriptor& action : descriptor.actions) {
        if (datas->virtualColumns.contains(action.column) && !forcedVirtuals.contains(action.column)) {
            forcedVirtuals << action.column;
        }
    }
    std::vector<std::unique_ptr<Variable>> forcedNodes;
    for (auto it = forcedVirtuals.crbegin(); it != forcedVirtuals.crend(); ++it) {
        forcedNodes.push_back(std::make_unique<Variable>(*it));
    }
    // Reading a "#" path leaves the rows it reached in the row's variables, where later reads of
    // paths find them: the condition goes first only when neither it nor a virtual column it may
    // read reaches a path, so that the order changes nothing.
    const bool conditionFirst = !forcedNodes.empty() && !mayReachPaths(condition, datas->virtualColumns);

    ListDatas result;
    result.primaryKeyColumn = descriptor.primaryKeyColumn;
    result.columns = datas->columns;
    result.virtualColumns = datas->virtualColumns;
    result.form = view;
    result.doneColumn = descriptor.doneColumn;
    result.actions = descriptor.actions;

    // A condition that cannot be read lists nothing: showing every row would drop the parent
    // filter and the view's own restriction.
    ExpressionPtr parsedCondition;
    if (!condition.isEmpty()) {
        try {
            ParseResult parsed = filterParser().parse(condition);
            if (!parsed.ok()) throw FilterSyntaxException(parsed.failure.value_or(ParseFailure{}));
            parsedCondition = std::move(parsed.root);
        } catch (const UnavailableSheetsException& e) {
            Logger::error(QStringLiteral("Condition : ") + e.toString());
            result.conditionError = e.toString();
        } catch (const FilterException& e) {
            Logger::error(QStringLiteral("Condition : incorrect syntax."));
            result.conditionError = e.text();
        }
        if (result.conditionError) {
            Logger::debug(QStringLiteral("front load list nb items:0 duration:") + QString::number(nowMs() - started) +
                          QStringLiteral("ms"));
            co_return result;
        }
    }

    auto translator = labelTranslatorFor(metadatas, listed);
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });

    // Column kinds read once for the whole walk.
    QList<QPair<QString, QString>> persistentReferences;  // code, referenced sheet
    for (const auto& [code, column] : datas->columns) {
        if (column.type == ColumnType::Reference) persistentReferences.append({code, column.reference});
    }

    const int rowCount = int(datas->datas.size());
    // The rows an earlier list kept for the same condition over the same rows: only those are
    // evaluated again, and only for their virtual values, which the sheet keeps computed.
    const QString request = keptRowsRequest(listed, condition, context, forcedVirtuals, conditionFirst);
    const bool rememberRows = parsedCondition && !readsTheClock(condition, *metadatas);
    std::vector<SheetGeneration> generations;
    if (rememberRows) generations = loadedSheets(*metadatas, *store);
    const std::shared_ptr<const void> metadatasKey = metadatas;
    const QList<int>* remembered = nullptr;
    if (rememberRows) {
        for (const KeptListRows& kept : std::as_const(datas->keptListRows)) {
            if (kept.request == request && kept.metadatas == metadatasKey && kept.sheets == generations) remembered = &kept.rows;
        }
    }
    if (remembered) parentRows = *remembered;
    const std::shared_ptr<const CompactCells> compact = datas->compactCells();
    size_t labelCount = size_t(persistentReferences.size());
    for (const auto& [code, column] : datas->virtualColumns) labelCount += column.type == ColumnType::Reference ? 1 : 0;
    // When every row is listed, each referenced row is labelled once for all the rows that point
    // to it, read from the sheet's reference index; a row the index does not name is labelled on
    // its own.
    std::vector<std::vector<QString>> indexedLabels(size_t(persistentReferences.size()));
    std::vector<std::vector<bool>> labelIndexed(size_t(persistentReferences.size()));
    if (!parsedCondition && !parentRows) {
        for (qsizetype r = 0; r < persistentReferences.size(); ++r) {
            const auto& [code, target] = persistentReferences[r];
            if (!datas->hasReferenceIndex(code)) continue;
            std::vector<QString>& byRow = indexedLabels[size_t(r)];
            std::vector<bool>& known = labelIndexed[size_t(r)];
            byRow.resize(size_t(rowCount));
            known.resize(size_t(rowCount), false);
            datas->forEachReferencedKey(code, [&](const QString& key, std::span<const int> positions) {
                const QString label = labels.label(target, key);
                for (int position : positions) {
                    if (position < 0 || position >= rowCount) continue;
                    byRow[size_t(position)] = label;
                    known[size_t(position)] = true;
                }
            });
        }
    }
    // What this walk keeps, remembered when no row's evaluation was reported.
    QList<int> keptRows;
    bool reported = false;
    ListRowVariables rowVariablesOfList(*datas, listed, store.get(), translator);
    // The virtual columns by position, so a row's computed values are read in one pass.
    QStringList virtualCodes;
    for (const auto& [code, column] : datas->virtualColumns) virtualCodes << code;
    std::vector<EvalValue> computed(size_t(virtualCodes.size()));
    std::vector<bool> hasComputed(computed.size(), false);
    std::vector<FoldedAhead> foldedAhead;
    if (!parsedCondition && !parentRows && !forcedNodes.empty() && rowCount > 0) {
        foldedAhead = foldAhead(*datas, forcedVirtuals, rowVariablesOfList.forRow(0));
    }
    // Lines are built in place: moving one would copy its maps' storage.
    const int evaluatedCount = parentRows ? int(parentRows->size()) : rowCount;
    result.lines.reserve(evaluatedCount);
    // Growing the cache one row at a time would move every row's map at each reallocation.
    if (datas->virtualValues.size() < rowCount) datas->virtualValues.reserve(rowCount);
    for (int n = 0; n < evaluatedCount; ++n) {
        const int i = parentRows ? parentRows->at(n) : n;
        std::fill(computed.begin(), computed.end(), EvalValue());
        std::fill(hasComputed.begin(), hasComputed.end(), false);
        if (parsedCondition || !forcedNodes.empty()) {
            EvalVariables& variables = rowVariablesOfList.forRow(i);
            for (const FoldedAhead& ahead : foldedAhead) {
                if (!ahead.known[size_t(i)] || ahead.values[size_t(i)].isNone() || variables.virtualColumns->find(ahead.code)) continue;
                variables.virtualColumns->insert(ahead.code, ahead.values[size_t(i)]);
            }
            if (context.rowKey) variables.sheetItemId = context.rowKey;
            if (context.sheetName) variables.sheetName = context.sheetName;
            bool passes = true;
            try {
                if (!conditionFirst) {
                    for (const auto& node : forcedNodes) node->eval(variables);
                }
                if (parsedCondition && !remembered) {
                    const EvalValue value = parsedCondition->eval(variables);
                    passes = value.isBool() && value.asBool();
                }
                if (passes && conditionFirst) {
                    for (const auto& node : forcedNodes) node->eval(variables);
                }
            } catch (const UnavailableSheetsException& e) {
                Logger::error(QStringLiteral("Condition : ") + e.toString());
                passes = false;
                reported = true;
            } catch (const std::exception&) {
                passes = false;
            }
            for (const auto& [code, value] : *variables.virtualColumns) {
                const qsizetype position = virtualCodes.indexOf(code);
                if (position < 0) continue;
                computed[size_t(position)] = value;
                hasComputed[size_t(position)] = true;
            }
            if (!passes) continue;
            if (rememberRows && !remembered) keptRows.append(i);
        }
        const SheetRow& cells = datas->datas.at(i);

        FilteredLine& line = result.lines.emplace_back();
        if (labelCount > 0) line.referenceLabels.reserve(labelCount);
        for (qsizetype r = 0; r < persistentReferences.size(); ++r) {
            const auto& [code, target] = persistentReferences[r];
            const std::vector<bool>& known = labelIndexed[size_t(r)];
            if (!known.empty() && known[size_t(i)]) {
                line.referenceLabels.insert_or_assign(code, std::move(indexedLabels[size_t(r)][size_t(i)]));  // each row is listed once
            } else {
                line.referenceLabels.insert_or_assign(code, labels.label(target, cells.text(code).value_or(QString())));
            }
        }
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            const VirtualColumnDescriptor& column = datas->virtualColumns.at(virtualCodes[v]);
            if (column.type == ColumnType::Reference && hasComputed[size_t(v)] && computed[size_t(v)].isText()) {
                line.referenceLabels.insert_or_assign(virtualCodes[v],
                                                      labels.label(column.reference, computed[size_t(v)].asText()));
            }
        }

        // The row's entry of the sheet's virtual-value cache, filled in place.
        while (datas->virtualValues.size() <= i) datas->virtualValues.append(RowVirtualValues());
        RowVirtualValues& kept = datas->virtualValues[i];
        kept.clear();
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            if (hasComputed[size_t(v)]) kept.insert({virtualCodes[v], computed[size_t(v)]});
        }

        // A row the sheet reads in place is read in place by the line too; others are copied.
        if (compact && cells.compactCells() == compact.get()) {
            line.values = SheetRow(compact, cells.compactRow());
        } else {
            line.values = cells;
        }
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            const EvalValue& value = computed[size_t(v)];
            const bool usable = hasComputed[size_t(v)] && !value.isNone() && !value.isList();
            line.values.addCell(virtualCodes[v],
                                UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()), store.get(),
                                                        datas->virtualColumns.at(virtualCodes[v]).typeDescriptor));
        }

        line.id = cells.text(descriptor.primaryKeyColumn).value_or(QString());
    }

    if (rememberRows && !remembered && !reported) {
        // A few requests per sheet: a screen shows few lists at once.
        constexpr qsizetype kKeptRequests = 8;
        if (datas->keptListRows.size() >= kKeptRequests) datas->keptListRows.removeFirst();
        datas->keptListRows.append(KeptListRows{request, metadatasKey, std::move(generations), std::move(keptRows)});
    }

    if (options.sort) sortLines(result, options, *datas);
    // A short list's texts are built by its first search in a blink.
    constexpr qsizetype kSearchPreparedLines = 2000;
    if (options.prepareSearch && result.lines.size() >= kSearchPreparedLines) {
        prepareSearch(result);
        // Kept for the searches of the same request: the lines are shared with the caller's list
        // (as long as neither changes them) and so are the texts being built.
        if (!readsTheClock(condition, *metadatas)) {
            auto kept = std::make_shared<KeptSearchList>();
            kept->store = store;
            kept->sheet = sheet;
            kept->index = index;
            kept->context = context;
            kept->options = options;
            kept->metadatas = metadatas;
            kept->sheets = loadedSheets(*metadatas, *store);
            kept->compact = compact;
            kept->list = result;
            keepSearchList(std::move(kept), *store);
        }
    }

    Logger::debug(QStringLiteral("front load list nb items:") + QString::number(result.lines.size()) +
                  QStringLiteral(" duration:") + QString::number(nowMs() - started) + QStringLiteral("ms"));
    co_return result;
}

void FrontStore::sortLines(ListDatas& list, const LoadListOptions& options, const SheetDatas& datas) {
    QString column;
    bool ascending = options.sortAscending;
    if (options.sortColumnName) {
        column = *options.sortColumnName;
    } else if (!list.form.sortColumn.isEmpty()) {
        column = list.form.sortColumn;
        ascending = list.form.sortAscending;
    } else if (!list.form.columns.isEmpty()) {
        column = list.form.columns.first();
    }
    if (column.isEmpty()) return;

    auto meta = MetaColDescriptor::getDescriptor(datas.columns, datas.virtualColumns, column);
    const ListSorter::Kind kind = ListSorter::kindOfType(meta ? meta->type : QString());

    // Numbers read with the column's own format, so grouped or suffixed values keep their value.
    ListSorter::NumberReader readNumber;
    if (kind == ListSorter::Kind::number) {
        std::shared_ptr<const NumberFormatDescriptor> format;
        if (auto p = datas.columns.find(column); p != datas.columns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(p->second.typeDescriptor);
        } else if (auto v = datas.virtualColumns.find(column); v != datas.virtualColumns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(v->second.typeDescriptor);
        }
        readNumber = [format](const QString& text) -> std::optional<double> {
            if (auto plain = readGroupedDecimal(text)) return plain;
            if (!format) return std::nullopt;
            try {
                return parseFromSheet(*format, text);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    std::vector<std::optional<QString>> keys;
    keys.reserve(size_t(list.lines.size()));
    LineColumn sorted{column, kind == ListSorter::Kind::reference};
    std::ptrdiff_t hint = -1;  // the column's place in the compact cells the lines read
    for (const FilteredLine& line : list.lines) {
        if (sorted.reference) {
            const QString* label = sorted.in(line.referenceLabels);
            keys.push_back(label ? std::optional<QString>(*label) : std::nullopt);
        } else {
            if (hint < 0 && line.values.compactCells()) hint = line.values.compactCells()->position(column);
            keys.push_back(line.values.text(column, hint));
        }
    }
    const std::vector<int> order = ListSorter(kind, ascending, readNumber).order(keys);
    // Applies the order by swapping lines along each cycle of the permutation: a swap exchanges
    // the maps' storage, where a move would allocate.
    std::vector<bool> placed(order.size(), false);
    for (size_t start = 0; start < order.size(); ++start) {
        if (placed[start]) continue;
        size_t position = start;
        while (true) {
            placed[position] = true;
            const size_t source = size_t(order[position]);
            if (source == start) break;
            swap(list.lines[qsizetype(position)], list.lines[qsizetype(source)]);
            position = source;
        }
    }
}

namespace {

// The columns whose texts a search reads: each shown by its text, or by its reference label.
std::vector<LineColumn> searchedColumns(const ListDatas& list) {
    std::vector<LineColumn> columns;
    for (const QString& code : list.form.columns) {
        auto p = list.columns.find(code);
        if (p != list.columns.end()) {
            columns.push_back({code, p->second.type == ColumnType::Reference});
            continue;
        }
        auto v = list.virtualColumns.find(code);
        if (v != list.virtualColumns.end()) columns.push_back({code, v->second.type == ColumnType::Reference});
    }
    return columns;
}

// Fills the index with the search texts of the lines.
void buildSearchTexts(const QList<FilteredLine>& lines, const std::vector<LineColumn>& columns, SearchTextIndex& index) {
    // Sorting leaves the lines' cells where they were built: the lines are read in the order
    // of their cells in memory, which reads far faster than a random walk.
    // Lines that read compact cells are read in row order, the order of their texts.
    const qsizetype count = lines.size();
    std::vector<std::pair<std::uintptr_t, qsizetype>> order;
    order.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const SheetRow& values = lines[i].values;
        std::uintptr_t place = 0;
        if (values.compactCells()) {
            place = std::uintptr_t(values.compactRow());
        } else if (!values.empty()) {
            place = reinterpret_cast<std::uintptr_t>(&*values.begin());
        }
        order.emplace_back(place, i);
    }
    std::sort(order.begin(), order.end());
    // A long list is read by a few threads, each over its own run of lines: reading waits on
    // memory far more than it computes. The formats are per thread.
    const size_t parts = searchThreads(size_t(count));
    std::vector<SearchTexts> texts(parts);
    std::vector<std::exception_ptr> errors(parts);
    const size_t step = (order.size() + parts - 1) / parts;
    auto readPart = [&](size_t part) {
        try {
            const size_t from = std::min(order.size(), part * step);
            const size_t to = std::min(order.size(), from + step);
            readSearchTexts(lines, columns, order.data() + from, order.data() + to, texts[part]);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts);
    for (size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back(readPart, part);
        } catch (const std::system_error&) {
            readPart(part);  // no thread to spare: read it here
        }
    }
    readPart(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    struct Span {
        const QByteArray* pool = nullptr;
        qsizetype start = 0;
        qsizetype length = 0;
    };
    std::vector<Span> spans(static_cast<size_t>(count));
    qsizetype total = 0;
    for (const SearchTexts& part : texts) {
        total += part.pool.size();
        for (const auto& span : part.spans) spans[size_t(span.line)] = {&part.pool, span.start, span.length};
    }
    // Every keystroke scans the texts in line order: they are laid out in that order, in one
    // buffer.
    index.pool.reserve(total);
    index.starts.reserve(size_t(count) + 1);
    for (const Span& span : spans) {
        index.starts.push_back(index.pool.size());
        if (span.length > 0) index.pool.append(span.pool->constData() + span.start, span.length);
    }
    index.starts.push_back(index.pool.size());
}

}  // namespace

void FrontStore::prepareSearch(const ListDatas& list) {
    if (list.searchIndex) return;
    auto index = std::make_shared<SearchTextIndex>();
    // The worker reads its own handle on the lines (a holder that changes them meanwhile changes
    // its own copy) and holds the index it fills, which may outlive the list.
    index->building = QtConcurrent::run([lines = list.lines, columns = searchedColumns(list), index] {
        try {
            buildSearchTexts(lines, columns, *index);
        } catch (...) {
            index->pool.clear();
            index->starts.clear();
            index->failed = true;
        }
    });
    list.searchIndex = std::move(index);
}

bool FrontStore::searchPrepared(const ListDatas& list) {
    return list.searchIndex && (!list.searchIndex->building.isValid() || list.searchIndex->building.isFinished());
}

std::vector<int> FrontStore::searchLines(const ListDatas& list, const QString& search) {
    if (list.searchIndex && list.searchIndex->building.isValid()) {
        list.searchIndex->building.waitForFinished();
        list.searchIndex->building = QFuture<void>();
        if (list.searchIndex->failed) list.searchIndex.reset();
    }
    if (!list.searchIndex) {
        auto index = std::make_shared<SearchTextIndex>();
        buildSearchTexts(list.lines, searchedColumns(list), *index);
        list.searchIndex = std::move(index);
    }
    return list.searchIndex->filter(search);
}

Task<OrderedMap<QString, ListDatas>> FrontStore::loadListForEdition() {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    OrderedMap<QString, ListDatas> lists;
    const QString noSearch;
    const Context noContext = Context::empty();
    const LoadListOptions defaults;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        const std::optional<QString> listedSheet = code;
        ListDatas list = co_await loadList(listedSheet, -1, noSearch, noContext, defaults);
        lists.insert_or_assign(code, std::move(list));
    }
    co_return lists;
}

Task<ListDatas> FrontStore::loadListForSingleRow(QString sheet, QString key) {
    auto store = requireStore();
    auto descriptor = co_await store->loadDescriptor(sheet);
    if (!descriptor) throw StoreSheetException(sheet);
    FormDescriptor view = allColumnsView(sheet, *descriptor, kSingleRow);
    view.condition = descriptor->primaryKeyColumn + QStringLiteral(" = ") + ViewCondition::quoted(key);
    LoadListOptions options;
    options.overrideForm = view;
    const std::optional<QString> listed = sheet;
    const QString noSearch;
    const Context noContext = Context::empty();
    co_return co_await loadList(listed, -1, noSearch, noContext, options);
}

}  // namespace gridlark
