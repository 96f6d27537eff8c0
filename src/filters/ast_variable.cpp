// Nodes that read the store: variables (stored cells, virtual columns, constants, "#" paths),
// HASVALUE and the aggregates.
#include "filters/ast.h"

#include "model/error_variable.h"
#include "filters/eval_variables.h"
#include "errors/filter_exceptions.h"
#include "filters/filter_parser.h"
#include "filters/requests.h"
#include "filters/sheet_access.h"
#include "filters/store_api.h"
#include "platform/locale_format.h"
#include "model/ui_value.h"

#include <QHash>

#include <algorithm>
#include <bit>
#include <charconv>

namespace gridlark {

namespace sa = sheet_access;

namespace {

// Tests ASCII only, because twoDigits subtracts '0' from the code unit and QChar::isDigit would
// also let through digits of other scripts.
bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Plain decimal texts ("12", "-3.5", ".25") read the same with every pattern of the stored
// form; they skip the general number reader. Read from UTF-16 or from stored UTF-8 alike.
template <typename Text, typename CharAt>
std::optional<double> readPlainDecimalOf(const Text& text, CharAt at) {
    // Scans an optional minus, digits, then an optional point with at least one digit after it.
    // "-3.5" gives whole 35 and fraction 1, so 35 / 10 negated; ".25" gives 25 / 100. "12.", "-",
    // "+5" and "1,234" give nullopt, which sends the caller to a fuller reader.
    const qsizetype n = text.size();
    auto digit = [&](qsizetype k) { return at(k) >= u'0' && at(k) <= u'9'; };
    qsizetype i = 0;
    const bool negative = i < n && at(i) == u'-';
    if (negative) ++i;
    // Leading zeros count as digits too, so the limit of 15 below is on the length of the text,
    // not on the size of the number. With more digits whole may wrap, which is defined for an
    // unsigned type, and its value is then not used.
    qsizetype digits = 0, fraction = 0;
    // Every digit, the point left out, as one whole number (read only when it has at most 15).
    quint64 whole = 0;
    while (i < n && digit(i)) whole = whole * 10 + (at(i) - u'0'), ++i, ++digits;
    if (i < n && at(i) == u'.') {
        ++i;
        while (i < n && digit(i)) whole = whole * 10 + (at(i) - u'0'), ++i, ++fraction;
        if (fraction == 0) return std::nullopt;
    }
    // Stopping before the end means a character that is no part of a plain decimal. The limit of
    // 64 also keeps the copy into buffer below within bounds.
    if (i != n || digits + fraction == 0 || n > 64) return std::nullopt;
    // A whole number below 2^53 and a power of ten up to 10^22 are both exact doubles, so their
    // quotient, rounded once, is the decimal's nearest double: what from_chars reads.
    if (digits + fraction <= 15) {
        static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double quotient = double(whole) / kPowersOfTen[fraction];
        return negative ? -quotient : quotient;
    }
    char buffer[64];
    // The scan has reached the end, so every character is a digit, the minus or the point, and
    // narrowing to char loses nothing.
    for (qsizetype k = 0; k < n; ++k) buffer[k] = char(at(k));
    double d = 0;
    auto [end, error] = std::from_chars(buffer, buffer + n, d);
    if (error != std::errc() || end != buffer + n) return std::nullopt;
    return d;
}

std::optional<double> readPlainDecimal(const QString& text) {
    return readPlainDecimalOf(text, [&](qsizetype k) { return text[k].unicode(); });
}

std::optional<double> readPlainDecimal(QUtf8StringView text) {
    const char* data = text.data();
    // Going through unsigned char keeps bytes of 0x80 and above in the range 0x80 to 0xFF, so no
    // part of a multi-byte character can match a digit, the minus or the point.
    return readPlainDecimalOf(text, [data](qsizetype k) { return char16_t(static_cast<unsigned char>(data[k])); });
}

// Anything beyond digit places, grouping and the point may change how a text reads, so "#,##0.00"
// passes while "0 %" does not. An empty pattern passes as well.
bool plainPattern(const QString& pattern) {
    for (QChar c : pattern)
        if (c != QLatin1Char('#') && c != QLatin1Char('0') && c != QLatin1Char(',') && c != QLatin1Char('.'))
            return false;
    return true;
}

// Reads a stored number the way the sheet reads it (parseFromSheet), without raising: with the
// column's pattern (the default one when it has none or it does not compile), then as a bare
// number, which a column whose pattern has a prefix or suffix may also hold.
std::optional<double> readStoredNumber(const NumberFormatDescriptor& d, const QString& text) {
    // A miss here is not final: "1,234" under "#,##0" is no plain decimal, and the locale's format
    // below still gets to read it.
    if (plainPattern(d.numberFormat))
        if (auto v = readPlainDecimal(text)) return v;
    const NumberPattern& format = getNumberFormatFromSheetLocale(d);
    if (auto v = format.tryParse(text)) return v;
    static const NumberFormatDescriptor noPattern;
    const NumberPattern& bare = getNumberFormatFromSheetLocale(noPattern);
    // The same object means the column's format already is the bare one, so a second try would
    // fail in the same way.
    if (&bare == &format) return std::nullopt;
    return bare.tryParse(text);
}

// Needs at + 1 inside the text and ASCII digits at both places; readStoredDate makes sure of this
// with its length test and digitsAt before it calls here.
int twoDigits(const QString& t, int at) { return (t[at].unicode() - '0') * 10 + (t[at + 1].unicode() - '0'); }

// Does no bounds check: each position must lie inside the text.
bool digitsAt(const QString& t, std::initializer_list<int> positions) {
    for (int p : positions)
        if (!isAsciiDigit(t[p])) return false;
    return true;
}

// Reads a stored date leniently: "yyyy-MM-dd" or, with time, "yyyy-MM-dd HH:mm"; text after
// the pattern is ignored and fields past their range carry.
std::optional<DateTime> readStoredDate(const QString& text, bool withTime) {
    // Well-formed texts in range are read directly.
    const qsizetype n = text.size();
    // These are the lengths of "yyyy-MM-dd HH:mm" and "yyyy-MM-dd". The length test in the
    // condition below has to come first, since the tests after it index the text up to that
    // length.
    const qsizetype end = withTime ? 16 : 10;
    if (n >= end && (n == end || !isAsciiDigit(text[end])) && digitsAt(text, {0, 1, 2, 3, 5, 6, 8, 9}) &&
        text[4] == QLatin1Char('-') && text[7] == QLatin1Char('-') &&
        (!withTime ||
         (text[10] == QLatin1Char(' ') && text[13] == QLatin1Char(':') && digitsAt(text, {11, 12, 14, 15})))) {
        // "2024" is read as 20 * 100 + 24.
        const int year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
        const QDate date(year, twoDigits(text, 5), twoDigits(text, 8));
        const QTime time = withTime ? QTime(twoDigits(text, 11), twoDigits(text, 14)) : QTime(0, 0);
        // A well-formed text that names no real day, such as "2024-02-30", fails isValid and goes
        // on to the lenient pattern instead of being refused here.
        if (date.isValid() && time.isValid()) return DateTime::fromLocal(date, time);
    }
    const DatePattern& pattern =
        DatePattern::get(withTime ? QStringLiteral("yyyy-MM-dd HH:mm") : QStringLiteral("yyyy-MM-dd"));
    if (auto dt = pattern.tryParse(text)) return DateTime::fromLocal(dt->date(), dt->time());
    return std::nullopt;
}

}  // namespace

// The hash is taken once because eval looks the name up on each call. It reads name_, so name_
// must stay declared before nameHash_ in the class: members are initialised in declaration order.
Variable::Variable(QString name) : name_(std::move(name)), nameHash_(QStringHasher()(name_)) {
    // For a name without "#", path_ stays empty, and eval tells the two kinds of variable apart by
    // that.
    if (!name_.startsWith(QLatin1Char('#'))) return;
    const QStringList parts = name_.split(QLatin1Char('.'));
    path_ = parts.first();
    // "#orders.total" gives the path "#orders" and the column "total". "#orders" alone leaves
    // column_ unset, and evalPath then returns the cell itself.
    if (parts.size() >= 2) {
        column_ = parts[1];
        columnHash_ = QStringHasher()(*column_);
    }
    // The key is made from the path without its column, so "#orders.total" and "#orders.date" look
    // up the same bound cell.
    pathKey_ = pathKeyOf(path_);
}

// Adds the path without its column and at most once: "#orders.total" and "#orders.date" together
// add one "#orders".
void Variable::collectTableReferences(QStringList& references) const {
    if (!name_.startsWith(QLatin1Char('#'))) return;
    if (!references.contains(path_)) references << path_;
}

EvalValue Variable::parse(const PersistentColumnDescriptor* d, const std::optional<QString>& raw) {
    return parse(d, raw ? &*raw : nullptr);
}

// A null raw gives a none value for every column type. A text that a number or date column cannot
// read also gives none, not an error and not the text. Without a descriptor, or for the other
// types, the text is returned as it is.
EvalValue Variable::parse(const PersistentColumnDescriptor* d, const QString* raw) {
    if (d && d->type == ColumnType::Number) {
        const auto* format = d->typeDescriptorAs<NumberFormatDescriptor>();
        if (!raw || !format) return {};
        auto v = readStoredNumber(*format, *raw);
        return v ? EvalValue::real(*v) : EvalValue();
    }
    if (d && d->type == ColumnType::Date) {
        if (!raw) return {};
        const auto* date = d->typeDescriptorAs<DateSpecificDescriptor>();
        std::optional<DateTime> v;
        // The longer form is tried first. A column with time may still hold "2024-01-15", which
        // fails here and is then read as a date alone.
        if (date && date->includeTime) v = readStoredDate(*raw, true);
        if (!v) v = readStoredDate(*raw, false);
        return v ? EvalValue::dateTime(*v) : EvalValue();
    }
    return raw ? EvalValue::text(*raw) : EvalValue();
}

namespace {

// What Variable::parse gives for a stored cell read in place: a plain decimal of a number column
// whose pattern reads it as it is becomes a number without the text being made first.
EvalValue parseHeldCell(const EvalVariables::HeldCell& held) {
    // The number shortcut applies the same two tests as readStoredNumber, plainPattern and
    // readPlainDecimal, so both ways give the same value. Whatever it cannot take is made into a
    // QString and handed to Variable::parse.
    const PersistentColumnDescriptor& column = *held.column;
    if (column.type == ColumnType::Number) {
        const auto* format = column.typeDescriptorAs<NumberFormatDescriptor>();
        if (format && plainPattern(format->numberFormat))
            if (const std::optional<double> number = readPlainDecimal(held.utf8)) return EvalValue::real(*number);
    }
    const QString text = QString::fromUtf8(held.utf8);
    return Variable::parse(&column, &text);
}

}  // namespace

// The order decides which meaning of a name wins: a cell of the bound row, an entry in the
// variables, a "#" path, a virtual column of the current sheet, and last a constant. A stored
// column thus hides a virtual column or constant of the same name, and a name found nowhere
// throws.
EvalValue Variable::eval(EvalVariables& variables) {
    // A stored cell of the bound row, read where the sheet holds it.
    if (variables.row && path_.isEmpty()) {
        if (const std::optional<EvalVariables::HeldCell> held = variables.heldCell(name_, nameHash_))
            return parseHeldCell(*held);
    }
    if (EvalVariables::Lookup entry = variables.find(name_, nameHash_); entry.found) {
        // Without an entry value the lookup stands for a stored cell, whose raw text is parsed by
        // its column. An entry that holds text is treated as raw text too, so it gets the column's
        // type; values of other types are returned unchanged.
        if (!entry.entry) return parse(entry.column, entry.raw);
        if (entry.entry->isNone()) return parse(entry.column, static_cast<const QString*>(nullptr));
        if (entry.entry->isText()) return parse(entry.column, &entry.entry->asText());
        return *entry.entry;
    }
    if (!path_.isEmpty()) return evalPath(variables);
    if (variables.currentSheet && variables.store) {
        // The local sheet pointer has to stay in scope until the virtual column is evaluated,
        // since virtuals and the descriptor passed on are references into that sheet.
        auto sheet = variables.sheetDatas(*variables.currentSheet);
        const auto& virtuals = sa::virtualColumns(*sheet);
        if (auto v = virtuals.find(name_, nameHash_); v != virtuals.end())
            return evalVirtualColumn(variables, v->second);
    }
    if (auto c = constants().find(name_); c != constants().end()) return EvalValue::boolean(c->second);
    throw UnknownVariableError(name_);
}

EvalValue Variable::evalVirtualColumn(EvalVariables& variables, const VirtualColumnDescriptor& column) {
    auto& cache = *variables.virtualColumns;
    // A cached none counts as not known, so a column whose expression gives none is evaluated
    // again on each read.
    if (const EvalValue* known = cache.find(name_, nameHash_); known && !known->isNone()) return *known;
    if (!variables.virtualInProgress) variables.virtualInProgress = std::make_shared<QList<QString>>();
    auto& inProgress = *variables.virtualInProgress;
    // Thrown before this call adds its name and outside its try block, so the list still holds
    // just the names pushed by the calls further out, and each of them removes its own.
    if (std::find(inProgress.begin(), inProgress.end(), name_) != inProgress.end())
        throw VirtualColumnCycleError(name_);

    EvalValue value;
    if (column.expression.isEmpty()) {
        // An empty expression gives an empty text rather than none, so the cache can serve it next
        // time.
        value = EvalValue::text(QString());
    } else {
        inProgress.push_back(name_);
        try {
            // The tree belongs to the text it was parsed from and is parsed again when that text
            // differs. A failed parse is remembered the same way, so a bad expression is not
            // parsed on every row.
            if ((!virtualTree_ && !virtualTreeError_) || virtualTreeText_ != column.expression) {
                virtualTree_.reset();
                virtualTreeError_ = nullptr;
                virtualTreeText_ = column.expression;
                try {
                    virtualTree_ = filterParser().parseOrThrow(column.expression);
                } catch (...) {
                    virtualTreeError_ = std::current_exception();
                }
            }
            // Rethrown inside the outer try, so that a syntax error ends up as an error value like
            // a failure during evaluation.
            if (virtualTreeError_) std::rethrow_exception(virtualTreeError_);
            // Held while it runs, in case the schema changes the text under a nested read.
            std::shared_ptr<Expression> tree = virtualTree_;
            value = tree->eval(variables);
            // Each way out of the try block removes the name exactly once. Nested calls have
            // removed theirs by then, so the last element is this column's.
            inProgress.pop_back();
        } catch (const VirtualColumnCycleError& cycle) {
            // Suppose a reads b and b reads a. The second read of a throws for a; b stores its
            // error and passes the exception on because a is not its name; a then stores its own
            // error and returns it. This handler must stand before the catch-all, which would stop
            // the exception at b.
            inProgress.pop_back();
            cache.insert(name_, EvalValue::error(std::make_shared<ErrorVariable>(
                                    column.expression, std::current_exception(), variables.labelTranslator)));
            // Every column on the cycle is an error: pass it on until the column it started from.
            if (cycle.column != name_) throw;
            return cache.value(name_);
        } catch (...) {
            inProgress.pop_back();
            // Other failures become a value that carries the expression and the exception, so the
            // reader of the column gets an error value and no exception.
            value = EvalValue::error(std::make_shared<ErrorVariable>(column.expression, std::current_exception(),
                                                                     variables.labelTranslator));
        }
    }
    cache.insert(name_, value);
    return value;
}

EvalValue Variable::evalPath(EvalVariables& variables) {
    if (path_.endsWith(QLatin1Char('#'))) throw UnknownVariableError(name_);
    RequestResultCell cell;
    // A cell already bound to this path wins over running a request. That is how an aggregate's
    // condition sees the row being tested: eval below inserts the cells of each combination under
    // these keys.
    if (auto it = variables.entries.constFind(pathKey_); it != variables.entries.constEnd() && it->isCell()) {
        cell = it->asCell();
    } else {
        if (!probe_) {
            // Comparing the path with itself, as in "#orders = #orders", makes a request that does
            // nothing but reach the path. The tree and its plan stay with the node for later rows.
            probe_ = filterParser().parseOrThrow(path_ + QStringLiteral(" = ") + path_);
            probePlan_ = std::make_shared<RequestPlanCache>();
        }
        auto results = RequestsMgr().executeRequest(*probe_, variables, probePlan_.get());
        // No result means a none value, not an error. When there are several combinations, the
        // first one supplies the cell.
        if (results.empty()) return {};
        const RequestResultCell* found = findCell(results.front(), pathKey_);
        if (!found) return {};
        cell = *found;
    }
    if (!column_) return EvalValue::cell(cell);
    // The message names the sheet that was reached, not the path as written, because the column is
    // looked up in that sheet.
    if (!variables.store) throw UnknownVariableError(cell.sheet + QLatin1Char('.') + *column_);
    auto sheet = variables.sheetDatas(cell.sheet);
    const auto& columns = sa::columns(*sheet);
    auto c = columns.find(*column_, columnHash_);
    if (c == columns.end()) throw UnknownVariableError(cell.sheet + QLatin1Char('.') + *column_);
    std::optional<QString> raw;
    // A cell whose row is not in the sheet leaves raw unset, and parse turns that into none.
    if (const SheetRow* row = sa::row(*sheet, cell)) raw = sa::raw(*row, *column_, columnHash_, c - columns.begin());
    return parse(&c->second, raw);
}

EvalValue HasValue::eval(EvalVariables& variables) {
    // Must come before the cast on the next line: static_cast checks nothing itself, so the
    // argument has to be a Variable by then.
    validateFunctionParams(QStringLiteral("HASVALUE"), argument_.get());
    const QString& name = static_cast<Variable*>(argument_.get())->name();
    EvalVariables::Lookup entry = variables.find(name);
    // Names the lookup does not hold, such as paths, virtual columns and constants, are evaluated
    // in full. An unknown name therefore throws here instead of giving false.
    if (!entry.found) {
        EvalValue v = argument_->eval(variables);
        return EvalValue::boolean(!v.isNone() && !(v.isText() && v.asText().isEmpty()));
    }
    const EvalValue raw = entry.value();
    if (raw.isNone() || (raw.isText() && raw.asText().isEmpty())) return EvalValue::boolean(false);
    // A reference counts as a value just when the row it points to exists, so the key of a row
    // that is gone gives false.
    if (entry.column && variables.store && raw.isText() && entry.column->type == ColumnType::Reference &&
        !entry.column->reference.isEmpty()) {
        auto sheet = variables.sheetDatas(entry.column->reference);
        if (!sa::row(*sheet, raw.asText())) return EvalValue::boolean(false);
    }
    // Evaluating applies the column's type: "abc" stored in a number column parses to none and so
    // counts as no value, although the raw text is not empty.
    return EvalValue::boolean(!argument_->eval(variables).isNone());
}

// ---- Aggregates -------------------------------------------------------------------------------

void CountDistinct::processValue(const EvalValue& v) {
    // None values are not counted. The rest are compared one by one with those already kept, so
    // the cost grows with the number of distinct values.
    if (v.isNone()) return;
    for (const auto& known : values_)
        if (known == v) return;
    values_.push_back(v);
}

void Average::processValue(const EvalValue& v) {
    if (v.isNumber()) sum_ = add(sum_, v);
    ++count_;
}

EvalValue Average::getResult() const {
    // With nothing processed the result is the integer 0, which also avoids dividing zero by zero.
    if (count_ == 0) return EvalValue::integer(0);
    return EvalValue::real(sum_.asDouble() / double(count_));
}

void Min::processValue(const EvalValue& v) {
    // A none current_ means nothing has been taken yet, so the next value is accepted without a
    // comparison. After that a value must compare as strictly smaller: ties and values that cannot
    // be compared leave current_ alone.
    if (current_.isNone())
        current_ = v;
    else if (auto c = compare(v, current_); c && *c < 0)
        current_ = v;
}

void Max::processValue(const EvalValue& v) {
    // The same rule as in Min with the comparison turned round.
    if (current_.isNone())
        current_ = v;
    else if (auto c = compare(v, current_); c && *c > 0)
        current_ = v;
}

QString ConditionalAggregateExpression::className() const {
    const QString name = getDisplayName();
    static const std::pair<const char*, const char*> classes[] = {
        {"COUNT", "Count"}, {"COUNTDISTINCT", "CountDistinct"}, {"SUM", "Sum"}, {"AVERAGE", "Average"}, {"MIN", "Min"},
        {"MAX", "Max"}};
    for (const auto& [display, cls] : classes)
        if (name == QLatin1String(display)) return QString::fromLatin1(cls);
    // Display names outside the table are returned unchanged.
    return name;
}

// Splits the argument and prepares the request once per node. firstArgument_ and condition_ point
// into the tree that argument_ owns, so they are valid as long as that tree is not replaced.
void ConditionalAggregateExpression::ensureParsed() {
    if (prepared_) return;
    if (auto* p = dynamic_cast<Parameter*>(argument_.get())) {
        firstArgument_ = p->left();
        condition_ = p->right();
    } else {
        firstArgument_ = argument_.get();
        condition_ = nullptr;
    }
    // If the first argument is no variable, collectionPath_ stays unset; eval reports that as an
    // error and backwardHop declines.
    if (auto* v = dynamic_cast<Variable*>(firstArgument_)) {
        const QString& path = v->name();
        QString request = path + QStringLiteral(" = ") + path;
        if (condition_) {
            QStringList refs;
            condition_->collectTableReferences(refs);
            // Paths used by the condition join the request, so each combination also carries their
            // cells. A sum over "#orders.total" whose condition reads "#items.kind" asks for
            // "#orders.total = #orders.total AND #items = #items".
            for (const QString& r : refs) request += QStringLiteral(" AND ") + r + QStringLiteral(" = ") + r;
        }
        requestExpression_ = filterParser().parseOrThrow(request);
        requestPlan_ = std::make_shared<RequestPlanCache>();
        collectionPath_ = path;
        const QStringList parts = path.split(QLatin1Char('.'));
        collectionColumn_ = parts.size() == 2 ? std::optional<QString>(parts[1]) : std::nullopt;
        if (collectionColumn_) collectionColumnHash_ = QStringHasher()(*collectionColumn_);
        collectionKey_ = pathKeyOf(parts.first());
    }
    // Set last: if parsing the request throws, the node stays unprepared and the next call tries
    // again.
    prepared_ = true;
}

// Holds references and a pointer, not copies, so it must not outlive the sheet it was made from or
// the node's own column name.
struct ConditionalAggregateExpression::FoldedColumns {
    const QString& primaryKey;
    size_t keyHash;
    std::ptrdiff_t keyPosition;
    const QString& code;
    size_t codeHash;
    const PersistentColumnDescriptor* descriptor;  // null: the sheet has no such column
    std::ptrdiff_t position;
};

ConditionalAggregateExpression::FoldedColumns ConditionalAggregateExpression::foldedColumnsOf(
    const SheetDatas& sheet) const {
    const QString& primaryKey = sa::primaryKeyColumn(sheet);
    const size_t keyHash = QStringHasher()(primaryKey);
    // Without a column the primary key is folded, so an aggregate over a bare path such as
    // "#orders" works on the keys of the rows.
    const QString& code = collectionColumn_ ? *collectionColumn_ : primaryKey;
    const size_t codeHash = collectionColumn_ ? collectionColumnHash_ : keyHash;
    const auto& columns = sa::columns(sheet);
    const auto descriptor = columns.find(code, codeHash);
    const bool found = descriptor != columns.end();
    return {primaryKey,
            keyHash,
            sa::positionOf(sheet, primaryKey, keyHash),
            code,
            codeHash,
            found ? &descriptor->second : nullptr,
            descriptor - columns.begin()};
}

// Fills into[from] up to into[to - 1] and touches no other slot or any member; into must already
// hold at least to elements. Each row starts as kUnreadNumber, and a row that keeps this mark is
// read by foldRows in its own way.
void ConditionalAggregateExpression::readFoldedNumbers(const BackwardHop& hop, int from, int to,
                                                       std::vector<double>& into) const {
    // What foldRows reads of a row that reads compact cells, without folding it.
    const SheetDatas& sheet = *hop.sheet;
    const FoldedColumns at = foldedColumnsOf(sheet);
    const PersistentColumnDescriptor* folded = at.descriptor;
    const auto* format =
        folded && folded->type == ColumnType::Number ? folded->typeDescriptorAs<NumberFormatDescriptor>() : nullptr;
    const bool plainNumbers = format && plainPattern(format->numberFormat);
    const CompactCells* compact = nullptr;
    int compactColumn = -1;
    for (int row = from; row < to; ++row) {
        double& number = into[size_t(row)];
        // The mark is a bit pattern, and foldRows compares bits as well, because comparing doubles
        // with == fails for NaN and treats 0.0 and -0.0 as equal.
        number = std::bit_cast<double>(kUnreadNumber);
        const SheetRow& held = sheet.datas[row];
        const CompactCells* cells = plainNumbers ? held.compactCells() : nullptr;
        if (!cells) continue;
        // Rows in a run often share one CompactCells, so the column positions are looked up again
        // just when the object changes.
        if (cells != compact) {
            compact = cells;
            compactColumn = cells->position(at.primaryKey) >= 0 ? cells->position(at.code) : -1;
        }
        if (compactColumn < 0) continue;
        if (const std::optional<double> read = readPlainDecimal(cells->utf8(held.compactRow(), compactColumn)))
            number = *read;
    }
}

// Passes the folded cells to processValue without resetting the accumulator, which is left to the
// callers. at.descriptor must not be null. Returns the last row that has a key, or null when there
// was none; eval uses it for the path entry.
const SheetRow* ConditionalAggregateExpression::foldRows(const SheetDatas& sheet, const FoldedColumns& at,
                                                         std::span<const int> rows,
                                                         const std::vector<double>* numbers) {
    const QString& primaryKey = at.primaryKey;
    const size_t keyHash = at.keyHash;
    const std::ptrdiff_t keyPosition = at.keyPosition;
    const QString& code = at.code;
    const size_t codeHash = at.codeHash;
    const std::ptrdiff_t position = at.position;
    const PersistentColumnDescriptor& folded = *at.descriptor;
    const auto* format =
        folded.type == ColumnType::Number ? folded.typeDescriptorAs<NumberFormatDescriptor>() : nullptr;
    const bool plainNumbers = format && plainPattern(format->numberFormat);
    // A row that reads compact cells has every column of them, its key included: its cell is
    // read where it is stored, and a plain number without making a text.
    const CompactCells* compact = nullptr;
    int compactColumn = -1;
    const SheetRow* last = nullptr;
    // Inside the loop "at" is a row position and hides the parameter of the same name, so the loop
    // has to use the locals copied above.
    for (int at : rows) {
        const SheetRow* row = &sheet.datas[at];
        // numbers is optional and may cover fewer rows than the sheet has; rows beyond its end or
        // marked as unread take the ways below.
        if (numbers && size_t(at) < numbers->size()) {
            const double known = (*numbers)[size_t(at)];
            if (std::bit_cast<quint64>(known) != kUnreadNumber) {
                processValue(EvalValue::real(known));
                last = row;
                continue;
            }
        }
        if (const CompactCells* cells = row->compactCells()) {
            if (cells != compact) {
                compact = cells;
                compactColumn = cells->position(primaryKey) >= 0 ? cells->position(code) : -1;
            }
            if (compactColumn >= 0) {
                const QUtf8StringView stored = cells->utf8(row->compactRow(), compactColumn);
                std::optional<double> number = plainNumbers ? readPlainDecimal(stored) : std::nullopt;
                processValue(number ? EvalValue::real(*number) : Variable::parse(&folded, QString::fromUtf8(stored)));
                last = row;
                continue;
            }
        }
        // A row without a primary key is skipped altogether. One that has a key but no cell in the
        // folded column adds no value, yet still becomes the last row.
        if (!sa::raw(*row, primaryKey, keyHash, keyPosition)) continue;
        if (auto raw = sa::raw(*row, code, codeHash, position)) processValue(Variable::parse(&folded, raw));
        last = row;
    }
    return last;
}

// Tells whether the aggregate can be folded from a reference index, and on which sheet and column.
// nullopt means the caller has to use eval: there is a condition, no "#" path, no store, a mock
// run, a different path reached, or a missing column or index.
std::optional<ConditionalAggregateExpression::BackwardHop> ConditionalAggregateExpression::backwardHop(
    EvalVariables& variables) {
    validateFunctionParams(getDisplayName(), argument_.get());
    ensureParsed();
    if (condition_ || !collectionPath_ || !collectionPath_->startsWith(QLatin1Char('#')) || !variables.store ||
        variables.mockEvaluation) {
        return std::nullopt;
    }
    auto reached = RequestsMgr().reachBackward(*requestExpression_, variables, *requestPlan_);
    if (!reached || reached->key != collectionKey_) return std::nullopt;
    const std::shared_ptr<const SheetDatas> sheet =
        reached->sheet ? reached->sheet : variables.sheetDatas(reached->sheetCode);
    const QString& code = collectionColumn_ ? *collectionColumn_ : sa::primaryKeyColumn(*sheet);
    // The column test also protects foldRows, which dereferences the descriptor without checking
    // it.
    if (!sa::columns(*sheet).contains(code) || !sheet->hasReferenceIndex(reached->column)) return std::nullopt;
    return BackwardHop{sheet, reached->column};
}

EvalValue ConditionalAggregateExpression::foldBackward(const BackwardHop& hop, const std::optional<QString>& key,
                                                       const std::vector<double>* numbers) {
    // Without a key no row can refer to it, so the result is that of an empty accumulator; for an
    // average this is 0.
    if (key) return foldBackward(hop, QStringView(*key), numbers);
    resetAccumulator();
    return getResult();
}

EvalValue ConditionalAggregateExpression::foldBackward(const BackwardHop& hop, QStringView key,
                                                       const std::vector<double>* numbers) {
    // A key without positions is folded as an empty list, the same as having no referencing rows.
    const std::optional<std::span<const int>> rows = hop.sheet->referencingPositions(hop.link, key);
    return foldBackward(hop, rows.value_or(std::span<const int>()), numbers);
}

EvalValue ConditionalAggregateExpression::foldBackward(const BackwardHop& hop, std::span<const int> rows,
                                                       const std::vector<double>* numbers) {
    resetAccumulator();
    if (!rows.empty()) {
        // The columns are worked out once per sheet. foldedSheet_ shares ownership, so the
        // references in foldedAt_ stay valid and another sheet cannot turn up at the same address
        // and be taken for this one.
        if (foldedSheet_ != hop.sheet) {
            foldedAt_ = std::make_shared<const FoldedColumns>(foldedColumnsOf(*hop.sheet));
            foldedSheet_ = hop.sheet;
        }
        foldRows(*hop.sheet, *foldedAt_, rows, numbers);
    }
    return getResult();
}

EvalValue ConditionalAggregateExpression::eval(EvalVariables& variables) {
    const QString name = getDisplayName();
    validateFunctionParams(name, argument_.get());
    // The node is evaluated many times, so totals of the previous run must go before any of the
    // early returns below hands out getResult.
    resetAccumulator();
    ensureParsed();
    if (!collectionPath_)
        throw RequestException(QStringLiteral("The first parameter of ") + name +
                               QStringLiteral(" function must be a variable"));
    if (!collectionPath_->startsWith(QLatin1Char('#'))) throw WrongTypeParameter(QStringLiteral("collection"), name);
    if (!variables.store) throw RequestException(QStringLiteral("No store to run the request on"));

    if (variables.mockEvaluation) {
        // A mock run builds the joined request without folding any rows and checks the type of the
        // condition, so mistakes surface as exceptions. The result is that of an empty
        // accumulator.
        RequestsMgr().buildJoinedRequest(RequestsMgr::collectTableReferences(*requestExpression_), *variables.store,
                                         variables);
        if (!condition_) return getResult();
        EvalValue c = condition_->eval(variables);
        if (!c.isNone() && !c.isBool()) throw WrongTypeParameter(QStringLiteral("condition"), name);
        return getResult();
    }

    // One backward hop without a condition: the referencing rows are folded straight from the
    // reference index, with the same values and the same path entry left behind as a full run.
    if (!condition_) {
        if (auto reached = RequestsMgr().reachBackward(*requestExpression_, variables, *requestPlan_)) {
            if (reached->positions().empty()) return getResult();
            const SheetDatas& sheet = *reached->sheet;
            const FoldedColumns at = foldedColumnsOf(sheet);
            // If the sheet has no such column or another path was reached, nothing has been folded
            // yet, and the full run below can start from the clean accumulator.
            if (at.descriptor && reached->key == collectionKey_) {
                if (const SheetRow* last = foldRows(sheet, at, reached->positions())) {
                    const QString lastKey =
                        sa::raw(*last, at.primaryKey, at.keyHash, at.keyPosition).value_or(QString());
                    // Leaves the last folded row bound to the path, so a later read of the same
                    // path through evalPath finds this cell instead of running its probe.
                    variables.entries.insert(
                        reached->key, EvalValue::cell(sa::reached(reached->sheetCode, lastKey, reached->sheet, last)));
                }
                return getResult();
            }
        }
    }
    auto combinations = RequestsMgr().executeRequest(*requestExpression_, variables, requestPlan_.get());
    const std::optional<QString>& column = collectionColumn_;
    const QString& key = collectionKey_;

    QString sheetCode;
    std::shared_ptr<const SheetDatas> sheet;
    for (const auto& combination : combinations) {
        const RequestResultCell* cell = findCell(combination, key);
        if (!cell) continue;
        // The sheet is fetched again just when a combination's cell lies in a different sheet from
        // the one before.
        if (!sheet || cell->sheet != sheetCode) {
            sheet = variables.sheetDatas(cell->sheet);
            sheetCode = cell->sheet;
        }
        const QString& code = column ? *column : sa::primaryKeyColumn(*sheet);
        const size_t codeHash = column ? collectionColumnHash_ : QStringHasher()(code);
        const auto& columns = sa::columns(*sheet);
        auto descriptor = columns.find(code, codeHash);
        if (descriptor == columns.end()) continue;
        const std::ptrdiff_t position = descriptor - columns.begin();
        const SheetRow* row = sa::row(*sheet, *cell);
        if (!row) continue;
        if (condition_) {
            // The condition runs on a copy, so the cells of this combination are not inserted into
            // the caller's entries and do not carry over to the next combination.
            EvalVariables rowVariables = variables;
            for (const auto& [k, c] : combination) rowVariables.entries.insert(k, EvalValue::cell(c));
            rowVariables.aggregateRowContext = true;
            EvalValue c = condition_->eval(rowVariables);
            if (!c.isNone() && !c.isBool()) throw WrongTypeParameter(QStringLiteral("condition"), name);
            // A none condition passes the type check above but counts as not met, so the row is
            // left out.
            if (!c.isBool() || !c.asBool()) continue;
        }
        // A row without a stored cell in the column is not passed on at all, so it does not reach
        // processValue as a none value.
        if (auto raw = sa::raw(*row, code, codeHash, position)) processValue(Variable::parse(&descriptor->second, raw));
    }
    return getResult();
}

}  // namespace gridlark
