#include "model/key_index.h"

#include "platform/memory.h"

#include <QChar>
#include <utility>

namespace gridlark {

namespace {
// The hash of a sequence of code points: the same for a text in UTF-8 and in UTF-16.
struct PointHash {
    quint64 state = 0xcbf29ce484222325ull;
    void add(char32_t point) { state = (state ^ point) * 0x100000001b3ull; }
    quint32 finish() const {
        quint64 h = state;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return quint32(h);
    }
};
}  // namespace

quint32 KeyIndex::hashOf(QUtf8StringView key) {
    PointHash hash;
    const auto* at = reinterpret_cast<const unsigned char*>(key.data());
    const auto* const end = at + key.size();
    while (at != end) {
        const unsigned char first = *at;
        if (first < 0x80) {
            hash.add(first);
            ++at;
            continue;
        }
        // The texts hashed are well-formed UTF-8; a stray byte stands for itself, out of the range
        // of code points.
        const int size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (size == 1 || end - at < size) {
            hash.add(0x110000 + first);
            ++at;
            continue;
        }
        char32_t point = first & (0x7F >> size);
        for (int i = 1; i < size; ++i) point = (point << 6) | (at[i] & 0x3F);
        hash.add(point);
        at += size;
    }
    return hash.finish();
}

quint32 KeyIndex::hashOf(QStringView key) {
    PointHash hash;
    const char16_t* at = key.utf16();
    const char16_t* const end = at + key.size();
    while (at != end) {
        const char16_t unit = *at++;
        if (QChar::isHighSurrogate(unit) && at != end && QChar::isLowSurrogate(*at)) {
            hash.add(QChar::surrogateToUcs4(unit, *at++));
        } else {
            hash.add(unit);  // a lone surrogate stands for itself: no UTF-8 text holds it
        }
    }
    return hash.finish();
}

void KeyIndex::reserve(qsizetype keys) {
    if (size_t(keys) * 4 > slots_.size() * 3) grow(size_t(keys));
}

void KeyIndex::grow(size_t keys) {
    size_t capacity = 16;
    while (capacity * 3 < keys * 4) capacity *= 2;
    std::vector<Slot> fresh;
    fresh.reserve(capacity);
    adviseLargePages(fresh.data(), capacity * sizeof(Slot));
    fresh.resize(capacity);
    std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
        if (slot.row < 0) continue;
        size_t at = slot.hash & mask_;
        while (slots_[at].row >= 0) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

void KeyIndex::erase(size_t at) {
    // The entries after the gap that would no longer be found across it move into it.
    size_t gap = at;
    for (size_t next = (gap + 1) & mask_;; next = (next + 1) & mask_) {
        const Slot& slot = slots_[next];
        if (slot.row < 0) break;
        const size_t home = slot.hash & mask_;
        // Whether `home` lies cyclically in (gap, next]: then the entry stays.
        const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
        if (stays) continue;
        slots_[gap] = slot;
        gap = next;
    }
    slots_[gap] = Slot();
    --count_;
}

}  // namespace gridlark
