#pragma once
// Ordering of list lines by one column. Keys are read once per line (a number is parsed once,
// a label lower-cased once), then the lines are sorted by index: a comparison never parses.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace gridlark {

class ListSorter {
public:
    // How the sort column's values compare, from the column's type.
    enum class Kind {
        number,     // "NUMBER": read as numbers, unreadable texts count as 0
        reference,  // "REFERENCE": the referenced rows' labels, lower-cased; "-" counts as missing
        text,       // "STRING": lower-cased texts
        raw,        // anything else: raw texts (stored dates sort by time)
    };

    static Kind kindOfType(const QString& columnType);

    // One line's key: for `reference` the line's label in the column, for the others the raw
    // text of its value; none when the line has no value there.
    using NumberReader = std::function<std::optional<double>(const QString&)>;

    ListSorter(Kind kind, bool ascending, NumberReader readNumber = {});

    // Positions 0..n-1 of the given keys in display order. Lines without a key go last when
    // ascending and first when descending.
    std::vector<int> order(const std::vector<std::optional<QString>>& keys) const;

private:
    struct Prepared {
        bool missing = false;
        double number = 0;
        QString text;
    };
    Prepared prepare(const std::optional<QString>& key) const;

    Kind kind_;
    bool ascending_;
    NumberReader readNumber_;
};

}  // namespace gridlark
