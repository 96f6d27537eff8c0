#pragma once
#include <QString>

#include <cstddef>

namespace gridlark {

// Latin letters with diacritics replaced by their base letters ("Élève" -> "Eleve").
QString foldAccents(const QString& text);

// SHA-256 digest as 64 lower-case hexadecimal digits.
QString sha256Hex(const QByteArray& data);
QString sha256Hex(const QString& text);  // of the UTF-8 bytes

// The length of the well-formed UTF-8 sequence at `at` (its first byte 0x80 or more), 0 for
// anything else: overlong forms, surrogates, code points past U+10FFFF, cut sequences.
inline std::size_t utf8SequenceAt(const unsigned char* at, const unsigned char* end) {
    const unsigned char first = at[0];
    std::size_t size = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        size = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        size = 3;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        size = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (std::size_t(end - at) < size || at[1] < low || at[1] > high) return 0;
    for (std::size_t i = 2; i < size; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF) return 0;
    return size;
}

}  // namespace gridlark
