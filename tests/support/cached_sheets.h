#pragma once
// What a store holds of its loaded sheets, as texts to compare: two stores that must hold the
// same sheets (read another way, or updated in place instead of read again) give the same lines.
#include <QStringList>

namespace gridlark {
class AsyncStore;
}

namespace gridlark::test {

// Every cached sheet of the store: its rows in order (cells in order, with their kind), its key
// index and its reference indexes.
QStringList cachedSheetsSnapshot(const AsyncStore& store);

}  // namespace gridlark::test
