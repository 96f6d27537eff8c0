#pragma once
// The text rules of the expression field, apart from any widget: which word the cursor stands
// in, which completions it offers, and what an insertion or a chosen completion makes of the
// text and where the caret goes. Positions are UTF-16 indexes into the text.
#include <QList>
#include <QString>

#include <optional>

namespace gridlark {

enum class SuggestionType { column, function };

// One completion: what the list shows and matches, and what replaces the typed word.
struct AutocompleteSuggestion {
    QString displayText;
    QString insertText;
    SuggestionType type = SuggestionType::column;
    std::optional<QString> detail;  // a second line under the text

    bool operator==(const AutocompleteSuggestion&) const = default;
};

// A selection as an anchor (base) and a moving end (extent); -1 for none.
struct TextSelection {
    int base = -1;
    int extent = -1;

    bool isValid() const { return base >= 0 && extent >= 0; }
    bool isCollapsed() const { return base == extent; }
    static TextSelection collapsed(int offset) { return {offset, offset}; }
};

struct WordAtCursor {
    int start = 0;
    QString word;  // may be empty

    bool operator==(const WordAtCursor&) const = default;
};

// A new text and where its caret goes.
struct TextEdit {
    QString text;
    int caret = 0;

    bool operator==(const TextEdit&) const = default;
};

// An ASCII letter or digit, or one of _ # . [ ] '.
bool isPathChar(QChar c);

// The dotted, bracketed path or name that ends at the cursor (a partly typed {Label}, the start
// of #{Purchase}.{Amount}, the start of a function name); none unless the selection is valid
// and collapsed. Inside an unclosed brace the word starts at the brace, spaces and all.
std::optional<WordAtCursor> currentWordAtCursor(const QString& text, TextSelection selection);

// The text in lower case without braces, as completions are compared.
QString matchKey(const QString& text);

// True when a new operand may start after position i: at the start, after an opening bracket,
// a comma, an operator sign or the words AND, OR, NOT; not after ")" or an operand.
bool isAfterOperator(const QString& text, int i);

// The end of the token the cursor stands in: past the closing brace when inside one, then on
// over path characters and braced or bracketed parts.
int blockEndFromCursor(const QString& text, int cursor);

// The completions to list for the text and selection; empty means the list is hidden.
QList<AutocompleteSuggestion> visibleSuggestions(const QList<AutocompleteSuggestion>& suggestions, bool hasFocus,
                                                 const QString& text, TextSelection selection);

// The chosen completion put in place of the word at the cursor; none without a word.
std::optional<TextEdit> applySuggestion(const QString& text, TextSelection selection,
                                        const AutocompleteSuggestion& suggestion);
// The text inserted at the selection's base (the end when there is none), keeping any selected
// text; the caret after it.
TextEdit insertAtCursor(const QString& text, TextSelection selection, const QString& inserted);
// A function call typed over the word at the cursor: when the word already has an argument list
// only its name is replaced, otherwise the call is inserted at the cursor.
TextEdit insertFunctionCall(const QString& text, TextSelection selection, const QString& call);
// A column token or path in place of the token under the cursor, or at the cursor when none.
TextEdit insertReplacingBlock(const QString& text, TextSelection selection, const QString& token);

}  // namespace gridlark
