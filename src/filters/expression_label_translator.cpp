/*
 * Rewrites an expression between its stored form, with codes, and its shown form, with labels in
 * braces. translate scans the text, copies literals, numbers, function names and operators
 * unchanged, and gathers the remaining names into paths. translatePath then walks a path from the
 * current sheet, moving to another sheet at "#", and resolves its names in a NameDomain of sheets
 * or columns. Domains are built from the metadata on first use and cached, so the metadata must
 * not change during the translator's life. A name that does not resolve keeps its text.
 */
#include "filters/expression_label_translator.h"

#include "filters/function_defs.h"
#include "model/sheet.h"

#include <QRegularExpression>
#include <QSet>

namespace gridlark {

namespace {

bool isLabelAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
// Accented letters count, since isLetter follows Unicode. It tests one UTF-16 unit, so a letter
// written as a surrogate pair does not.
bool isNameStart(QChar c) { return c.isLetter() || c == u'_'; }
bool isNameChar(QChar c) { return c.isLetter() || isLabelAsciiDigit(c) || c == u'_'; }

// Braced names end at the first "}" that is not doubled: a label holding "}" is written
// with it doubled so that it reads back whole.
QString braced(const QString& name) {
    QString escaped = name;
    // A label "a}b" becomes {a}}b}, which readBracedName turns back into "a}b".
    escaped.replace(u'}', QStringLiteral("}}"));
    return u'{' + escaped + u'}';
}

}  // namespace

// The names of one family: the sheets of the schema, or the columns of one sheet.
// Labels are entered trimmed, so that " Amount " and {Amount} meet.
struct ExpressionLabelTranslator::NameDomain {
    // Labels are kept here as given, with their outer spaces; the two label indexes below use
    // trimmed keys.
    QHash<QString, QString> labelByCode;
    QHash<QString, QString> referenceByCode;
    // A list with more than one code means the label is shared and cannot name a column or sheet
    // by itself.
    QHash<QString, QStringList> codesByLabel;
    QHash<QString, QStringList> codesByLowerLabel;

    bool hasCode(const QString& code) const { return labelByCode.contains(code); }

    void add(const QString& code, const QString& label, const QString& reference) {
        const bool known = hasCode(code);
        labelByCode.insert(code, label);
        referenceByCode.insert(code, reference);
        const QString key = label.trimmed();
        // A code enters the label indexes once: listed twice, it would make its own label look
        // shared. A code with an empty label stays out of them and is reached through its code.
        if (key.isEmpty() || known) return;
        codesByLabel[key].append(code);
        codesByLowerLabel[key.toLower()].append(code);
    }

    // Gives the text to show for a code, without braces. An unknown code, an empty label and a
    // label equal to the code all give the code, which callers take as the sign to write it bare.
    // If A1 is labelled "Price" and B2 "price", A1 shows as "Price (A1)", because labels are
    // compared without case.
    QString labelContentFor(const QString& code) const {
        const QString label = labelByCode.value(code);
        const QString key = label.trimmed();
        if (key.isEmpty() || label == code) return code;
        if (codesByLowerLabel.value(key.toLower()).size() >= 2) return label + QStringLiteral(" (") + code + u')';
        return label;
    }

    std::optional<QString> codeFor(const QString& text) const {
        const QString t = text.trimmed();
        if (t.isEmpty()) return std::nullopt;
        // A label of one name is that name, even when it ends in another code in parentheses
        // ("(TTC)", "Prix (HT)" next to a column HT labelled "Prix"): read otherwise, the
        // expression would silently change columns on its way back from the label form.
        if (const auto exact = codesByLabel.value(t); exact.size() == 1) return exact.front();
        // A label followed by its code in parentheses, as shown when labels clash. Only the
        // code's own label may stand before the parentheses, so that a label such as
        // "Montant (TTC)" still names its column when another column is coded TTC.
        static const QRegularExpression labelWithCode(QStringLiteral("^(.*)\\(([^()]+)\\)$"));
        // The greedy first group makes the last parentheses the code: "Montant (TTC) (A1)" splits
        // into "Montant (TTC)" and A1.
        const auto match = labelWithCode.match(t);
        if (match.hasMatch()) {
            const QString code = match.captured(2).trimmed();
            if (hasCode(code) &&
                labelByCode.value(code).trimmed().compare(match.captured(1).trimmed(), Qt::CaseInsensitive) == 0) {
                return code;
            }
        }
        // Ignoring case comes after the exact label, so with "Total" and "total" on two columns
        // both spellings still resolve, while "TOTAL" matches two codes and gives none.
        if (const auto folded = codesByLowerLabel.value(t.toLower()); folded.size() == 1) return folded.front();
        // Codes come last, so a label wins over another column's identical code. translatePath
        // tests unbraced names as codes before it calls this.
        if (hasCode(t)) return t;
        return std::nullopt;
    }

    // codeFor gives none for an unknown name as well as for a shared label; this lets an issue
    // tell the two apart.
    bool isAmbiguous(const QString& text) const {
        const QString t = text.trimmed();
        return codesByLabel.value(t).size() >= 2 || codesByLowerLabel.value(t.toLower()).size() >= 2;
    }

    // The code of the sheet that `column` references here, or the empty text.
    QString referenceOf(const QString& column) const { return referenceByCode.value(column); }
};

// One step of a path: "#" goes to a sheet, while "." or no prefix names a column of the sheet
// reached so far.
struct ExpressionLabelTranslator::Segment {
    QChar prefix;  // null, '#' or '.'
    QString name;  // as written, without braces
    bool braced = false;
    // The text between [' and '], naming the column that links the two sheets of a hop; none when
    // there are no brackets.
    std::optional<QString> qualifier;
};

// `raw` is the source text the segments were read from, and `end` the index just after it, where
// scanning resumes.
struct ExpressionLabelTranslator::Path {
    QList<Segment> segments;
    QString raw;
    qsizetype end = 0;
};

namespace {

// A word of the operator table (AND, OR, NOT, NEGATE) met as a bare word is never a name.
bool isReservedWord(const QString& word) {
    static const QSet<QString> words = [] {
        QSet<QString> keys;
        for (const auto& [key, def] : operatorDefs()) keys.insert(key);
        return keys;
    }();
    // The comparison is case sensitive, so a word spelled in another case than the table's is
    // treated as a name.
    return words.contains(word);
}

}  // namespace

ExpressionLabelTranslator::ExpressionLabelTranslator(std::shared_ptr<const MetaDatas> metadatas, QString sheet)
    : metadatas_(std::move(metadatas)), sheet_(std::move(sheet)) {}

ExpressionLabelTranslator::~ExpressionLabelTranslator() = default;

std::shared_ptr<ExpressionLabelTranslator> labelTranslatorFor(std::shared_ptr<const MetaDatas> metadatas,
                                                              const QString& sheet) {
    // The translator reads its metadata without a null test, so none is made here without it and
    // the caller gets null.
    if (!metadatas) return nullptr;
    return std::make_shared<ExpressionLabelTranslator>(std::move(metadatas), sheet);
}

// Names that cannot be resolved stay in the result; `issues`, which may be null, is how the caller
// learns of them.
QString ExpressionLabelTranslator::toCodes(const QString& text, QList<LabelResolutionIssue>* issues) const {
    return translate(text, true, issues);
}

QString ExpressionLabelTranslator::toLabels(const QString& text) const { return translate(text, false, nullptr); }

QString ExpressionLabelTranslator::sheetDisplay(const QString& sheetCode) const {
    return sheetDomain().labelContentFor(sheetCode);
}

QString ExpressionLabelTranslator::columnDisplay(const QString& sheetCode, const QString& columnCode) const {
    return columnDomain(sheetCode).labelContentFor(columnCode);
}

QString ExpressionLabelTranslator::columnToken(const QString& sheetCode, const QString& columnCode) const {
    const QString content = columnDisplay(sheetCode, columnCode);
    // Braces mark a label: a code that has no other text to show stays bare.
    return content == columnCode ? columnCode : braced(content);
}

bool ExpressionLabelTranslator::knowsColumn(const QString& sheetCode, const QString& columnCode) const {
    // Virtual columns count, and so do deleted ones, because the domain holds their codes too.
    return columnDomain(sheetCode).hasCode(columnCode);
}

namespace {

// Reads a braced name from the "{" at `open`; false when it has no closing brace.
bool readBracedName(const QString& text, qsizetype open, QString& name, qsizetype& after) {
    name.clear();
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        if (text[i] != u'}') {
            name += text[i];
            continue;
        }
        // A doubled brace is one brace of the name, and both characters are skipped. In {a}}b} the
        // name is "a}b" and `after` is 6.
        if (i + 1 < text.size() && text[i + 1] == u'}') {
            name += u'}';
            ++i;
            continue;
        }
        after = i + 1;
        return true;
    }
    return false;
}

}  // namespace

// One pass from left to right; each turn of the loop consumes at least one character, whichever
// branch it takes.
QString ExpressionLabelTranslator::translate(const QString& text, bool toCodes,
                                             QList<LabelResolutionIssue>* issues) const {
    const qsizetype n = text.size();
    // A dot continues the path when a name or brace follows it; otherwise it is left as plain
    // text.
    auto continuesPath = [&](qsizetype i) {
        return i < n &&
               (text[i] == u'#' || (text[i] == u'.' && i + 1 < n && (isNameStart(text[i + 1]) || text[i + 1] == u'{')));
    };
    // Reads as many whole segments as it can. `pos` moves only once a segment is complete, so a
    // trailing "#" or an unclosed brace stays outside the path and is scanned again by the main
    // loop.
    auto readPath = [&](qsizetype start) {
        Path path;
        qsizetype pos = start;
        while (pos < n) {
            Segment segment;
            qsizetype p = pos;
            if (text[p] == u'#' || text[p] == u'.') {
                segment.prefix = text[p];
                ++p;
            } else if (!path.segments.isEmpty()) {
                break;
            }
            if (p < n && text[p] == u'{') {
                if (!readBracedName(text, p, segment.name, p)) break;
                segment.braced = true;
            } else if (p < n && isNameStart(text[p])) {
                const qsizetype first = p;
                while (p < n && isNameChar(text[p])) ++p;
                segment.name = text.mid(first, p - first);
            } else {
                break;
            }
            if (p + 1 < n && text[p] == u'[' && text[p + 1] == u'\'') {
                const qsizetype close = text.indexOf(QStringLiteral("']"), p + 2);
                // Without a closing "']" the bracket is not part of the segment, and its text is
                // left to the main loop.
                if (close >= 0) {
                    segment.qualifier = text.mid(p + 2, close - p - 2);
                    p = close + 2;
                }
            }
            path.segments.append(segment);
            pos = p;
            if (!continuesPath(pos)) break;
        }
        path.raw = text.mid(start, pos - start);
        path.end = pos;
        return path;
    };

    QString out;
    out.reserve(n + 16);
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        // Text in quotes is copied untouched, so a name inside a literal is not translated. A
        // missing closing quote makes the literal run to the end. A doubled quote reads as two
        // adjacent literals, which copies to the same text.
        if (c == u'\'' || c == u'"') {
            const qsizetype close = text.indexOf(c, i + 1);
            const qsizetype end = close < 0 ? n : close + 1;
            out += QStringView(text).mid(i, end - i);
            i = end;
            continue;
        }
        if (isLabelAsciiDigit(c)) {
            qsizetype j = i;
            while (j < n && isLabelAsciiDigit(text[j])) ++j;
            // The dot belongs to the number when a digit follows: 12.5 is copied whole, while in
            // 3.Qty the number ends at 3 and .Qty is read as a path.
            if (j + 1 < n && text[j] == u'.' && isLabelAsciiDigit(text[j + 1])) {
                ++j;
                while (j < n && isLabelAsciiDigit(text[j])) ++j;
            }
            out += QStringView(text).mid(i, j - i);
            i = j;
            continue;
        }
        const bool pathStart = isNameStart(c) || c == u'{' || c == u'#' ||
                               (c == u'.' && i + 1 < n && (isNameStart(text[i + 1]) || text[i + 1] == u'{'));
        if (!pathStart) {
            out += c;
            ++i;
            continue;
        }
        const Path path = readPath(i);
        // A lone "#" or an unclosed "{" starts no path; copying one character keeps the loop
        // moving.
        if (path.segments.isEmpty()) {
            out += c;
            ++i;
            continue;
        }
        i = path.end;
        const Segment& first = path.segments.front();
        // A single bare word before "(" is a function name, even with spaces between, and stays as
        // written although a column may share its name. {SUM} in braces is translated all the
        // same.
        if (path.segments.size() == 1 && first.prefix.isNull() && !first.braced && !first.qualifier) {
            qsizetype next = path.end;
            while (next < n && text[next] == u' ') ++next;
            if ((next < n && text[next] == u'(') || isReservedWord(first.name)) {
                out += path.raw;
                continue;
            }
        }
        out += translatePath(path, toCodes, issues);
    }
    return out;
}

QString ExpressionLabelTranslator::translatePath(const Path& path, bool toCodes,
                                                 QList<LabelResolutionIssue>* issues) const {
    QString out;
    // The sheet whose columns are being named. In "#Purchase#Client.Name" it goes from the current
    // sheet to Purchase, then to Client, where Name is looked up.
    QString running = sheet_;
    for (const Segment& segment : path.segments) {
        if (!segment.prefix.isNull()) out += segment.prefix;
        const bool sheetHop = segment.prefix == u'#';
        const NameDomain& domain = sheetHop ? sheetDomain() : columnDomain(running);
        std::optional<QString> code;
        // A bare name is tried as a code first, a braced one as a label first. With column A
        // labelled "B" next to a column B with another label, B means column B and {B} means
        // column A.
        if (!segment.braced && domain.hasCode(segment.name)) {
            code = segment.name;
        } else {
            code = domain.codeFor(segment.name);
        }
        if (!code) {
            if (toCodes && segment.braced && issues) {
                issues->append({segment.name, domain.isAmbiguous(segment.name)});
            }
            // The braces inside the name were undoubled on reading and have to be doubled again.
            out += segment.braced ? braced(segment.name) : segment.name;
        } else if (toCodes) {
            out += *code;
        } else {
            const QString content = domain.labelContentFor(*code);
            out += content == *code ? *code : braced(content);
        }
        // An unresolved sheet still becomes the current one under its written name, so the columns
        // after it are not looked up in the wrong sheet.
        const QString segmentSheet = sheetHop ? code.value_or(segment.name) : running;
        if (segment.qualifier) {
            out += QStringLiteral("['") + translateBracket(*segment.qualifier, segmentSheet, running, toCodes, issues) +
                   QStringLiteral("']");
        }
        // Moved on after the bracket is translated, since the bracket needs the sheets on both
        // sides of the hop.
        running = segmentSheet;
    }
    return out;
}

// Finds which side of a hop owns the linking column. Between Order and Client the link may be an
// Order column that references Client, whichever way the path goes. A column referencing the other
// sheet wins over one that merely has the code, and the sheet just reached wins over the previous
// one.
const ExpressionLabelTranslator::NameDomain* ExpressionLabelTranslator::bracketDomain(
    const QString& column, const QString& segmentSheet, const QString& previousSheet) const {
    const NameDomain& segmentDomain = columnDomain(segmentSheet);
    const NameDomain& previousDomain = columnDomain(previousSheet);
    auto references = [&](const NameDomain& domain, const QString& target) {
        // An empty target would otherwise match the columns that reference nothing.
        return domain.hasCode(column) && !target.isEmpty() && domain.referenceOf(column) == target;
    };
    if (references(segmentDomain, previousSheet)) return &segmentDomain;
    if (references(previousDomain, segmentSheet)) return &previousDomain;
    if (segmentDomain.hasCode(column)) return &segmentDomain;
    if (previousDomain.hasCode(column)) return &previousDomain;
    return nullptr;
}

QString ExpressionLabelTranslator::translateBracket(const QString& qualifier, const QString& segmentSheet,
                                                    const QString& previousSheet, bool toCodes,
                                                    QList<LabelResolutionIssue>* issues) const {
    std::optional<QString> code;
    const NameDomain* domain = bracketDomain(qualifier, segmentSheet, previousSheet);
    // A bracket holds no braces, so text that is a code on either sheet is taken as the code
    // before labels are tried.
    if (domain) {
        code = qualifier;
    } else {
        for (const QString& sheet : {segmentSheet, previousSheet}) {
            const NameDomain& candidate = columnDomain(sheet);
            if (auto found = candidate.codeFor(qualifier)) {
                code = found;
                // The label settled the code, but the column that makes the link may be the one on
                // the other sheet, and its label is the one to show.
                domain = bracketDomain(*found, segmentSheet, previousSheet);
                if (!domain) domain = &candidate;
                break;
            }
        }
    }
    if (code) return toCodes ? *code : domain->labelContentFor(*code);
    if (!toCodes) return qualifier;
    // With neither sheet in the schema there is nothing to check the name against, so it is kept
    // and no issue is added.
    if (!isSchemaSheet(segmentSheet) && !isSchemaSheet(previousSheet)) return qualifier;
    if (issues) {
        const bool ambiguous =
            columnDomain(segmentSheet).isAmbiguous(qualifier) || columnDomain(previousSheet).isAmbiguous(qualifier);
        issues->append({qualifier, ambiguous});
    }
    return qualifier;
}

const ExpressionLabelTranslator::NameDomain& ExpressionLabelTranslator::columnDomain(const QString& sheetCode) const {
    // The map holds shared pointers, so a domain stays at its address when later insertions rehash
    // it. Callers depend on this when they keep a reference to one domain while another is built.
    if (const auto cached = columnDomains_.constFind(sheetCode); cached != columnDomains_.cend()) return **cached;
    auto domain = std::make_shared<NameDomain>();
    const auto sheet = metadatas_->descriptors.find(sheetCode);
    if (sheet != metadatas_->descriptors.end()) {
        for (const auto& [code, column] : sheet->second.columns) domain->add(code, column.label, column.reference);
        for (const auto& [code, column] : sheet->second.virtualColumns) {
            domain->add(code, column.label, column.reference);
        }
    }
    // Deleted columns are keyed "sheet.column". The dot keeps Order from also taking the keys of
    // Orders: "Order.price" gives price, "Orders.price" is skipped.
    const QString prefix = sheetCode + u'.';
    for (const auto& [key, deleted] : metadatas_->deletedColumns) {
        if (!key.startsWith(prefix)) continue;
        const QString code = key.mid(prefix.size());
        // A live column keeps its code over a deleted one. A deleted column with a code of its own
        // still takes part in label clashes.
        if (!domain->hasCode(code)) domain->add(code, deleted.label, QString());
    }
    columnDomains_.insert(sheetCode, domain);
    return *domain;
}

const ExpressionLabelTranslator::NameDomain& ExpressionLabelTranslator::sheetDomain() const {
    if (sheetDomainCache_) return *sheetDomainCache_;
    auto domain = std::make_shared<NameDomain>();
    for (const auto& [code, sheet] : metadatas_->descriptors) domain->add(code, sheet.label, QString());
    // Deleted sheets come after the live ones so that a reused code keeps its current label.
    for (const auto& [code, deleted] : metadatas_->deletedSheets) {
        if (!domain->hasCode(code)) domain->add(code, deleted.label, QString());
    }
    sheetDomainCache_ = domain;
    return *domain;
}

// Unlike sheetDomain, this does not count deleted sheets.
bool ExpressionLabelTranslator::isSchemaSheet(const QString& sheetCode) const {
    return metadatas_->descriptors.find(sheetCode) != metadatas_->descriptors.end();
}

}  // namespace gridlark
