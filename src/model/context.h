#pragma once
// The parent row of a list, form or reference field: its sheet and its key, either may be
// absent. The empty context (both absent) means no parent row.
#include <QString>
#include <optional>

namespace gridlark {

struct Context {
    std::optional<QString> sheetName;
    std::optional<QString> rowKey;

    static Context empty() { return {}; }
    // Both parts present and not empty: a parent row to filter on.
    bool isComplete() const { return sheetName && !sheetName->isEmpty() && rowKey && !rowKey->isEmpty(); }

    friend bool operator==(const Context&, const Context&) = default;
};

}  // namespace gridlark
