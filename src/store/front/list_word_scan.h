#pragma once
// Finding a word in lower-cased UTF-8 search texts, as the searches typed over lists and over the
// grid do at every keystroke. The text is read 16 bytes at a time for the places whose byte is the
// word's first and whose byte n - 1 further is its last; only those are compared whole. The bytes
// of accented letters and common letters recur everywhere, but seldom both at the right distance.
#include <QByteArrayView>

#include <bit>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gridlark::listing {

// Where the word first lies in [from, end), or nullptr; an empty word lies at `from`.
inline const char* findWord(const char* from, const char* end, QByteArrayView word) {
    const size_t n = size_t(word.size());
    if (n == 0) return from;
    if (end - from < std::ptrdiff_t(n)) return nullptr;
    const char head = word[0];
    const char tail = word[qsizetype(n) - 1];
    // The first and last bytes found are the word when it has no more.
    auto isWord = [&](const char* at) { return n <= 2 || std::memcmp(at + 1, word.data() + 1, n - 2) == 0; };
    const char* at = from;
#if defined(__SSE2__)
    const __m128i heads = _mm_set1_epi8(head);
    const __m128i tails = _mm_set1_epi8(tail);
    for (; end - at >= std::ptrdiff_t(n + 15); at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + n - 1));
        for (unsigned m =
                 unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, heads), _mm_cmpeq_epi8(b, tails))));
             m; m &= m - 1) {
            const char* place = at + std::countr_zero(m);
            if (isWord(place)) return place;
        }
    }
#endif
    for (; end - at >= std::ptrdiff_t(n); ++at)
        if (*at == head && at[n - 1] == tail && isWord(at)) return at;
    return nullptr;
}

inline bool holdsWord(QByteArrayView text, QByteArrayView word) {
    return findWord(text.data(), text.data() + text.size(), word) != nullptr;
}

// Whether a UTF-8 text holds no character past U+00FF (no byte above C3): lower-casing it then
// changes ASCII capitals and the second byte of Latin-1 capitals (C3 80 to C3 9E, but C3 97) alone.
inline bool withinLatin1(QByteArrayView text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
#if defined(__SSE2__)
    const __m128i last = _mm_set1_epi8(char(0xC3));
    for (; end - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(bytes, last), last)) != 0xFFFF) return false;
    }
#endif
    for (; at != end; ++at)
        if (*at > 0xC3) return false;
    return true;
}

// The byte a text within Latin-1 has once lower-cased, from its byte and the one before it.
inline char lowerCasedLatin1Byte(unsigned char byte, unsigned char before) {
    if (unsigned(byte) - unsigned('A') < 26u) return char(byte + 0x20);
    if (before == 0xC3 && byte >= 0x80 && byte <= 0x9E && byte != 0x97) return char(byte + 0x20);
    return char(byte);
}

// The byte that lower-cases to `byte` in a text within Latin-1, when another than itself may: an
// ASCII capital, or the second byte of a Latin-1 capital.
inline unsigned char latin1CapitalOf(unsigned char byte) {
    if (unsigned(byte) - unsigned('a') < 26u) return byte - 0x20;
    if (byte >= 0xA0 && byte <= 0xBE && byte != 0xB7) return byte - 0x20;
    return byte;
}

// Whether `place(at)` holds for one of the places of the bytes where the lower-cased word may
// begin once texts within Latin-1 among them are lower-cased, each asked in order: a byte that is
// the word's first or its capital with, n - 1 further, one that is its last or its capital. The
// word is not empty.
template <typename Place>
bool anyLowerCasedPlace(QByteArrayView bytes, QByteArrayView word, Place place) {
    const qsizetype n = word.size();
    if (bytes.size() < n) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto head = static_cast<unsigned char>(word[0]);
    const auto tail = static_cast<unsigned char>(word[n - 1]);
    const unsigned char headCapital = latin1CapitalOf(head);
    const unsigned char tailCapital = latin1CapitalOf(tail);
    qsizetype at = 0;
    const qsizetype places = bytes.size() - n + 1;
#if defined(__SSE2__)
    const __m128i heads = _mm_set1_epi8(char(head));
    const __m128i headCapitals = _mm_set1_epi8(char(headCapital));
    const __m128i tails = _mm_set1_epi8(char(tail));
    const __m128i tailCapitals = _mm_set1_epi8(char(tailCapital));
    for (; places - at >= 16; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n - 1));
        const __m128i first = _mm_or_si128(_mm_cmpeq_epi8(a, heads), _mm_cmpeq_epi8(a, headCapitals));
        const __m128i last = _mm_or_si128(_mm_cmpeq_epi8(b, tails), _mm_cmpeq_epi8(b, tailCapitals));
        for (unsigned m = unsigned(_mm_movemask_epi8(_mm_and_si128(first, last))); m; m &= m - 1)
            if (place(at + std::countr_zero(m))) return true;
    }
#endif
    for (; at < places; ++at) {
        const unsigned char a = data[at];
        const unsigned char b = data[at + n - 1];
        if ((a == head || a == headCapital) && (b == tail || b == tailCapital) && place(at)) return true;
    }
    return false;
}

// Whether the text, within Latin-1 (withinLatin1) and as it is, holds the lower-cased word once it
// is lower-cased, without lower-casing a copy: the places whose byte may lower-case to the word's
// first and whose byte n - 1 further to its last (each, or its capital) are compared whole.
inline bool holdsLowerCasedWord(QByteArrayView text, QByteArrayView word) {
    const qsizetype n = word.size();
    if (n == 0) return true;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const auto* lowered = reinterpret_cast<const unsigned char*>(word.data());
    return anyLowerCasedPlace(text, word, [&](qsizetype at) {
        for (qsizetype i = 0; i < n; ++i) {
            const unsigned char before = at + i > 0 ? data[at + i - 1] : 0;
            if (static_cast<unsigned char>(lowerCasedLatin1Byte(data[at + i], before)) != lowered[i]) return false;
        }
        return true;
    });
}

}  // namespace gridlark::listing
