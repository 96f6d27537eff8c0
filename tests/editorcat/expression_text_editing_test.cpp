/*
 * Exercises the text functions behind completion and insertion in an expression field: they find
 * the word before the cursor, choose the suggestions for it, find where the block around the
 * cursor ends, and build the new text with its caret. Each call gets a text with a selection or an
 * offset and hands back a result, so the tests share no state. A bar in the test strings stands
 * for the cursor: marked() takes it out before the call and shown() puts the caret back into the
 * result, which lets the tables read as before and after.
 */
#include "filters/expression_text_editing.h"
#include "support/test_support.h"

using namespace gridlark;

namespace expression_text_editing_test {

// A text with its cursor written as "|".
struct Marked {
    QString text;
    TextSelection cursor;
};
// The string must hold a bar, and the first one is the cursor: "1 + |" becomes "1 + " with the
// cursor at 4. The position is taken after decoding, so an accented letter counts as one unit, not
// as two bytes.
Marked marked(const char* s) {
    QString t = QString::fromUtf8(s);
    const int at = int(t.indexOf(QLatin1Char('|')));
    t.remove(at, 1);
    return Marked{t, TextSelection::collapsed(at)};
}

// The text with its caret written as "|".
QString shown(const TextEdit& e) { return e.text.left(e.caret) + QLatin1Char('|') + e.text.mid(e.caret); }

// A column is listed and inserted as the same text, braces included.
AutocompleteSuggestion column(const char* token) {
    return {QString::fromUtf8(token), QString::fromUtf8(token), SuggestionType::column, std::nullopt};
}
// A function is listed by its bare name but inserts a call, so the tests can tell which of the two
// texts was used.
AutocompleteSuggestion function(const char* name, const char* call) {
    return {QString::fromLatin1(name), QString::fromLatin1(call), SuggestionType::function, QStringLiteral("detail")};
}

TEST(ExpressionTextEditing, WordAtTheCursor) {
    struct Case {
        const char* text;
        int start;
        const char* word;
    };
    // Only text before the cursor counts, so "B|C" gives "B". An open brace keeps spaces inside
    // the word, while after a closed one a space ends it: in "{A} + {B c}|" the word starts at 6.
    // An accented letter outside braces is no part of a word, which leaves an empty word at the
    // cursor for "l'été".
    const Case cases[] = {
        {"|", 0, ""},
        {"S|", 0, "S"},
        {"1 + |", 4, ""},
        {"{Unit pr|", 0, "{Unit pr"},
        {"1 + {Unit pr|", 4, "{Unit pr"},
        {"#{Purchase}.{Am|", 0, "#{Purchase}.{Am"},
        {"SUM(#{Purchase}.{Amount}|", 4, "#{Purchase}.{Amount}"},
        {"#A['C x']#B.X|", 0, "#A['C x']#B.X"},
        {"{A} + {B c}|", 6, "{B c}"},
        {"{A} + B|C", 6, "B"},
        {"(1) x|", 4, "x"},
        {"l'été|", 5, ""},
    };
    for (const Case& c : cases) {
        const Marked m = marked(c.text);
        EXPECT_EQ(currentWordAtCursor(m.text, m.cursor), (WordAtCursor{c.start, QString::fromUtf8(c.word)})) << c.text;
    }
    // No word unless the selection is valid and collapsed.
    EXPECT_EQ(currentWordAtCursor(QStringLiteral("SUM"), TextSelection{0, 2}), std::nullopt);
    // A default selection is the invalid one, as in a field that has no cursor yet.
    EXPECT_EQ(currentWordAtCursor(QStringLiteral("SUM"), TextSelection{}), std::nullopt);
}

TEST(ExpressionTextEditing, CompletionsListedForTheWord) {
    // The order matters: matches are expected in the order of this vocabulary, so {Status} comes
    // before SUM.
    const QList<AutocompleteSuggestion> all = {
        column("{Amount}"),
        column("{Status}"),
        column("{Unit price}"),
        column("#{Purchase}"),
        column("#{Purchase}.{Amount}"),
        function("SUM", "SUM()"),
        function("ABS", "ABS()"),
    };
    struct Case {
        const char* text;
        QStringList shown;  // "*" for the whole vocabulary
    };
    // Matching looks at the beginning, ignoring case and an opening brace: "s" finds {Status} and
    // SUM but not ABS. With an empty word the text before it decides: after AND in any case, a
    // comma or an open parenthesis the whole vocabulary is offered, after an operand nothing.
    // ORDER merely begins like OR, so it does not count as an operator.
    const Case cases[] = {
        {"|", {"*"}},
        {"S|", {"{Status}", "SUM"}},
        {"1 + s|", {"{Status}", "SUM"}},
        {"{Unit p|", {"{Unit price}"}},
        {"#{Purchase}.{A|", {"#{Purchase}.{Amount}"}},
        {"#{purchase}|", {"#{Purchase}", "#{Purchase}.{Amount}"}},
        {"{Amount}|", {}},   // typed in full
        {"{amount|", {}},    // the same without its closing brace
        {"Sx|", {}},         // nothing matches
        {"(1) S|", {}},      // ")" ends an operand
        {"{Amount} |", {}},  // after an operand
        {"{Amount} > 1 AnD |", {"*"}},
        {"NOT S|", {"{Status}", "SUM"}},
        {"IF(|", {"*"}},
        {"IF({Amount},|", {"*"}},
        {"1 <>|", {"*"}},
        {"1\n|", {"*"}},
        {"1 ORDER |", {}},
    };
    for (const Case& c : cases) {
        const Marked m = marked(c.text);
        QStringList got;
        const QList<AutocompleteSuggestion> visible = visibleSuggestions(all, true, m.text, m.cursor);
        if (visible == all)
            got << QStringLiteral("*");
        else
            for (const auto& s : visible) got << s.displayText;
        EXPECT_EQ(got, c.shown) << c.text;
    }
    // Without focus, a selection or a vocabulary, nothing is listed.
    EXPECT_TRUE(visibleSuggestions(all, false, QString(), TextSelection::collapsed(0)).isEmpty());
    EXPECT_TRUE(visibleSuggestions(all, true, QStringLiteral("SU"), TextSelection{0, 2}).isEmpty());
    EXPECT_TRUE(visibleSuggestions({}, true, QString(), TextSelection::collapsed(0)).isEmpty());
}

TEST(ExpressionTextEditing, BlockEnd) {
    struct Case {
        const char* text;
        int end;
    };
    // The end is exclusive: in "{Amount}" the closing brace is at 7, so the result is 8. Joined
    // parts form one block, which is why a cursor in "#{Purchase}" reaches 20. An unclosed brace,
    // or a line break before the closing one, leaves the end at the cursor.
    const Case cases[] = {
        {"{Am|ount} + 1", 8},
        {"SU|M(1)", 3},
        {"#{Purchase}.{Am|ount}", 20},
        {"#{Pur|chase}.{Amount} > 1", 20},
        {"#A|['C x'].B + 1", 11},
        {"{Am|", 3},
        {"{A|\n}", 2},
        {"1 + |", 4},
    };
    for (const Case& c : cases) {
        const Marked m = marked(c.text);
        EXPECT_EQ(blockEndFromCursor(m.text, m.cursor.extent), c.end) << c.text;
    }
}

TEST(ExpressionTextEditing, ApplyingACompletion) {
    struct Case {
        const char* text;
        AutocompleteSuggestion suggestion;
        const char* result;
    };
    // After a function the caret stands just before the closing parenthesis: "IF(,,)" has 6
    // characters and the caret goes to 5. When an argument list already follows, only the name is
    // inserted and the caret stays in front of that list. After a column the caret follows the
    // token.
    const Case cases[] = {
        {"S|", function("SUM", "SUM()"), "SUM(|)"},
        {"I|", function("IF", "IF(,,)"), "IF(,,|)"},
        {"1 + D|", function("DATE", "DATE(,,)"), "1 + DATE(,,|)"},
        {"S|(1)", function("SUM", "SUM()"), "SUM|(1)"},  // the argument list stays
        {"1 + |", column("{Amount}"), "1 + {Amount}|"},
        {"{Am|ount} + 1", column("{Amount}"), "{Amount}| + 1"},  // the whole token, not its first half
        {"#{Pur|chase}.{Amount}", column("#{Purchase}.{Status}"), "#{Purchase}.{Status}|"},
        {"{Unit p|", column("{Unit price}"), "{Unit price}|"},
        {"C|(", column("{C(x)}"), "{C(x)}|("},  // only functions keep the list
    };
    for (const Case& c : cases) {
        const Marked m = marked(c.text);
        std::optional<TextEdit> e = applySuggestion(m.text, m.cursor, c.suggestion);
        // Fatal, because the optional is dereferenced next; it is empty when the selection is a
        // range.
        ASSERT_TRUE(e.has_value()) << c.text;
        EXPECT_EQ(shown(*e), QString::fromUtf8(c.result)) << c.text;
    }
    EXPECT_EQ(applySuggestion(QStringLiteral("SU"), TextSelection{0, 2}, function("SUM", "SUM()")), std::nullopt);
}

TEST(ExpressionTextEditing, Insertions) {
    enum Kind { AtCursor, FunctionCall, ReplacingBlock };
    struct Case {
        Kind kind;
        const char* text;
        TextSelection selection;  // used when the text has no "|"
        const char* inserted;
        const char* result;
    };
    // A range is never replaced: text goes in at its base, so {3, 1} inserts at 3 and {1, 3} at 1.
    // A function call replaces the word around the cursor only when an argument list follows it;
    // otherwise it is added, as "SSUM()" shows.
    const Case cases[] = {
        {AtCursor, "a|b", {}, "X", "aX|b"},
        {AtCursor, "abcd", {3, 1}, "X", "abcX|d"},  // at the base; the selection stays
        {AtCursor, "ab", {}, " AND ", "ab AND |"},  // no selection: at the end
        {FunctionCall, "SU|M(1)", {}, "SUM()", "SUM|(1)"},
        {FunctionCall, "AB|S(1)", {}, "INT", "INT|(1)"},
        {FunctionCall, "1 + |", {}, "SUM()", "1 + SUM()|"},
        {FunctionCall, "S| + 1", {}, "SUM()", "SSUM()| + 1"},  // no list after the word
        {FunctionCall, "abcd", {1, 3}, "NOW()", "aNOW()|bcd"},
        {ReplacingBlock, "{Am|ount} > 1", {}, "#{Purchase}.{Amount}", "#{Purchase}.{Amount}| > 1"},
        {ReplacingBlock, "#{Pur|chase}.{Amount}", {}, "{Status}", "{Status}|"},
        {ReplacingBlock, "1 + |", {}, "{Status}", "1 + {Status}|"},
        {ReplacingBlock, "1 + 2", {5, 0}, "{Status}", "1 + 2{Status}|"},
    };
    for (const Case& c : cases) {
        Marked m{QString::fromUtf8(c.text), c.selection};
        // A bar in the text takes precedence over the selection given in the row.
        if (m.text.contains(QLatin1Char('|'))) m = marked(c.text);
        const QString inserted = QString::fromUtf8(c.inserted);
        const TextEdit e = c.kind == AtCursor       ? insertAtCursor(m.text, m.cursor, inserted)
                           : c.kind == FunctionCall ? insertFunctionCall(m.text, m.cursor, inserted)
                                                    : insertReplacingBlock(m.text, m.cursor, inserted);
        EXPECT_EQ(shown(e), QString::fromUtf8(c.result)) << c.text << " + " << c.inserted;
    }
}

}  // namespace
