#include "store/view_lists/list_sorter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace gridlark {

ListSorter::Kind ListSorter::kindOfType(const QString& columnType) {
    if (columnType == QLatin1String("NUMBER")) return Kind::number;
    if (columnType == QLatin1String("REFERENCE")) return Kind::reference;
    if (columnType == QLatin1String("STRING")) return Kind::text;
    return Kind::raw;
}

ListSorter::ListSorter(Kind kind, bool ascending, NumberReader readNumber)
    : kind_(kind), ascending_(ascending), readNumber_(std::move(readNumber)) {}

ListSorter::Prepared ListSorter::prepare(const std::optional<QString>& key) const {
    Prepared p;
    if (!key) {
        p.missing = true;
        return p;
    }
    switch (kind_) {
        case Kind::number: {
            std::optional<double> n;
            if (readNumber_) {
                n = readNumber_(*key);
            } else {
                bool ok = false;
                const double d = key->trimmed().toDouble(&ok);
                if (ok) n = d;
            }
            // NaN would break the ordering: it counts as 0 like any unreadable text.
            p.number = (n && !std::isnan(*n)) ? *n : 0.0;
            break;
        }
        case Kind::reference:
            // A label "-" names a row that was not found: it sorts with the lines without value.
            if (*key == QLatin1String("-")) {
                p.missing = true;
            } else {
                p.text = key->toLower();
            }
            break;
        case Kind::text:
            p.text = key->toLower();
            break;
        case Kind::raw:
            p.text = *key;
            break;
    }
    return p;
}

std::vector<int> ListSorter::order(const std::vector<std::optional<QString>>& keys) const {
    std::vector<Prepared> prepared;
    prepared.reserve(keys.size());
    for (const auto& k : keys) prepared.push_back(prepare(k));

    const bool numeric = kind_ == Kind::number;
    // Ascending comparison of two prepared keys: negative, zero or positive.
    auto compare = [numeric](const Prepared& a, const Prepared& b) -> int {
        if (a.missing || b.missing) {
            if (a.missing && b.missing) return 0;
            return a.missing ? 1 : -1;
        }
        if (numeric) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
        return QString::compare(a.text, b.text, Qt::CaseSensitive);
    };

    std::vector<int> positions(keys.size());
    std::iota(positions.begin(), positions.end(), 0);
    const bool asc = ascending_;
    // Stable: equal lines keep their row order, so a list does not reshuffle between loads.
    std::stable_sort(positions.begin(), positions.end(), [&](int x, int y) {
        const int c = compare(prepared[x], prepared[y]);
        return asc ? c < 0 : c > 0;
    });
    return positions;
}

}  // namespace gridlark
