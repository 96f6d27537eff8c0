#pragma once
// Ordering of list lines by one column. Equal keys are gathered first, so that each distinct key
// is read once (a number parsed once, a label lower-cased once) and the distinct keys alone are
// compared; the lines then take their key's rank in one counting pass, which keeps equal lines in
// their order.
#include <QByteArrayView>
#include <QString>
#include <QUtf8StringView>
#include <cstdint>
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

    using NumberReader = std::function<std::optional<double>(const QString&)>;

    // The lines' keys, one per line in line order. One line's key: for `reference` the line's
    // label in the column, for the others the raw text of its value; none when the line has no
    // value there. A key seen before is not stored again.
    class Keys {
    public:
        explicit Keys(qsizetype lines = 0);
        void addNone();
        void add(const QString& text);
        // The text as UTF-8 bytes, read in place: they must stay as they are until the order is
        // made.
        void add(QUtf8StringView text);

        qsizetype lineCount() const { return qsizetype(keyOfLine_.size()); }
        qsizetype distinctCount() const { return qsizetype(texts_.size()); }

    private:
        friend class ListSorter;
        void add(QByteArrayView bytes, bool utf8, const QString* text);
        void grow();

        // Per distinct key: its text, the bytes it is known by (UTF-8 or UTF-16).
        std::vector<QString> texts_;
        std::vector<QByteArrayView> bytes_;
        std::vector<bool> utf8_;
        // Open addressing over the distinct keys: the hash's high half beside index + 1, 0 for a
        // free slot.
        std::vector<quint64> slots_;
        // Per line: the index of its distinct key, -1 for none.
        std::vector<int> keyOfLine_;
    };

    ListSorter(Kind kind, bool ascending, NumberReader readNumber = {});

    // Positions 0..n-1 of the lines in display order. Lines without a key go last when
    // ascending and first when descending; lines of equal keys keep their order.
    std::vector<int> order(const Keys& keys) const;
    std::vector<int> order(const std::vector<std::optional<QString>>& keys) const;

private:
    // The rank of each distinct key in ascending order (equal comparison forms share one), -1
    // for a key that counts as missing; returns how many ranks there are.
    int rankKeys(const Keys& keys, std::vector<int>& ranks) const;
    int rankNumbers(const Keys& keys, std::vector<int>& ranks) const;
    int rankTexts(const Keys& keys, std::vector<int>& ranks) const;

    Kind kind_;
    bool ascending_;
    NumberReader readNumber_;
};

}  // namespace gridlark
