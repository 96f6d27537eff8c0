#pragma once
// A search typed over a long list nobody loaded yet: each row's words are tested as the walk over
// the rows reaches it, before its line is made, and only the lines that hold every word are
// made for the answer; the whole list follows for the next keystrokes.
#include "store/front/front_store_lists_parts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUtf8StringView>

#include <memory>
#include <span>
#include <vector>

namespace gridlark {

class NumberFormatDescriptor;
class UIValue;

namespace listing {

// The columns whose texts a search reads, in the view's order: each shown by its text, or by its
// reference label.
std::vector<LineColumn> searchedColumns(const ListDatas& list);

// By word (each as UTF-8): whether it may lie in the shown text of a finite number of that
// format. Such a text holds no letter but those of the format's pattern, unless the pattern shows
// a currency or an exponent.
std::vector<char> wordsANumberMayHold(const std::vector<QByteArray>& words, const NumberFormatDescriptor& format);
// The same for the shown text of a date of that pattern: one of numeric fields alone (years,
// months of one or two digits, days, hours, minutes, seconds) shows no letter at all.
std::vector<char> wordsADateMayHold(const std::vector<QByteArray>& words, const QString& pattern);
// The same for a value of that shape's kind and format: any word for a plain one.
std::vector<char> wordsAShapeMayHold(const std::vector<QByteArray>& words, const UIValue& shape);

// Whether a number or date cell of that raw text shows either that text or a number or date of
// its format, so that the words the format may hold are the only ones it may show: a short text
// without letters (a longer one could read as an infinite number).
inline unsigned codeUnitOf(char c) { return static_cast<unsigned char>(c); }
inline unsigned codeUnitOf(QChar c) { return c.unicode(); }
template <typename Raw>
bool showsAsItIsOrInItsFormat(const Raw& raw) {
    if (raw.size() > 20) return false;
    for (const auto c : raw) {
        const unsigned unit = codeUnitOf(c);
        if (unit >= 0x80 || (unit | 0x20u) - unsigned('a') < 26u) return false;
    }
    return true;
}

// What a walk tests each row against: the search's words and the list's searched columns.
struct RowSearch {
    QString text;
    std::vector<LineColumn> columns;
};

// The words of a search found in a row's shown texts, one column at a time, each text lower-cased
// as the lists' search texts are. One per thread: it keeps the shown texts of the values it
// formatted, by column.
class RowWords {
public:
    RowWords(const QString& search, size_t columns);
    RowWords(RowWords&&) noexcept;
    RowWords& operator=(RowWords&&) noexcept;
    ~RowWords();

    // A new row: every word missing again.
    void startRow();
    bool allFound() const { return missing_ == 0; }
    // The shown text of a label or of any text.
    void text(QStringView shown);
    // The shown text of a value (nothing for an empty one).
    void value(const UIValue& value);
    // The same for a value of searched column `column` that lives as long as this (a sheet's
    // cell): its shown text is kept for the same raw text met again.
    void heldValue(size_t column, const UIValue& value);
    // The shown text of a stored cell (its UTF-8 bytes, which live as long as this) of searched
    // column `column`, whose empty value is `prototype`.
    void stored(size_t column, QUtf8StringView raw, const UIValue& prototype);
    // Finds the missing words in a row's stored texts shown as they are, read where they lie
    // together: `bytes` holds the row's cells one after the other with what lies between them,
    // `cells` are the cells in that order and `read` says, by cell, whether it is such a text.
    // False, with nothing found, when one of those texts is not within Latin-1 (each is then read
    // on its own); true otherwise, no word still missing lying in any of them.
    bool findInStoredTexts(QByteArrayView bytes, std::span<const QUtf8StringView> cells, const std::vector<char>& read);
    // wordsANumberMayHold and wordsADateMayHold for the search's words.
    std::vector<char> wordsANumberMayHold(const NumberFormatDescriptor& format) const;
    std::vector<char> wordsADateMayHold(const QString& pattern) const;
    // Whether one of those words is still missing.
    bool anyMissingOf(const std::vector<char>& words) const;

private:
    struct Held;
    void scan();
    std::unique_ptr<Held> held_;
    std::vector<QByteArray> words_;
    std::vector<char> found_;
    size_t missing_ = 0;
};

// The positions, in order, of the lines among `among` (positions, in order) whose shown texts
// hold every word of the search.
std::vector<int> linesHoldingWords(const QList<FilteredLine>& lines, const RowSearch& search,
                                   const std::vector<int>& among);

// A walk that kept only the lines holding every word, with the whole list to follow.
struct LoadedLines {
    ListDatas list;
    // Only the lines that hold every word of the search (already ordered): the search was applied.
    bool searched = false;
    // For a search applied: the schema and every loaded sheet as the rows were read, and whether
    // its lines are those of the whole list for as long as those stay (nothing reads the clock).
    std::shared_ptr<const MetaDatas> metadatas;
    std::vector<SheetGeneration> madeFrom;
    bool lasting = false;
};

// The list of a request (FrontStore::loadList without a search); when `search` is given and the
// list's rows are walked on worker threads, only the lines that hold every word, and the list is
// then not kept.
Task<LoadedLines> loadLines(std::shared_ptr<AsyncStore> store, std::optional<QString> sheet, int index, Context context,
                            LoadListOptions options, std::shared_ptr<const RowSearch> search);

// The searches answered from the rows so far, the whole list following (read on the window thread).
inline int searchesAnsweredFromRows = 0;
// The searches answered from the lines an earlier search of the same request found, its words
// only added to (read on the window thread).
inline int searchesNarrowedFromAnswers = 0;

// The whole lists being built after a search answered from the rows, for the keystrokes that
// follow (a later keystroke over the same request waits for its list).
int wholeListsFollowing();

// The lines kept from earlier searches for the keystrokes that narrow them (let go once the whole
// list's texts are built).
int foundLinesKept();

}  // namespace listing
}  // namespace gridlark
