// The grid's search: the cells whose shown text or label holds every word, read from the search
// texts on several threads, a keystroke that adds to the last one's words reading only what that
// one found.
#include "data_editor/viewer/grid_model.h"
#include "data_editor/viewer/grid_search_records.h"

#include "store/front/front_store_lists_parts.h"
#include "store/front/list_word_scan.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gridlark::grid {

// ---- search results ---------------------------------------------------------------------------

CellMatch SearchMatches::at(qsizetype index) const {
    const Data& d = *data_;
    // The last block with fewer cells before it than the index, then its rows in order.
    const size_t b = size_t(std::upper_bound(d.before.begin(), d.before.end(), index) - d.before.begin()) - 1;
    qsizetype left = index - d.before[b];
    quint64 rows = 0;
    for (size_t k = 0; k < d.columns.size(); ++k) rows |= d.column(k)[b];
    for (; rows; rows &= rows - 1) {
        const int i = std::countr_zero(rows);
        for (size_t k = 0; k < d.columns.size(); ++k) {
            if (!((d.column(k)[b] >> i) & 1)) continue;
            if (left == 0) return {int(b * 64) + i, d.columns[k]};
            --left;
        }
    }
    return {};
}

qsizetype SearchMatches::indexOf(CellMatch cell) const {
    if (!data_ || cell.row < 0 || cell.row >= data_->rows) return -1;
    const Data& d = *data_;
    const auto found = std::lower_bound(d.columns.begin(), d.columns.end(), cell.column);
    if (found == d.columns.end() || *found != cell.column) return -1;
    const size_t own = size_t(found - d.columns.begin());
    const size_t b = size_t(cell.row) / 64;
    const quint64 bit = quint64(1) << (cell.row % 64);
    if (!(d.column(own)[b] & bit)) return -1;
    // The cells of the block's earlier rows, then those of the row in the columns before.
    qsizetype index = d.before[b];
    for (size_t k = 0; k < d.columns.size(); ++k) {
        const quint64 word = d.column(k)[b];
        index += std::popcount(word & (bit - 1)) + (k < own && (word & bit) ? 1 : 0);
    }
    return index;
}

QList<CellMatch> SearchMatches::toList() const {
    QList<CellMatch> cells;
    if (!data_) return cells;
    const Data& d = *data_;
    cells.reserve(d.total);
    for (size_t b = 0; b < d.blocks(); ++b) {
        quint64 rows = 0;
        for (size_t k = 0; k < d.columns.size(); ++k) rows |= d.column(k)[b];
        for (; rows; rows &= rows - 1) {
            const int i = std::countr_zero(rows);
            for (size_t k = 0; k < d.columns.size(); ++k)
                if ((d.column(k)[b] >> i) & 1) cells.push_back({int(b * 64) + i, d.columns[k]});
        }
    }
    return cells;
}

namespace {
bool holdsWord(QByteArrayView cell, QByteArrayView word) {
    // Most cells are short: a plain loop on the word's first and last bytes costs less there
    // than setting up the 16-byte reads.
    const qsizetype n = word.size();
    if (cell.size() > 64) return listing::holdsWord(cell, word);
    const char head = word[0];
    const char tail = word[n - 1];
    for (qsizetype i = 0; i + n <= cell.size(); ++i)
        if (cell[i] == head && cell[i + n - 1] == tail && std::memcmp(cell.data() + i, word.data(), size_t(n)) == 0)
            return true;
    return false;
}

// Which texts of a column a search reads: every one, or when a keystroke narrows an earlier one,
// those that the earlier one found (no other can hold the new words), skipping the others. Each
// tells whether it reads a text, the next text it reads, and where the run of texts it reads from
// one of them ends: the bytes between two runs are never looked at.
struct EveryText {
    static bool has(size_t) { return true; }
    static size_t next(size_t text, size_t end) { return std::min(text, end); }
    static size_t runEnd(size_t, size_t end) { return end; }
};
// The texts marked 0xFF, a byte a text (the first of them for text `first`): the shared texts an
// earlier keystroke found, or the texts whose records leave them to be read.
struct TextsMarked {
    const quint8* marks = nullptr;
    size_t first = 0;
    bool has(size_t text) const { return marks[text - first] != 0; }
    size_t next(size_t text, size_t end) const {
        if (text >= end || marks[text - first]) return std::min(text, end);
        const void* at = std::memchr(marks + (text - first), 0xFF, end - text);
        return at ? size_t(static_cast<const quint8*>(at) - marks) + first : end;
    }
    size_t runEnd(size_t text, size_t end) const {
        if (text >= end) return end;
        const void* at = std::memchr(marks + (text - first), 0, end - text);
        return at ? size_t(static_cast<const quint8*>(at) - marks) + first : end;
    }
};
// The rows whose cell was found, a bit a row, in a column of one text a row.
struct RowsFound {
    const quint64* found = nullptr;
    bool has(size_t row) const { return (found[row / 64] >> (row % 64)) & 1; }
    size_t next(size_t row, size_t end) const { return firstWhere(row, end, 0); }
    size_t runEnd(size_t row, size_t end) const { return firstWhere(row, end, ~quint64(0)); }

private:
    // The first row from `row` whose bit differs from `flip`'s.
    size_t firstWhere(size_t row, size_t end, quint64 flip) const {
        while (row < end) {
            if (const quint64 rest = (found[row / 64] ^ flip) >> (row % 64))
                return std::min(end, row + size_t(std::countr_zero(rest)));
            row = (row / 64 + 1) * 64;
        }
        return end;
    }
};
// Of the texts `inner` reads, those of the blocks of texts whose record holds every byte of the
// words: a column of digits is not read for a word holding a letter.
template <typename Inner>
struct BlocksHolding {
    const std::array<quint64, 2>* blocks = nullptr;
    std::array<quint64, 2> need{};
    Inner inner;
    bool holds(size_t block) const {
        const std::array<quint64, 2>& b = blocks[block];
        return (((b[0] & need[0]) ^ need[0]) | ((b[1] & need[1]) ^ need[1])) == 0;
    }
    bool has(size_t text) const { return holds(text / SearchText::kTextsABlock) && inner.has(text); }
    size_t next(size_t text, size_t end) const {
        for (text = inner.next(text, end); text < end && !holds(text / SearchText::kTextsABlock);
             text = inner.next(std::min(end, (text / SearchText::kTextsABlock + 1) * SearchText::kTextsABlock), end)) {
        }
        return text;
    }
    size_t runEnd(size_t text, size_t end) const {
        const size_t run = inner.runEnd(text, end);
        size_t block = text / SearchText::kTextsABlock + 1;
        while (block * SearchText::kTextsABlock < run && holds(block)) ++block;
        return std::min(run, block * SearchText::kTextsABlock);
    }
};

// What a search's words need of one column's texts: the sketch bits of every byte and pair of
// them, and the words the sketches do not answer alone, to be read in the texts they let through.
// A sketch answers a word of one printable ASCII character, whose bit no other byte sets, and a word
// of two bytes whose pair has a bit of its own; a column without sketches reads every word, and one
// whose texts have a record of their bytes only (shorter texts) reads every word unless each is
// answered alone.
struct SketchNeed {
    SearchText::Sketch bits{};
    QList<QByteArray> read;
    // The longest word read, looked for first.
    qsizetype longest = 0;
    // For each word read, the bits of the column's common words that hold it: a text holding one of
    // them holds the word, one holding none of them nor any other word does not.
    std::vector<std::array<quint64, 2>> inWords;
    bool anyPairs = false;
    SketchNeed() = default;
    SketchNeed(const QList<QByteArray>& words, const SearchText& index) {
        for (const QByteArray& word : words) {
            addToSketch(bits.bytes, word);
            if (index.sketch.empty()) {
                read << word;
                continue;
            }
            const bool paired = !index.pairSketch.empty();
            if (paired) addPairsToSketch(bits.pairs, word, index.pairBit.data());
            const bool oneByte = word.size() == 1 && uchar(word[0]) >= 32 && uchar(word[0]) < 128;
            const bool ownPair = paired && word.size() == 2 && index.pairBit[pairAt(word.data())] < index.ownPairBits;
            if (oneByte || ownPair) continue;
            read << word;
            if (index.wordSketch.empty()) continue;
            std::array<quint64, 2>& in = inWords.emplace_back(std::array<quint64, 2>{0, 0});
            for (size_t i = 0; i < index.ownWords.size(); ++i)
                if (index.ownWords[i].contains(word)) in[i >> 6] |= quint64(1) << (i & 63);
        }
        // A column of shorter texts reads all the words through its bytes when one must be read.
        if (!index.sketch.empty() && index.wordSketch.empty() && !read.isEmpty()) read = words;
        for (qsizetype i = 1; i < read.size(); ++i)
            if (read[i].size() > read[longest].size()) longest = i;
        anyPairs = std::any_of(bits.pairs.begin(), bits.pairs.end(), [](quint64 w) { return w != 0; });
    }
};

// What the records of one long text tell of a search's words.
enum class Records { lacks, hold, toRead };

// The records of a column's long texts against what the words need: a text lacks them when its
// record misses a byte or a pair of the words, or when for some word read it holds neither a
// common word holding it nor any other word; it holds them when every byte and pair is answered
// alone and, for each word read, it holds a common word holding it; else it is to be read.
struct SketchedTexts {
    const SearchText& index;
    const SketchNeed& need;
    Records of(size_t text) const {
        const SearchText::Sketch& n = need.bits;
        const std::array<quint64, 2>& b = index.sketch[text];
        if ((((b[0] & n.bytes[0]) ^ n.bytes[0]) | ((b[1] & n.bytes[1]) ^ n.bytes[1])) != 0) return Records::lacks;
        if (need.anyPairs) {
            const std::array<quint64, 4>& p = index.pairSketch[text];
            if ((((p[0] & n.pairs[0]) ^ n.pairs[0]) | ((p[1] & n.pairs[1]) ^ n.pairs[1]) |
                 ((p[2] & n.pairs[2]) ^ n.pairs[2]) | ((p[3] & n.pairs[3]) ^ n.pairs[3])) != 0)
                return Records::lacks;
        }
        constexpr quint64 other = quint64(1) << 63;
        bool answered = true;
        const std::array<quint64, 2>& w = index.wordSketch[text];
        for (const std::array<quint64, 2>& in : need.inWords) {
            if (((w[0] & in[0]) | (w[1] & in[1])) != 0) continue;
            if ((w[1] & other) == 0) return Records::lacks;
            answered = false;
        }
        return answered ? Records::hold : Records::toRead;
    }
};

// Calls `found(text)`, in order, for each of the texts first..end-1 of one column that `reading`
// lets it read and that holds every word. The longest word is looked for across each run of texts
// to read at once, 16 bytes at a time, by its first and last bytes; a place found is compared
// whole, then the other words are looked for in the text it lies in, and the reading goes on at
// the next text to read: the rest of this one is decided. Nothing is called between places, so a
// word found in most texts costs little more than one found nowhere; the bytes between two runs
// are skipped, so a keystroke narrowing an earlier one reads little more than what that one found.
template <typename Reading, typename Found>
void matchTexts(const SearchText& index, const QList<QByteArray>& words, qsizetype longest, size_t first, size_t end,
                const Reading& reading, Found found) {
    if (index.start.size() < 2) return;
    end = std::min(end, index.start.size() - 1);
    size_t text = reading.next(first, end);
    if (text >= end) return;
    const QByteArrayView word = words[longest];
    const size_t n = size_t(word.size());
    const char* blob = index.blob.constData();
    const quint32* start = index.start.data();
    const char* stop = blob + start[end];
    // The run of texts to read that `text` lies in ends before text `runEnd`, whose first byte is
    // `limit`: no place from there on is looked at.
    size_t runEnd = reading.runEnd(text, end);
    const char* limit = blob + start[runEnd];
    // Moves the reading to the text to read `next` (the end when none is left), where it goes on.
    auto readFrom = [&](size_t next) {
        // A reading that skips texts (blocks, runs) stops at the end: a text past it has no start
        // to read, and one past the column's last would send the reading through other memory.
        Q_ASSERT(next <= end);
        text = next;
        if (text >= runEnd && text < end) {
            runEnd = reading.runEnd(text, end);
            limit = blob + start[runEnd];
        }
        return blob + start[text];
    };
    // Whether the text holding the place `at` (whose first and last bytes are the word's, within
    // the run) is decided: the word lies there whole or not.
    auto decides = [&](const char* at) {
        while (blob + start[text + 1] <= at) ++text;
        const char* cell = blob + start[text];
        const char* cellEnd = blob + start[text + 1] - 1;
        // A word holding a 0 byte (U+0000 typed) can run over the byte that ends the text: that
        // is no place in it, and a later place in the same text may still be one.
        if (at + n > cellEnd) return false;
        if (n > 2 && std::memcmp(at + 1, word.data() + 1, n - 2) != 0) return false;
        const QByteArrayView shown(cell, cellEnd - cell);
        for (qsizetype i = 0; i < words.size(); ++i)
            if (i != longest && !holdsWord(shown, words[i])) return true;
        found(text);
        return true;
    };
    const char* at = blob + start[text];
#if defined(__SSE2__)
    const __m128i heads = _mm_set1_epi8(word[0]);
    const __m128i tails = _mm_set1_epi8(word[qsizetype(n) - 1]);
    // The places among the 16 bytes from `from` whose first and last bytes are the word's.
    auto places = [&](const char* from) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 1));
        return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, heads), _mm_cmpeq_epi8(b, tails))));
    };
    const std::ptrdiff_t span = std::ptrdiff_t(n + 15);
    while (true) {
        if (at >= limit) at = readFrom(reading.next(runEnd, end));
        if (stop - at < span) break;
        // Most of the bytes hold no place: they are read 32 at a time until some do.
        unsigned m = 0;
        for (; stop - at >= span + 16 && at < limit; at += 32) {
            m = places(at) | places(at + 16) << 16;
            if (m) break;
        }
        if (!m) {
            if (at >= limit) continue;
            if (stop - at < span) break;
            m = places(at);
            if (!m) {
                at += 16;
                continue;
            }
        }
        const char* next = at + (m >> 16 ? 32 : 16);
        // Places past the run lie in texts not to be read.
        if (limit - at < 32) m &= (1u << (limit - at)) - 1;
        for (; m; m &= m - 1) {
            if (decides(at + std::countr_zero(m))) {
                next = readFrom(reading.next(text + 1, end));
                break;
            }
        }
        at = next;
    }
#endif
    for (; stop - at >= std::ptrdiff_t(n); ++at) {
        if (at >= limit) {
            at = readFrom(reading.next(runEnd, end));
            if (stop - at < std::ptrdiff_t(n)) break;
        }
        if (at[0] == word[0] && at[n - 1] == word[qsizetype(n) - 1] && decides(at))
            at = readFrom(reading.next(text + 1, end)) - 1;
    }
}

// The same, with the texts' records when the column has them: a text whose records lack what the
// words need is skipped, one whose records answer every word is found unread, and the others are
// read. A column of shorter texts skips the blocks of texts whose record lacks a byte of them.
template <typename Reading, typename Found>
void findTexts(const SearchText& index, const SketchNeed& need, size_t first, size_t end, const Reading& reading,
               Found found) {
    // A column of shorter texts whose records of each text's bytes do not answer every word is read
    // through its blocks' records: its bytes read 16 at a time cost less than a text at a time.
    if (index.sketch.empty() || (index.wordSketch.empty() && !need.read.isEmpty())) {
        if (index.blockSketch.empty()) {
            matchTexts(index, need.read, need.longest, first, end, reading, found);
        } else {
            matchTexts(index, need.read, need.longest, first, end,
                       BlocksHolding<Reading>{index.blockSketch.data(), need.bits.bytes, reading}, found);
        }
        return;
    }
    end = std::min(end, index.sketch.size());
    if (first >= end) return;
    if (index.wordSketch.empty()) {
        // Shorter texts whose records of their bytes answer every word: 64 texts at a time, those
        // the reading reads whose record holds every byte, without a branch (whether a text holds
        // them is often as likely as not).
        const std::array<quint64, 2>& n = need.bits.bytes;
        for (size_t from = reading.next(first, end); from < end;) {
            const size_t to = std::min(end, from + 64);
            quint64 held = 0;
            for (size_t t = from; t < to; ++t) {
                const std::array<quint64, 2>& b = index.sketch[t];
                const bool bytes = (((b[0] & n[0]) ^ n[0]) | ((b[1] & n[1]) ^ n[1])) == 0;
                held |= (quint64(bytes) & quint64(reading.has(t))) << (t - from);
            }
            for (; held; held &= held - 1) found(from + size_t(std::countr_zero(held)));
            from = reading.next(to, end);
        }
        return;
    }
    const SketchedTexts sketched{index, need};
    // The texts left to be read, marked while the records are gone through once (the rows of a
    // column of one text a row then come in two rounds: each word of bits is or-ed).
    std::vector<quint8> marks(need.read.isEmpty() ? 0 : end - first, 0);
    bool anyToRead = false;
    for (size_t text = reading.next(first, end); text < end; text = reading.next(text + 1, end)) {
        switch (sketched.of(text)) {
        case Records::lacks: break;
        case Records::hold: found(text); break;
        case Records::toRead:
            marks[text - first] = 0xFF;
            anyToRead = true;
            break;
        }
    }
    if (anyToRead) matchTexts(index, need.read, need.longest, first, end, TextsMarked{marks.data(), first}, found);
}

// Cuts first..end-1 (texts, or rows when `step` is 64) into pieces of about searchPieceBytes of the
// texts' bytes, each starting at a multiple of `step`, and calls `piece(first, end)` for each.
template <typename Piece>
void cutByBytes(const SearchText& index, size_t first, size_t end, size_t step, Piece piece) {
    end = std::min(end, index.start.size() - 1);
    const quint32* start = index.start.data();
    while (first < end) {
        const size_t bytes = size_t(start[first]) + searchPieceBytes;
        const size_t past = size_t(std::upper_bound(start + first + 1, start + end, bytes) - start);
        const size_t last = std::min(end, (past + step - 1) / step * step);
        piece(first, last);
        first = last;
    }
}

// Runs work(i) for every i below `count` on up to `threads` threads, each taking the next piece
// nobody took, until `stopping` says so. Small pieces taken in turn let the threads end together
// even when one of them is held up (by the window, by another process): rows shared out equally
// beforehand would wait for the slowest.
template <typename Stopping, typename Work>
void runPieces(size_t threads, size_t count, Stopping& stopping, Work work) {
    std::atomic<size_t> next = 0;
    listing::runParts(std::clamp<size_t>(count, 1, threads), [&](size_t) {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count && !stopping();
             i = next.fetch_add(1, std::memory_order_relaxed))
            work(i);
    });
}

// What one column's shown texts or labels give a search. A column whose rows name shared texts
// first finds which of those texts hold every word (a byte a text), then sets the bits of the
// rows naming one; a column of one text a row sets its rows' bits as it reads them.
struct ColumnHits {
    explicit ColumnHits(const SearchText* of) : texts(of) {}
    const SearchText* texts = nullptr;
    // 0xFF for a shared text that holds every word, else 0.
    std::vector<quint8> hits;
    // The shared texts the last keystroke found, when this one narrows it: no other can hold the
    // words.
    const std::vector<quint8>* earlier = nullptr;
    // What the words need of the texts and their sketches.
    SketchNeed need;
    bool any = false;

    bool shared() const { return texts && texts->shared(); }
    size_t textCount() const { return texts && texts->start.size() > 1 ? texts->start.size() - 1 : 0; }

    // The shared texts first..end-1 that hold the words (pieces of other texts run meanwhile).
    void findShared(size_t first, size_t end) {
        auto hit = [&](size_t t) { hits[t] = 0xFF; };
        if (earlier) {
            findTexts(*texts, need, first, end, TextsMarked{earlier->data(), 0}, hit);
        } else {
            findTexts(*texts, need, first, end, EveryText{}, hit);
        }
    }

    // Sets in `bits` (bit r % 64 of word r / 64 for row r) the rows first..end-1 of a column of one
    // text a row that hold every word; `first` is a multiple of 64. With `among`, the bits of the
    // cells the last keystroke found, only those rows are read. The column's other texts may set
    // bits of the same words meanwhile: the bits found in a word are or-ed into it at once.
    void markOwn(size_t first, size_t end, quint64* bits, const quint64* among) const {
        size_t word = first / 64;
        quint64 found = 0;
        auto flush = [&] {
            if (found) std::atomic_ref<quint64>(bits[word]).fetch_or(found, std::memory_order_relaxed);
            found = 0;
        };
        auto set = [&](size_t row) {
            if (row / 64 != word) {
                flush();
                word = row / 64;
            }
            found |= quint64(1) << (row % 64);
        };
        if (among) {
            findTexts(*texts, need, first, end, RowsFound{among}, set);
        } else {
            findTexts(*texts, need, first, end, EveryText{}, set);
        }
        flush();
    }

    // Sets in `bits` the rows first..end-1 (first a multiple of 64) whose shared text holds every
    // word, skipping the words of 64 rows where `among` holds no cell.
    void markShared(size_t first, size_t end, quint64* bits, const quint64* among) const {
        if (!texts->smallIds.empty()) {
            markShared(texts->smallIds, first, end, bits, among);
        } else {
            markShared(texts->ids, first, end, bits, among);
        }
    }

private:
    template <typename Id>
    void markShared(const std::vector<Id>& ids, size_t first, size_t end, quint64* bits, const quint64* among) const {
        end = std::min(end, ids.size());
        for (size_t from = first; from < end; from += 64) {
            const size_t w = from / 64;
            if (among && !among[w]) continue;
            bits[w] |= rowBits(ids.data() + from, std::min<size_t>(64, end - from));
        }
    }

    // Bit i for each of the n rows (64 at most) whose text holds the words. Without a branch:
    // whether a row's text holds them is as likely as not.
    template <typename Id>
    quint64 rowBits(const Id* ids, size_t n) const {
        const quint8* hit = hits.data();
#if defined(__SSE2__)
        if (n == 64) {
            // The rows' bytes side by side, then their high bits taken 16 at a time.
            alignas(16) quint8 lanes[64];
            for (size_t i = 0; i < 64; ++i) lanes[i] = hit[ids[i]];
            quint64 word = 0;
            for (int q = 0; q < 4; ++q) {
                const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * q));
                word |= quint64(quint16(_mm_movemask_epi8(v))) << (16 * q);
            }
            return word;
        }
#endif
        quint64 word = 0;
        for (size_t i = 0; i < n; ++i) word |= quint64(hit[ids[i]] & 1) << i;
        return word;
    }
};

// From this many rows a search reads the columns, and then the rows, on several threads.
constexpr int kRowsSearchedOnThreads = 20'000;

size_t searchThreads(qsizetype rows) {
    if (rows < kRowsSearchedOnThreads) return 1;
    // The cores the process may run on, not the machine's: threads past those only wait.
    return std::clamp<size_t>(listing::usableCores(), 1, 4);
}
}  // namespace

class Sheet::SearchRun {
public:
    struct Column {
        int column = 0;
        std::shared_ptr<const SearchText> shown;
        std::shared_ptr<const SearchText> labels;
    };
    QList<QByteArray> words;
    int rows = 0;
    std::vector<Column> columns;
    // The cells of a kept search, when every cell this one can find lies among them.
    std::shared_ptr<const SearchMatches::Data> among;
    // What a kept search of the same words found.
    std::optional<SearchMatches> ready;
    quint64 generation = 0;
    // The columns whose texts the search builds itself, away from the window, and the texts it
    // built, for keepSearch to install.
    std::shared_ptr<const SearchSource> missing;
    mutable std::vector<Column> built;
};

std::shared_ptr<Sheet::SearchRun> Sheet::prepareSearch(const QString& text, bool buildMissingHere) const {
    auto run = std::make_shared<SearchRun>();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& w : text.toLower().split(blanks, Qt::SkipEmptyParts)) run->words << w.toUtf8();
    run->rows = std::max(rowCount_, 0);
    run->generation = generation_;
    if (run->words.isEmpty()) return run;
    if (keptGeneration_ == generation_) {
        for (const KeptSearch& k : kept_)
            if (k.words == run->words && k.matches.data_ && k.matches.data_->rows == run->rows) {
                run->ready = k.matches;
                return run;
            }
    }
    const int slotCount = columnSlots();
    if (!buildMissingHere && !searchIndexReady()) run->missing = searchSource();
    for (int c = 0; c < slotCount; ++c) {
        if (buildMissingHere) buildSearchIndex(c);
        if (const ColumnData* d = dataOf(c)) run->columns.push_back({c, d->lowerShown, d->lowerLabels});
    }
    if (keptGeneration_ != generation_) kept_.clear();
    // A cell that holds every new word holds every earlier word that is part of a new one: a
    // keystroke that only adds to the words of a kept search looks at the cells it found (the
    // fewest there are).
    for (const KeptSearch& k : kept_) {
        if (!k.matches.data_ || k.matches.data_->rows != run->rows) continue;
        const bool narrows = std::all_of(k.words.begin(), k.words.end(), [&](const QByteArray& earlier) {
            return std::any_of(run->words.begin(), run->words.end(),
                               [&](const QByteArray& w) { return w.contains(earlier); });
        });
        if (narrows && (!run->among || k.matches.data_->total < run->among->total)) run->among = k.matches.data_;
    }
    return run;
}

std::optional<SearchMatches> Sheet::runSearch(const SearchRun& run, const std::function<bool()>& stop) {
    if (run.ready) return run.ready;
    SearchMatches matches;
    const QList<QByteArray>& words = run.words;
    if (words.isEmpty()) return matches;
    const size_t rows = size_t(run.rows);
    // Texts still missing are built first, here, on the search's thread.
    std::vector<SearchRun::Column> searched = run.columns;
    if (run.missing) {
        run.built.clear();
        for (const auto& [column, texts] : buildSharedSearchTexts(*run.missing)) {
            SearchRun::Column& built = run.built.emplace_back();
            built.column = column;
            built.shown = texts.first;
            built.labels = texts.second;
            for (SearchRun::Column& c : searched) {
                if (c.column != column) continue;
                if (!c.shown) c.shown = built.shown;
                if (!c.labels) c.labels = built.labels;
            }
        }
    }
    std::atomic<bool> stopped = false;
    auto stopping = [&] {
        if (!stopped.load(std::memory_order_relaxed) && stop && stop()) stopped.store(true, std::memory_order_relaxed);
        return stopped.load(std::memory_order_relaxed);
    };
    // Each column's shown texts and labels, with what the last keystroke found there when this
    // one narrows it (a column where it found nothing is not read).
    struct Column {
        const SearchRun::Column* source = nullptr;
        const quint64* among = nullptr;
        std::array<ColumnHits, 2> texts;
    };
    std::vector<Column> columns;
    const SearchMatches::Data* among = run.among.get();
    for (const SearchRun::Column& c : searched) {
        Column column{&c, nullptr, {ColumnHits(c.shown.get()), ColumnHits(c.labels.get())}};
        if (among) {
            const auto at = std::lower_bound(among->columns.begin(), among->columns.end(), c.column);
            if (at == among->columns.end() || *at != c.column) continue;
            const size_t k = size_t(at - among->columns.begin());
            column.among = among->column(k);
            for (size_t i = 0; i < 2; ++i) {
                const SearchMatches::Data::TextHits& kept = among->textHits[k][i];
                if (!kept.hits.empty() && kept.of.lock().get() == column.texts[i].texts)
                    column.texts[i].earlier = &kept.hits;
            }
        }
        columns.push_back(std::move(column));
    }
    auto data = std::make_shared<SearchMatches::Data>();
    data->rows = run.rows;
    const size_t blocks = data->blocks();
    data->bits.assign(columns.size() * blocks, 0);
    data->before.assign(blocks, 0);
    auto bitsOf = [&](size_t k) { return data->bits.data() + k * blocks; };

    // First the texts, in pieces: which shared texts hold the words, and which rows of the
    // columns of one text a row do.
    struct Piece {
        size_t column = 0;
        size_t which = 0;
        size_t first = 0;
        size_t end = 0;
    };
    std::vector<Piece> pieces;
    for (size_t k = 0; k < columns.size(); ++k) {
        for (size_t i = 0; i < 2; ++i) {
            ColumnHits& texts = columns[k].texts[i];
            if (texts.textCount() == 0) continue;
            texts.need = SketchNeed(words, *texts.texts);
            auto add = [&](size_t first, size_t end) { pieces.push_back({k, i, first, end}); };
            if (texts.shared()) {
                texts.hits.assign(texts.textCount(), 0);
                cutByBytes(*texts.texts, 0, texts.textCount(), 1, add);
            } else {
                cutByBytes(*texts.texts, 0, std::min(rows, texts.texts->rows()), 64, add);
            }
        }
    }
    const size_t threads = searchThreads(qsizetype(rows));
    runPieces(threads, pieces.size(), stopping, [&](size_t p) {
        const Piece& piece = pieces[p];
        ColumnHits& texts = columns[piece.column].texts[piece.which];
        if (texts.shared()) {
            texts.findShared(piece.first, piece.end);
        } else {
            texts.markOwn(piece.first, piece.end, bitsOf(piece.column), columns[piece.column].among);
        }
    });
    if (stopping()) return std::nullopt;
    for (Column& c : columns)
        for (ColumnHits& texts : c.texts)
            texts.any = texts.shared() && std::memchr(texts.hits.data(), 0xFF, texts.hits.size()) != nullptr;

    // Then the rows, in pieces of whole words of bits: those naming a shared text that holds the
    // words, and the cells of each block of 64 rows, summed below.
    const size_t pieceRows = std::max<size_t>(64, searchPieceRows / 64 * 64);
    const size_t rowPieces = (rows + pieceRows - 1) / pieceRows;
    runPieces(threads, rowPieces, stopping, [&](size_t p) {
        const size_t first = p * pieceRows;
        const size_t last = std::min(rows, first + pieceRows);
        for (size_t k = 0; k < columns.size(); ++k)
            for (const ColumnHits& texts : columns[k].texts)
                if (texts.any) texts.markShared(first, last, bitsOf(k), columns[k].among);
        for (size_t b = first / 64; b < (last + 63) / 64; ++b) {
            qsizetype cells = 0;
            for (size_t k = 0; k < columns.size(); ++k) cells += std::popcount(bitsOf(k)[b]);
            data->before[b] = cells;
        }
    });
    if (stopping()) return std::nullopt;
    for (size_t b = 0; b < blocks; ++b) {
        const qsizetype cells = data->before[b];
        data->before[b] = data->total;
        data->total += cells;
    }
    // Only the columns where a cell was found are kept, with the shared texts found there.
    size_t kept = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
        const quint64* bits = bitsOf(k);
        if (std::none_of(bits, bits + blocks, [](quint64 w) { return w != 0; })) continue;
        if (kept != k) std::memmove(bitsOf(kept), bits, blocks * sizeof(quint64));
        ++kept;
        data->columns.push_back(columns[k].source->column);
        std::array<SearchMatches::Data::TextHits, 2>& hits = data->textHits.emplace_back();
        hits[0] = {columns[k].source->shown, std::move(columns[k].texts[0].hits)};
        hits[1] = {columns[k].source->labels, std::move(columns[k].texts[1].hits)};
    }
    data->bits.resize(kept * blocks);
    matches.data_ = std::move(data);
    return matches;
}

std::optional<SearchMatches> Sheet::keptMatches(const SearchRun& run) { return run.ready; }

void Sheet::keepSearch(const SearchRun& run, const SearchMatches& matches) const {
    if (run.generation != generation_) return;
    // The texts the search built are the sheet's from now on: the same texts, so that the next
    // keystroke narrows what this one found in them.
    for (const SearchRun::Column& built : run.built) {
        const ColumnData* d = dataOf(built.column);
        if (!d) continue;
        if (!d->lowerShown) d->lowerShown = built.shown;
        if (!d->lowerLabels) d->lowerLabels = built.labels;
    }
    if (run.words.isEmpty() || !matches.data_) return;
    if (keptGeneration_ != generation_) kept_.clear();
    keptGeneration_ = generation_;
    std::erase_if(kept_, [&](const KeptSearch& k) { return k.words == run.words; });
    kept_.push_back({run.words, matches});
    // Each holds a bit per row of every column where it found a cell.
    constexpr size_t kKeptSearches = 6;
    if (kept_.size() > kKeptSearches) kept_.erase(kept_.begin());
}

SearchMatches Sheet::find(const QString& text) const {
    const std::shared_ptr<SearchRun> run = prepareSearch(text);
    SearchMatches matches = *runSearch(*run);
    keepSearch(*run, matches);
    return matches;
}

}  // namespace gridlark::grid
