#pragma once
// What the grid's search texts and the search itself share: how the records of long texts are
// written, a bit for each byte and pair of adjacent bytes a text holds. Grid sources only.
#include <QByteArrayView>
#include <QtGlobal>
#include <array>
#include <cstddef>

namespace gridlark::grid {

// The pair of adjacent bytes at `at` and `at + 1`, as a number.
inline size_t pairAt(const char* at) { return size_t(uchar(at[0])) << 8 | uchar(at[1]); }

// Adds the bytes to a sketch: a printable ASCII character has a bit of its own, the bytes past 127
// share the bits of the control characters. Without a branch: whether a byte's bit lies in the
// first or the second word is as likely as not in a text of letters and spaces.
inline void addToSketch(std::array<quint64, 2>& sketch, QByteArrayView bytes) {
    quint64 low = 0;
    quint64 high = 0;
    for (const char ch : bytes) {
        const unsigned byte = uchar(ch);
        const unsigned bit = byte & (byte < 128 ? 127u : 31u);
        const quint64 mask = quint64(1) << (bit & 63);
        const quint64 upper = quint64(0) - quint64(bit >> 6);
        high |= mask & upper;
        low |= mask & ~upper;
    }
    sketch[0] |= low;
    sketch[1] |= high;
}

// Adds the pairs of adjacent bytes to a sketch, each at the bit `pairBit` gives it.
inline void addPairsToSketch(std::array<quint64, 4>& pairs, QByteArrayView bytes, const quint8* pairBit) {
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        const unsigned bit = pairBit[pairAt(bytes.data() + i)];
        pairs[bit >> 6] |= quint64(1) << (bit & 63);
    }
}

}  // namespace gridlark::grid
