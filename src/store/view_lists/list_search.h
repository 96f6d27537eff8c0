#pragma once
// The search box of a list: the typed text, lower-cased and cut at white space, keeps the lines
// in which every word occurs in at least one shown text.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <vector>

namespace gridlark {

class ListSearch {
public:
    // The words of a search text: lower-cased, split at every run of white space, empty pieces
    // dropped. No words means no filtering.
    static QStringList words(const QString& searchText);

    // The texts of one line folded into one haystack: non-empty texts, lower-cased, joined by a
    // line feed. A word never holds white space, so it matches the haystack exactly when it
    // matches one of the texts.
    static QString haystack(const QStringList& texts);

    static bool matches(const QString& haystack, const QStringList& words);

    // Filters prepared haystacks; returns the positions that match, in order.
    static std::vector<int> filter(const std::vector<QString>& haystacks, const QString& searchText);
};

// Labels searched as the user types (a reference field's suggestions): each label is lower-cased
// once, as UTF-8 in one text (a query lies in a label exactly where its UTF-8 bytes lie in the
// label's, and one text is read far faster than a string per label), and a query that holds the
// last one looks only at the labels that one kept.
class LabelSearch {
public:
    void setLabels(const QStringList& labels);
    // The positions, in order, of the labels whose lower-cased text holds the query (given
    // lower-cased); every label for an empty query.
    std::vector<int> filter(const QString& query);

private:
    bool holds(int label, QByteArrayView query) const;

    // The lower-cased labels one after the other; label i is [starts_[i], starts_[i + 1]).
    QByteArray lower_;
    std::vector<qsizetype> starts_;
    QString lastQuery_;
    std::vector<int> last_;
    bool searched_ = false;
};

}  // namespace gridlark
