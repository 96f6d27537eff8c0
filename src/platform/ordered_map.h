#pragma once
// Every map of the model and the store keeps insertion order.
#include <QHash>
#include <QString>
#include <tsl/ordered_map.h>

namespace gridlark {

struct QStringHasher {
    size_t operator()(const QString& s) const noexcept { return qHash(s); }
};

template <typename K, typename V,
          typename Hash = std::conditional_t<std::is_same_v<K, QString>, QStringHasher, std::hash<K>>>
using OrderedMap = tsl::ordered_map<K, V, Hash>;

}  // namespace gridlark
