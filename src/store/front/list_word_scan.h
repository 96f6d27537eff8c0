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

}  // namespace gridlark::listing
