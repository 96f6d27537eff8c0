#pragma once
#include "platform/memory.h"

#include <QString>
#include <QUtf8StringView>
#include <QtGlobal>
#include <vector>

namespace gridlark {

// Key texts -> row positions, holding no text: each entry is a row position with its key's hash,
// and a key is told apart from another by the text of the row its entry names. The sheet reads
// the texts; the index only finds and keeps the entries. The same text gives the same hash
// whether it is given as UTF-8 or as UTF-16.
class KeyIndex {
public:
    static quint32 hashOf(QUtf8StringView key);
    static quint32 hashOf(QStringView key);

    qsizetype size() const { return count_; }
    void reserve(qsizetype keys);
    // The position filed under the key, -1 when none. `is(row)` tells whether the row's key is
    // the one looked for.
    template <typename Is>
    int find(quint32 hash, Is is) const {
        if (slots_.empty()) return -1;
        for (size_t at = home(hash);; at = next(at)) {
            const Slot& slot = slots_[at];
            if (slot.row < 0) return -1;
            if (slot.hash == hash && is(slot.row)) return slot.row;
        }
    }
    // Files the row under its key; a key already filed names the new row from now on.
    template <typename Is>
    void insert(quint32 hash, int row, Is is) {
        if (size_t(count_ + 1) * 4 > slots_.size() * 3) grow(size_t(count_ + 1) * 2);
        for (size_t at = home(hash);; at = next(at)) {
            Slot& slot = slots_[at];
            if (slot.row < 0) {
                slot = Slot{hash, row};
                ++count_;
                return;
            }
            if (slot.hash == hash && is(slot.row)) {
                slot.row = row;
                return;
            }
        }
    }
    // Forgets the key; false when it was not filed.
    template <typename Is>
    bool remove(quint32 hash, Is is) {
        if (slots_.empty()) return false;
        size_t at = home(hash);
        for (;; at = next(at)) {
            const Slot& slot = slots_[at];
            if (slot.row < 0) return false;
            if (slot.hash == hash && is(slot.row)) break;
        }
        erase(at);
        return true;
    }
    // Every filed position goes through `move`.
    template <typename Move>
    void movePositions(Move move) {
        for (Slot& slot : slots_)
            if (slot.row >= 0) slot.row = move(slot.row);
    }
    // Every filed position, in no order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const Slot& slot : slots_)
            if (slot.row >= 0) visit(slot.row);
    }
    size_t heldBytes() const { return slots_.capacity() * sizeof(Slot); }

    // Hints for a walk that hashes its keys a few rows ahead: entries of different keys lie far
    // apart, and a lookup that waits for each one's memory costs more than the rest of its work.
    // Asks for the memory of the key's first place.
    void prefetch(quint32 hash) const {
        if (!slots_.empty()) prefetchMemory(&slots_[home(hash)]);
    }
    // The position filed at the key's first place, whatever its key (-1 when that place is
    // empty): what a lookup of the key will most likely read next.
    int firstAt(quint32 hash) const { return slots_.empty() ? -1 : slots_[home(hash)].row; }

private:
    struct Slot {
        quint32 hash = 0;
        qint32 row = -1;  // -1: empty
    };
    using Slots = std::vector<Slot, LargePageAllocator<Slot>>;
    // Room for `keys` keys, with a margin for later ones.
    void grow(size_t keys);
    void erase(size_t at);
    // The first place of a key: the hash scaled to the number of places, so that any number will
    // do and the places are sized to the keys rather than to the next power of two, which could
    // leave nearly two thirds of them empty.
    size_t home(quint32 hash) const { return size_t((quint64(hash) * slots_.size()) >> 32); }
    size_t next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

    Slots slots_;
    qsizetype count_ = 0;
};

}  // namespace gridlark
