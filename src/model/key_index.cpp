#include "model/key_index.h"

#include "platform/memory.h"

#include <QChar>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

namespace gridlark {

namespace {
// The last mix of both hashes below, so that their low bits (the buckets) depend on every input bit.
quint32 keyIndexFinalMix(quint64 h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return quint32(h);
}

// The hash of a sequence of code points: the same for a text in UTF-8 and in UTF-16.
struct PointHash {
    quint64 state = 0xcbf29ce484222325ull;
    void add(char32_t point) { state = (state ^ point) * 0x100000001b3ull; }
    quint32 finish() const { return keyIndexFinalMix(state); }
};

// The hash of an ASCII text, 8 characters a step, each character a byte of a little-endian word
// whichever form the text comes in: most keys are short ASCII codes, and hashing them a code
// point at a time costs more than finding their place.
struct AsciiHash {
    quint64 state;
    explicit AsciiHash(qsizetype size) : state(0x9E3779B97F4A7C15ull ^ quint64(size)) {}
    void add(quint64 word) {
        state = (state ^ word) * 0xbf58476d1ce4e5b9ull;
        state ^= state >> 31;
    }
    quint32 finish() const { return keyIndexFinalMix(state); }
};

// Up to 8 characters from `at` as the bytes of a word, the first the lowest; false when one is
// not ASCII.
bool asciiWord(const char* at, qsizetype count, quint64& word) {
    word = 0;
    if (count == 8) {
        std::memcpy(&word, at, 8);
        if constexpr (std::endian::native == std::endian::big) word = qFromLittleEndian(word);
    } else {
        for (qsizetype i = 0; i < count; ++i) word |= quint64(static_cast<unsigned char>(at[i])) << (8 * i);
    }
    return (word & 0x8080808080808080ull) == 0;
}

bool asciiWord(const char16_t* at, qsizetype count, quint64& word) {
    word = 0;
    char16_t any = 0;
    for (qsizetype i = 0; i < count; ++i) {
        any |= at[i];
        word |= quint64(at[i] & 0xFF) << (8 * i);
    }
    return any < 0x80;
}

// The ASCII hash of the text, none when the text is not ASCII.
template <typename Unit>
std::optional<quint32> asciiHashOf(const Unit* at, qsizetype size) {
    AsciiHash hash(size);
    quint64 word = 0;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        if (!asciiWord(at + i, 8, word)) return std::nullopt;
        hash.add(word);
    }
    if (i == size) return hash.finish();
    if constexpr (sizeof(Unit) == 1) {
        if (size >= 8) {
            // The last 8 bytes, those already hashed shifted out: one read instead of one a byte.
            if (!asciiWord(at + size - 8, 8, word)) return std::nullopt;
            hash.add(word >> (8 * (8 - (size - i))));
            return hash.finish();
        }
    }
    if (!asciiWord(at + i, size - i, word)) return std::nullopt;
    hash.add(word);
    return hash.finish();
}
}  // namespace

quint32 KeyIndex::hashOf(QUtf8StringView key) {
    if (const std::optional<quint32> ascii = asciiHashOf(reinterpret_cast<const char*>(key.data()), key.size()))
        return *ascii;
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
    if (const std::optional<quint32> ascii = asciiHashOf(key.utf16(), key.size())) return *ascii;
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
    // At most 7 keys in 10 places once grown: a lookup probes few places past the key's first,
    // and keys added later fit until 3 in 4 places are taken.
    const size_t capacity = std::max<size_t>(16, keys + keys * 3 / 7 + 1);
    Slots fresh(capacity);
    Slots old = std::exchange(slots_, std::move(fresh));
    for (const Slot& slot : old) {
        if (slot.row < 0) continue;
        size_t at = home(slot.hash);
        while (slots_[at].row >= 0) at = next(at);
        slots_[at] = slot;
    }
}

void KeyIndex::erase(size_t at) {
    // The entries after the gap that would no longer be found across it move into it.
    size_t gap = at;
    for (size_t later = next(gap);; later = next(later)) {
        const Slot& slot = slots_[later];
        if (slot.row < 0) break;
        const size_t first = home(slot.hash);
        // Whether `first` lies cyclically in (gap, later]: then the entry stays.
        const bool stays = gap <= later ? (gap < first && first <= later) : (gap < first || first <= later);
        if (stays) continue;
        slots_[gap] = slot;
        gap = later;
    }
    slots_[gap] = Slot();
    --count_;
}

}  // namespace gridlark
