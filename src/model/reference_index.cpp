/*
 * Edits one array of positions shared by every group, each group owning the slice that begins at
 * its start and runs over size entries. A slice can grow only at the end of the array, so an
 * insert first moves its group there. The slots left behind by moves and removals are counted in
 * unused_ until a rewrite of the array drops them.
 */
#include "model/reference_index.h"

#include "platform/memory.h"

namespace gridlark {

void ReferenceIndex::allocatePositions(size_t count) {
    positions_ = Positions(count);
    unused_ = 0;
}

void ReferenceIndex::insertPosition(int group, int row) {
    Group& held = groups_[size_t(group)];
    if (size_t(held.start) + held.size != positions_.size()) {
        // The group moves to the end, where it can grow; the room it leaves is unused.
        if (unused_ + held.size > 4096 && unused_ + held.size > positions_.size() / 2) {
            // Most of the array would be unused: it is written again with the groups in use only.
            Positions kept;
            kept.reserve(positions_.size() - unused_ + 1);
            for (size_t g = 0; g < groups_.size(); ++g) {
                Group& each = groups_[g];
                // The growing group is copied last, so that its slice ends the new array.
                if (int(g) == group) continue;
                const auto from = positions_.begin() + each.start;
                each.start = quint32(kept.size());
                kept.insert(kept.end(), from, from + each.size);
            }
            const auto from = positions_.begin() + held.start;
            const size_t start = kept.size();
            kept.insert(kept.end(), from, from + held.size);
            held.start = quint32(start);
            positions_ = std::move(kept);
            unused_ = 0;
        } else {
            const size_t start = positions_.size();
            positions_.reserve(start + held.size + 1);
            for (quint32 i = 0; i < held.size; ++i) positions_.push_back(positions_[held.start + i]);
            unused_ += held.size;
            held.start = quint32(start);
        }
    }
    const auto first = positions_.begin() + held.start;
    positions_.insert(std::lower_bound(first, positions_.end(), row), row);
    ++held.size;
}

bool ReferenceIndex::removePosition(int group, int row) {
    Group& held = groups_[size_t(group)];
    const auto first = positions_.begin() + held.start;
    const auto last = first + held.size;
    const auto found = std::find(first, last, row);
    if (found == last) return false;
    std::move(found + 1, last, found);
    if (size_t(held.start) + held.size == positions_.size()) {
        positions_.pop_back();
    } else {
        ++unused_;
    }
    --held.size;
    // The holder's cell supplies the group's key, so a remaining row takes over when the holder
    // leaves; remove() deals with an emptied group.
    if (held.holder == row && held.size > 0) held.holder = positions_[held.start];
    return true;
}

}  // namespace gridlark
