#pragma once
// A row as code -> text: one row's cells, column code to raw cell text. The store's writes, its
// checks, the reference constraints and the undo records carry rows as RowValues. RawRow is the
// same row as the sheet copies hold it by the thousand: the same map kept in a vector rather than
// the default deque, since a deque allocates a large block for each small row.
#include "platform/ordered_map.h"

#include <QString>
#include <utility>
#include <vector>

namespace gridlark {

using RowValues = OrderedMap<QString, QString>;

using RawRow = tsl::ordered_map<QString, QString, QStringHasher, std::equal_to<QString>,
                                std::allocator<std::pair<QString, QString>>, std::vector<std::pair<QString, QString>>>;

}  // namespace gridlark
