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

}  // namespace gridlark
