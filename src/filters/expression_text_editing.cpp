/*
 * Finds the token around the cursor by plain scans of the text and builds the edited text from it.
 * currentWordAtCursor scans left for the token's start, blockEndFromCursor scans right for its
 * end, and the inserting functions hand such bounds to replaceRange. visibleSuggestions filters by
 * the same word, so what the list matches begins where a chosen completion begins replacing.
 * Nothing is kept between calls: text and selection come in, and a list or a new TextEdit goes
 * out.
 */
#include "filters/expression_text_editing.h"

namespace gridlark {

namespace {

// Characters that end a word when looking for AND, OR or NOT before a position.
bool endsOperatorWord(QChar c) {
    switch (c.unicode()) {
    case ' ':
    case '(':
    case ')':
    case ',':
    case '+':
    case '-':
    case '*':
    case '/':
    case '=':
    case '<':
    case '>':
    case '!':
    case '\n':
    case '\t': return true;
    default: return false;
    }
}

// The range is half open, and equal bounds insert without removing. Replacing 2 to 3 of "A+B" by
// "CD" gives "A+CD" with the caret at 4.
TextEdit replaceRange(const QString& text, int start, int end, const QString& inserted) {
    return TextEdit{text.left(start) + inserted + text.mid(end), int(start + inserted.size())};
}

}  // namespace

bool isPathChar(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    // Braces are not path characters: the scans below step over braced names by their own state,
    // so labels may hold blanks.
    return u == '_' || u == '#' || u == '.' || u == '[' || u == ']' || u == '\'';
}

std::optional<WordAtCursor> currentWordAtCursor(const QString& text, TextSelection selection) {
    if (!selection.isValid() || !selection.isCollapsed()) return std::nullopt;
    const int c = qMin(selection.extent, int(text.size()));
    int s = c;
    // The nearest brace to the left decides: an opening one means the cursor is inside a label, so
    // the word reaches back at least to it; a closing one means the cursor is outside.
    for (int i = c - 1; i >= 0; --i) {
        if (text[i] == u'}') break;
        if (text[i] == u'{') {
            s = i;
            break;
        }
    }
    bool inBrace = false;
    bool inBracket = false;
    int j = s - 1;
    // Reading right to left, a closing mark enters a label or qualifier and an opening mark leaves
    // it. In "#{Purchase}.{Am" with the cursor at 15, s is 12; the scan passes the dot, the braced
    // name and "#", and the word starts at 0.
    for (; j >= 0; --j) {
        const QChar ch = text[j];
        if (inBrace) {
            if (ch == u'{') inBrace = false;
        } else if (inBracket) {
            if (ch == u'[') inBracket = false;
        } else if (ch == u'}') {
            inBrace = true;
        } else if (ch == u']') {
            // This case comes before isPathChar, which accepts brackets too and would then let a
            // blank inside them end the word.
            inBracket = true;
        } else if (!isPathChar(ch)) {
            break;
        }
    }
    const int start = j + 1;
    return WordAtCursor{start, text.mid(start, c - start)};
}

QString matchKey(const QString& text) {
    // Without braces, a typed "am" or "{am" is a prefix of "{Amount}".
    QString key = text.toLower();
    key.remove(QLatin1Char('{'));
    key.remove(QLatin1Char('}'));
    return key;
}

bool isAfterOperator(const QString& text, int i) {
    i = qMin(i, int(text.size()) - 1);
    while (i >= 0 && text[i] == u' ') --i;
    if (i < 0) return true;
    const QChar ch = text[i];
    // Tested first because endsOperatorWord also accepts the closing bracket, which ends an
    // operand.
    if (ch == u')') return false;
    if (endsOperatorWord(ch)) return true;
    int k = i;
    while (k > 0 && !endsOperatorWord(text[k - 1])) --k;
    // Comparing the whole word keeps a name such as BAND from counting as AND.
    const QString word = text.mid(k, i - k + 1).toUpper();
    return word == QLatin1String("AND") || word == QLatin1String("OR") || word == QLatin1String("NOT");
}

int blockEndFromCursor(const QString& text, int cursor) {
    const int n = int(text.size());
    const int c = qBound(0, cursor, n);
    int p = c;
    for (int i = c - 1; i >= 0; --i) {
        if (text[i] == u'}') break;
        if (text[i] == u'{') {
            // Inside a label, look ahead for its closing brace. With "{Amount}.X" and the cursor
            // at 3, p becomes 8 and the loop below carries it on to 10. If another opening brace
            // or a line break comes first, the label is unclosed and p stays at the cursor.
            for (int f = c; f < n; ++f) {
                const QChar ch = text[f];
                if (ch == u'}') {
                    p = f + 1;
                    break;
                }
                if (ch == u'{' || ch == u'\n') break;
            }
            break;
        }
    }
    bool inBrace = false;
    bool inBracket = false;
    // An opening mark without a closing one takes the token to the end of the text.
    for (; p < n; ++p) {
        const QChar ch = text[p];
        if (inBrace) {
            if (ch == u'}') inBrace = false;
        } else if (inBracket) {
            if (ch == u']') inBracket = false;
        } else if (ch == u'{') {
            inBrace = true;
        } else if (ch == u'[') {
            inBracket = true;
        } else if (!isPathChar(ch)) {
            break;
        }
    }
    return p;
}

QList<AutocompleteSuggestion> visibleSuggestions(const QList<AutocompleteSuggestion>& suggestions, bool hasFocus,
                                                 const QString& text, TextSelection selection) {
    if (suggestions.isEmpty() || !hasFocus) return {};
    const std::optional<WordAtCursor> w = currentWordAtCursor(text, selection);
    if (!w) return {};
    if (w->word.isEmpty()) {
        return isAfterOperator(text, qMin(selection.extent, int(text.size())) - 1) ? suggestions
                                                                                   : QList<AutocompleteSuggestion>();
    }
    // A word that follows another operand, such as the B of "A B", gets no list.
    if (!isAfterOperator(text, w->start - 1)) return {};
    const QString key = matchKey(w->word);
    QList<AutocompleteSuggestion> selected;
    for (const AutocompleteSuggestion& s : suggestions)
        if (matchKey(s.displayText).startsWith(key)) selected.append(s);
    // A word typed in full needs no list.
    if (selected.size() == 1 && matchKey(selected.first().displayText) == key) return {};
    return selected;
}

std::optional<TextEdit> applySuggestion(const QString& text, TextSelection selection,
                                        const AutocompleteSuggestion& suggestion) {
    const std::optional<WordAtCursor> w = currentWordAtCursor(text, selection);
    if (!w) return std::nullopt;
    const int cursor = qMin(selection.extent, int(text.size()));
    // With no word typed nothing is removed, even if a name follows the cursor.
    const int end = w->word.isEmpty() ? cursor : blockEndFromCursor(text, cursor);
    QString inserted = suggestion.insertText;
    // Over a name that already has its argument list, only the name changes.
    if (suggestion.type == SuggestionType::function && inserted.contains(QLatin1Char('(')) && end < text.size() &&
        text[end] == u'(')
        inserted = inserted.left(inserted.indexOf(QLatin1Char('(')));
    // Choosing "SUM()" over the name in "SU(AMT)" gives "SUM(AMT)" with the caret at 3. Where no
    // argument list follows, the brackets stay and the caret moves back from 5 to 4.
    TextEdit edit = replaceRange(text, w->start, end, inserted);
    // Inside the brackets of an empty call, before the last one of a call with empty slots.
    if (inserted.contains(QLatin1Char('(')) && inserted.endsWith(QLatin1Char(')'))) edit.caret -= 1;
    return edit;
}

TextEdit insertAtCursor(const QString& text, TextSelection selection, const QString& inserted) {
    const int point = selection.isValid() ? qMin(selection.base, int(text.size())) : int(text.size());
    return replaceRange(text, point, point, inserted);
}

TextEdit insertFunctionCall(const QString& text, TextSelection selection, const QString& call) {
    const std::optional<WordAtCursor> w = currentWordAtCursor(text, selection);
    if (w && !w->word.isEmpty()) {
        const int end = blockEndFromCursor(text, selection.extent);
        if (end > w->start && end < text.size() && text[end] == u'(') {
            const int bracket = call.indexOf(QLatin1Char('('));
            return replaceRange(text, w->start, end, bracket < 0 ? call : call.left(bracket));
        }
    }
    // Unlike in applySuggestion, a partly typed name stays here, and the caret goes after the
    // whole call.
    return insertAtCursor(text, selection, call);
}

TextEdit insertReplacingBlock(const QString& text, TextSelection selection, const QString& token) {
    const std::optional<WordAtCursor> w = currentWordAtCursor(text, selection);
    if (w && !w->word.isEmpty()) return replaceRange(text, w->start, blockEndFromCursor(text, selection.extent), token);
    return insertAtCursor(text, selection, token);
}

}  // namespace gridlark
