#pragma once
#include "model/key_index.h"

#include <QtGlobal>
#include <algorithm>
#include <span>
#include <vector>

namespace gridlark {

// Referenced key -> positions of the rows that reference it, for one reference column, holding
// no key text: the rows referencing one key form a group, whose positions lie side by side in
// one array shared by every group, and groups are found through a key index over group numbers.
// A group's key is the text of the reference cell of one of the rows that reference it (the
// group's holder): the sheet reads the texts, the index keeps numbers only. A sheet references
// many keys, most of them a few times: one list and one text per key would cost several times
// the positions themselves.
class ReferenceIndex {
public:
    // How many different keys the rows reference.
    qsizetype size() const { return keys_.size(); }
    // The group of a key, -1 when no row references it. `is(row)` tells whether the reference
    // cell of the row is the key looked for.
    template <typename Is>
    int find(quint32 hash, Is is) const {
        return keys_.find(hash, [&](int group) { return is(groups_[size_t(group)].holder); });
    }
    // The positions filed under a group: ascending for an index whose positions are the
    // referencing rows, else in the order of the rows they were filed for.
    std::span<const int> positions(int group) const {
        const Group& held = groups_[size_t(group)];
        return {positions_.data() + held.start, held.size};
    }
    // The row whose reference cell holds the group's key.
    int holder(int group) const { return groups_[size_t(group)].holder; }
    // Every group, in the order they were made: for an index built at once, the order of their
    // holders in the sheet, whose cells a visit then reads one after the other.
    template <typename Visit>
    void forEach(Visit visit) const {
        forEachIn(0, groupCount(), visit);
    }
    // The groups numbered [from, to), in that order: the parts of a walk over every group.
    template <typename Visit>
    void forEachIn(qsizetype from, qsizetype to, Visit visit) const {
        to = std::min(to, groupCount());
        for (qsizetype group = std::max<qsizetype>(from, 0); group < to; ++group)
            if (groups_[size_t(group)].holder >= 0) visit(int(group));
    }
    // How many groups were made: those forgotten since keep their number.
    qsizetype groupCount() const { return qsizetype(groups_.size()); }

    // Hints for a build that hashes its keys ahead (KeyIndex::prefetch, firstAt): the group most
    // likely found under the key, -1 when none.
    void prefetch(quint32 hash) const { keys_.prefetch(hash); }
    int likelyGroup(quint32 hash) const { return keys_.firstAt(hash); }
    // Hints for lookups made ahead of their use: the memory of a group, and of its positions.
    void prefetchGroup(int group) const { prefetchMemory(&groups_[size_t(group)]); }
    void prefetchPositions(int group) const { prefetchMemory(positions_.data() + groups_[size_t(group)].start); }

    // Building, in two steps: each referencing row gets its key's group (intern), then every
    // row's position is filed at once (place).
    void reserve(qsizetype keys) {
        keys_.reserve(keys);
        groups_.reserve(size_t(keys));
    }
    // The group of the key of `row`, made (held by `row`) when no earlier row referenced that
    // key. `same(group)` tells whether the group's key is the row's.
    template <typename Same>
    int intern(quint32 hash, int row, Same same) {
        const int known = keys_.find(hash, same);
        if (known >= 0) return known;
        const int group = int(groups_.size());
        groups_.push_back(Group{0, 0, row});
        keys_.insert(hash, group, [](int) { return false; });
        return group;
    }
    // Files the positions: `groupOfRow[i]` is the group interned for the i-th row (-1 for a row
    // in no group) and `positionOf(i)` the position filed for it. A group's positions follow the
    // order of the rows.
    template <typename Groups, typename PositionOf>
    void place(const Groups& groupOfRow, PositionOf positionOf) {
        // Rows reference their groups in no order: the memory of a group, then of the place its
        // next position goes, is asked for some rows ahead. Once the groups outgrow the caches,
        // waiting for each in turn costs several times the rest of the work.
        constexpr size_t kAhead = 16;
        const size_t rows = groupOfRow.size();
        for (size_t i = 0; i < rows; ++i) {
            if (i + kAhead < rows && groupOfRow[i + kAhead] >= 0) prefetchGroup(groupOfRow[i + kAhead]);
            const int group = groupOfRow[i];
            if (group >= 0) ++groups_[size_t(group)].size;
        }
        quint32 total = 0;
        for (Group& group : groups_) {
            group.start = total;
            total += group.size;
            group.size = 0;
        }
        allocatePositions(total);
        for (size_t i = 0; i < rows; ++i) {
            if (i + 2 * kAhead < rows && groupOfRow[i + 2 * kAhead] >= 0) prefetchGroup(groupOfRow[i + 2 * kAhead]);
            if (i + kAhead < rows && groupOfRow[i + kAhead] >= 0) {
                const Group& next = groups_[size_t(groupOfRow[i + kAhead])];
                prefetchMemory(positions_.data() + next.start + next.size);
            }
            const int group = groupOfRow[i];
            if (group < 0) continue;
            Group& held = groups_[size_t(group)];
            positions_[held.start + held.size++] = positionOf(int(i));
        }
    }

    // Edits, for an index whose positions are the referencing rows (every key of the sheet names
    // one row). `is(row)` tells whether the reference cell of the row is the key.
    // Files the row under its key, its positions kept ascending; a key no row referenced gets
    // a group held by the row.
    template <typename Is>
    void add(quint32 hash, int row, Is is) {
        int group = find(hash, is);
        if (group < 0) {
            group = int(groups_.size());
            groups_.push_back(Group{quint32(positions_.size()), 0, row});
            keys_.insert(hash, group, [](int) { return false; });
        }
        insertPosition(group, row);
    }
    // Takes the row out of its key's group, while its cell still holds the key; false when it was
    // not filed. A group left empty is forgotten; one the row held is held by another of its rows.
    template <typename Is>
    bool remove(quint32 hash, int row, Is is) {
        const int group = find(hash, is);
        if (group < 0 || !removePosition(group, row)) return false;
        if (groups_[size_t(group)].size == 0) {
            keys_.remove(hash, [group](int candidate) { return candidate == group; });
            groups_[size_t(group)].holder = -1;
        }
        return true;
    }
    // Every position and holder goes through `move`.
    template <typename Move>
    void movePositions(Move move) {
        for (Group& group : groups_) {
            if (group.holder < 0) continue;
            group.holder = move(group.holder);
            for (quint32 i = 0; i < group.size; ++i) positions_[group.start + i] = move(positions_[group.start + i]);
        }
    }
    size_t heldBytes() const {
        return keys_.heldBytes() + groups_.capacity() * sizeof(Group) + positions_.capacity() * sizeof(int);
    }

private:
    struct Group {
        quint32 start = 0;
        quint32 size = 0;
        qint32 holder = -1;  // -1: a group forgotten after its last row left it
    };
    using Positions = std::vector<int, LargePageAllocator<int>>;
    void allocatePositions(size_t count);
    void insertPosition(int group, int row);
    bool removePosition(int group, int row);

    KeyIndex keys_;
    std::vector<Group, LargePageAllocator<Group>> groups_;
    Positions positions_;
    // Positions no group uses any more, left by edits.
    size_t unused_ = 0;
};

}  // namespace gridlark
