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
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace gridlark::listing {

#if defined(__x86_64__) && defined(__GNUC__)
// The same search 32 bytes at a time, on a processor that has the instructions for it (a first
// keystroke reads every text of a sheet: twice the bytes a step reads about halves its time).
// Returns where the word lies, nullptr where it does not, or `end` after reading every place from
// which 32 bytes and the word fit: the caller reads the rest.
__attribute__((target("avx2"))) inline const char* findWordWide(const char* at, const char* end, QByteArrayView word,
                                                                const char** stop) {
    const size_t n = size_t(word.size());
    const __m256i heads = _mm256_set1_epi8(word[0]);
    const __m256i tails = _mm256_set1_epi8(word[qsizetype(n) - 1]);
    for (; end - at >= std::ptrdiff_t(n + 31); at += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + n - 1));
        for (unsigned m = unsigned(
                 _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, heads), _mm256_cmpeq_epi8(b, tails))));
             m; m &= m - 1) {
            const char* place = at + std::countr_zero(m);
            if (n <= 2 || std::memcmp(place + 1, word.data() + 1, n - 2) == 0) return place;
        }
    }
    *stop = at;
    return nullptr;
}

// Whether the processor reads 32 bytes at a time (asked once).
inline bool readsWide() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}
#endif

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
#if defined(__x86_64__) && defined(__GNUC__)
    // Short texts (most cells) are read 16 bytes at a time below.
    if (end - at >= 128 && readsWide()) {
        if (const char* place = findWordWide(at, end, word, &at)) return place;
    }
#endif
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
