#include "store/view_lists/list_sorter.h"

#include <QHashFunctions>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace gridlark {

ListSorter::Kind ListSorter::kindOfType(const QString& columnType) {
    if (columnType == QLatin1String("NUMBER")) return Kind::number;
    if (columnType == QLatin1String("REFERENCE")) return Kind::reference;
    if (columnType == QLatin1String("STRING")) return Kind::text;
    return Kind::raw;
}

ListSorter::Keys::Keys(qsizetype lines) {
    // Room reserved and never written costs no memory: the lists grow without being copied even
    // when every line has its own key.
    const size_t count = size_t(std::max<qsizetype>(lines, 0));
    keyOfLine_.reserve(count);
    texts_.reserve(count);
    bytes_.reserve(count);
}

void ListSorter::Keys::addNone() { keyOfLine_.push_back(-1); }

void ListSorter::Keys::add(const QString& text) {
    add(QByteArrayView(reinterpret_cast<const char*>(text.constData()), text.size() * qsizetype(sizeof(QChar))), false,
        &text);
}

void ListSorter::Keys::add(QUtf8StringView text) { add(QByteArrayView(text.data(), text.size()), true, nullptr); }

void ListSorter::Keys::grow() {
    const size_t size = std::max<size_t>(1024, slots_.size() * 2);
    std::vector<quint64> wider(size, 0);
    const size_t mask = size - 1;
    for (const quint64 slot : slots_) {
        if (!slot) continue;
        size_t i = size_t(slot >> 32) & mask;
        while (wider[i]) i = (i + 1) & mask;
        wider[i] = slot;
    }
    slots_ = std::move(wider);
}

void ListSorter::Keys::add(QByteArrayView bytes, bool utf8, const QString* text) {
    // The same text reached as UTF-8 and as UTF-16 is kept twice: both get the same rank.
    const size_t hash = qHash(bytes, utf8 ? 1 : 0);
    const quint32 tag = quint32(hash ^ (hash >> 32));
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    for (; slots_[i]; i = (i + 1) & mask) {
        if (quint32(slots_[i] >> 32) != tag) continue;
        const size_t k = size_t(quint32(slots_[i]) - 1);
        const QByteArrayView known = bytes_[k];
        if (utf8_[k] == utf8 && known.size() == bytes.size() &&
            (bytes.isEmpty() || std::memcmp(known.data(), bytes.data(), size_t(bytes.size())) == 0)) {
            keyOfLine_.push_back(int(k));
            return;
        }
    }
    const size_t k = texts_.size();
    slots_[i] = (quint64(tag) << 32) | quint64(k + 1);
    if (utf8) {
        texts_.push_back(QString::fromUtf8(bytes));
        bytes_.push_back(bytes);
    } else {
        // The kept copy shares the caller's characters, so they stay readable for later lookups.
        texts_.push_back(*text);
        const QString& kept = texts_.back();
        bytes_.push_back(QByteArrayView(reinterpret_cast<const char*>(kept.constData()), bytes.size()));
    }
    utf8_.push_back(utf8);
    keyOfLine_.push_back(int(k));
}

ListSorter::ListSorter(Kind kind, bool ascending, NumberReader readNumber)
    : kind_(kind), ascending_(ascending), readNumber_(std::move(readNumber)) {}

int ListSorter::rankNumbers(const Keys& keys, std::vector<int>& ranks) const {
    std::vector<std::pair<double, int>> values;
    values.reserve(keys.texts_.size());
    for (size_t k = 0; k < keys.texts_.size(); ++k) {
        const QString& text = keys.texts_[k];
        std::optional<double> n;
        if (readNumber_) {
            n = readNumber_(text);
        } else {
            bool ok = false;
            const double d = text.trimmed().toDouble(&ok);
            if (ok) n = d;
        }
        // NaN would break the ordering: it counts as 0 like any unreadable text.
        values.emplace_back((n && !std::isnan(*n)) ? *n : 0.0, int(k));
    }
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    int rank = -1;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == 0 || values[i - 1].first < values[i].first) ++rank;
        ranks[size_t(values[i].second)] = rank;
    }
    return rank + 1;
}

namespace {

// A comparison form seen from `depth` on: its next four code units as one number (0 past its
// end), where its units are and how many.
struct Item {
    quint64 prefix;
    const char16_t* units;
    quint32 size;
    quint32 key;
};

// How many units a form has left from `depth`, counted up to 5 (5: more than a piece's four). A
// form that ends within the piece sorts before the longer ones of the same units: the count
// tells it apart from a form that holds a 0 unit there.
quint32 restOf(const Item& item, size_t depth) { return quint32(std::min<size_t>(item.size - depth, 5)); }

bool sameForm(const Item& a, const Item& b) {
    return a.size == b.size && std::equal(a.units, a.units + a.size, b.units);
}

// Sorts the forms by their code units, as texts compare: a piece of four units at a time is
// compared as one number over every form of a group, and only the groups equal so far go on to
// the next piece, so a comparison never walks two whole texts.
void sortForms(std::vector<Item>& items) {
    std::vector<std::tuple<size_t, size_t, size_t>> pending{{0, items.size(), 0}};
    while (!pending.empty()) {
        const auto [first, last, depth] = pending.back();
        pending.pop_back();
        bool alike = true;
        for (size_t i = first; i < last; ++i) {
            Item& item = items[i];
            quint64 prefix = 0;
            for (size_t u = depth; u < depth + 4; ++u) prefix = (prefix << 16) | (u < item.size ? item.units[u] : 0);
            item.prefix = prefix;
            alike = alike && prefix == items[first].prefix && restOf(item, depth) == restOf(items[first], depth);
        }
        // Forms that all begin alike (a shared "+33 " or "Client ") need no sort at that piece.
        auto before = [depth = depth](const Item& a, const Item& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : restOf(a, depth) < restOf(b, depth);
        };
        if (!alike) std::sort(items.begin() + qsizetype(first), items.begin() + qsizetype(last), before);
        for (size_t run = first; run < last;) {
            size_t end = run + 1;
            while (end < last && !before(items[run], items[end])) ++end;
            if (restOf(items[run], depth) == 5 && end - run > 1) pending.emplace_back(run, end, depth + 4);
            run = end;
        }
    }
}

}  // namespace

int ListSorter::rankTexts(const Keys& keys, std::vector<int>& ranks) const {
    // The comparison forms: a text that lower-casing leaves as it is shares its characters with
    // the key.
    std::vector<QString> forms;
    forms.reserve(keys.texts_.size());
    std::vector<Item> items;
    items.reserve(keys.texts_.size());
    for (size_t k = 0; k < keys.texts_.size(); ++k) {
        const QString& text = keys.texts_[k];
        // A label "-" names a row that was not found: it sorts with the lines without value.
        if (kind_ == Kind::reference && text == QLatin1String("-")) continue;
        forms.push_back(kind_ == Kind::raw ? text : text.toLower());
        const QString& form = forms.back();
        items.push_back(Item{0, reinterpret_cast<const char16_t*>(form.constData()), quint32(form.size()), quint32(k)});
    }
    sortForms(items);
    int rank = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 0 || !sameForm(items[i - 1], items[i])) ++rank;
        ranks[items[i].key] = rank;
    }
    return rank + 1;
}

int ListSorter::rankKeys(const Keys& keys, std::vector<int>& ranks) const {
    ranks.assign(keys.texts_.size(), -1);
    return kind_ == Kind::number ? rankNumbers(keys, ranks) : rankTexts(keys, ranks);
}

std::vector<int> ListSorter::order(const Keys& keys) const {
    std::vector<int> ranks;
    const int count = rankKeys(keys, ranks);
    // Buckets by rank: ascending, the missing ones after the last rank; descending, the ranks
    // reversed after the missing ones. Lines enter their bucket in line order, so equal lines
    // keep it.
    const bool ascending = ascending_;
    auto bucketOf = [&](int key) -> size_t {
        const int rank = key < 0 ? -1 : ranks[size_t(key)];
        if (ascending) return size_t(rank < 0 ? count : rank);
        return size_t(rank < 0 ? 0 : count - rank);
    };
    std::vector<int> starts(size_t(count) + 2, 0);
    for (const int key : keys.keyOfLine_) ++starts[bucketOf(key) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<int> positions(keys.keyOfLine_.size());
    for (size_t line = 0; line < keys.keyOfLine_.size(); ++line)
        positions[size_t(starts[bucketOf(keys.keyOfLine_[line])]++)] = int(line);
    return positions;
}

std::vector<int> ListSorter::order(const std::vector<std::optional<QString>>& keys) const {
    Keys gathered(qsizetype(keys.size()));
    for (const auto& key : keys) {
        if (key) {
            gathered.add(*key);
        } else {
            gathered.addNone();
        }
    }
    return order(gathered);
}

}  // namespace gridlark
