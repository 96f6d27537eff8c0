/*
 * Filters lists by typed text in two ways. ListSearch is stateless and keeps lines that hold every
 * typed word, in any order. LabelSearch looks for the query as one piece in labels packed into a
 * single byte text, and remembers its last query and result to narrow the next search; setLabels
 * replaces the labels and drops that memory.
 */
#include "store/view_lists/list_search.h"

#include "store/front/list_word_scan.h"

#include <QRegularExpression>

#include <algorithm>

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

// The comparison is case-sensitive, so both sides must already be lower-cased. An empty word list
// matches everything.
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
    starts_.clear();
    starts_.reserve(size_t(labels.size()) + 1);
    for (const QString& label : labels) {
        starts_.push_back(lower_.size());
        lower_ += label.toLower().toUtf8();
    }
    // The closing offset gives the last label an end as well. Labels Ab and é are stored as four
    // bytes with offsets 0, 2, 4.
    starts_.push_back(lower_.size());
    // The remembered positions refer to the previous labels and would be wrong for the new ones.
    lastQuery_.clear();
    last_.clear();
    searched_ = false;
}

bool LabelSearch::holds(int label, QByteArrayView query) const {
    const qsizetype from = starts_[size_t(label)];
    return listing::holdsWord(QByteArrayView(lower_.constData() + from, starts_[size_t(label) + 1] - from), query);
}

std::vector<int> LabelSearch::filter(const QString& query) {
    const QByteArray needle = query.toUtf8();
    const int count = int(starts_.size()) - 1;
    std::vector<int> found;
    // A label holding the new query also holds any part of it, so going from "an" to "ann"
    // rechecks just the kept labels, while going back to "an" searches them all.
    if (searched_ && !lastQuery_.isEmpty() && query.contains(lastQuery_)) {
        found.reserve(last_.size());
        for (const int i : last_)
            if (holds(i, needle)) found.push_back(i);
    } else if (query.isEmpty()) {
        // Before any setLabels call the count is -1, hence the floor of 0.
        found.resize(size_t(std::max(count, 0)));
        for (int i = 0; i < count; ++i) found[size_t(i)] = i;
    } else {
        // Every label read as one text: each place the query lies is taken when it lies within one
        // label, and the search goes on at the next label.
        const char* const base = lower_.constData();
        const char* const end = base + lower_.size();
        const qsizetype n = needle.size();
        int label = 0;
        for (const char* at = base; (at = listing::findWord(at, end, needle)) != nullptr;) {
            // Moves to the label containing the byte found; empty labels are passed over because
            // their end equals their start.
            const qsizetype place = at - base;
            while (starts_[size_t(label) + 1] <= place) ++label;
            // With labels ab and cd, the query bc is found at byte 1 but would end at 3, past the
            // first label's end at 2, so it is rejected.
            if (place + n <= starts_[size_t(label) + 1]) {
                found.push_back(label);
                at = base + starts_[size_t(label) + 1];
                ++label;
                // Past the last label there is no end offset left to read.
                if (label >= count) break;
            } else {
                ++at;
            }
        }
    }
    lastQuery_ = query;
    last_ = found;
    searched_ = true;
    return found;
}

}  // namespace gridlark
