#include "store/view_lists/list_search.h"

#include <QRegularExpression>

namespace gridlark {

QStringList ListSearch::words(const QString& searchText) {
    // Unicode white space, a no-break space included: pasted text often carries one.
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return searchText.toLower().split(blanks, Qt::SkipEmptyParts);
}

QString ListSearch::haystack(const QStringList& texts) {
    QString out;
    for (const QString& t : texts) {
        if (t.isEmpty()) continue;
        if (!out.isEmpty()) out += QLatin1Char('\n');
        out += t.toLower();
    }
    return out;
}

bool ListSearch::matches(const QString& haystack, const QStringList& words) {
    for (const QString& w : words) {
        if (!haystack.contains(w, Qt::CaseSensitive)) return false;
    }
    return true;
}

std::vector<int> ListSearch::filter(const std::vector<QString>& haystacks, const QString& searchText) {
    const QStringList w = words(searchText);
    std::vector<int> out;
    out.reserve(haystacks.size());
    for (int i = 0; i < int(haystacks.size()); ++i) {
        if (w.isEmpty() || matches(haystacks[size_t(i)], w)) out.push_back(i);
    }
    return out;
}

void LabelSearch::setLabels(const QStringList& labels) {
    lower_.clear();
    lower_.reserve(labels.size());
    for (const QString& label : labels) lower_ << label.toLower();
    lastQuery_.clear();
    last_.clear();
    searched_ = false;
}

std::vector<int> LabelSearch::filter(const QString& query) {
    std::vector<int> found;
    if (searched_ && !lastQuery_.isEmpty() && query.contains(lastQuery_)) {
        found.reserve(last_.size());
        for (const int i : last_)
            if (lower_[i].contains(query)) found.push_back(i);
    } else {
        found.reserve(size_t(lower_.size()));
        for (int i = 0; i < int(lower_.size()); ++i)
            if (query.isEmpty() || lower_[i].contains(query)) found.push_back(i);
    }
    lastQuery_ = query;
    last_ = found;
    searched_ = true;
    return found;
}

}  // namespace gridlark
