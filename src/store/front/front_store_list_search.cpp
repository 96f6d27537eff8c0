// Searching a loaded list as the user types: each line's shown texts lower-cased once into one
// buffer (read on a few threads), then every keystroke scans that buffer, a keystroke that only
// adds to the words of the one before scanning the lines that one kept.
#include "store/front/front_store.h"

#include "store/front/front_store_list_search.h"
#include "store/front/front_store_lists_parts.h"
#include "store/front/list_word_scan.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "platform/locale_format.h"
#include "platform/worker.h"
#include "store/view_lists/list_search.h"

#include <QFuture>
#include <qcoro/qcorofuture.h>
#include <QtConcurrent/QtConcurrentRun>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace gridlark {

using listing::LineColumn;
using listing::searchThreads;

namespace {

// The search texts one thread writes: one block taken from the system in large pages (tens of
// megabytes for a long list, each small page's first write costing a fault), written through a
// cursor and grown by doubling; its room past the texts is given back once they are written.
class SearchTextPool {
public:
    SearchTextPool() = default;
    SearchTextPool(SearchTextPool&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SearchTextPool& operator=(SearchTextPool&& other) noexcept {
        if (this != &other) {
            freeLarge(data_, capacity_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    SearchTextPool(const SearchTextPool&) = delete;
    SearchTextPool& operator=(const SearchTextPool&) = delete;
    ~SearchTextPool() { freeLarge(data_, capacity_); }

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    void reserve(size_t bytes) {
        if (bytes <= capacity_) return;
        bytes = largeRoom(bytes);
        data_ = static_cast<char*>(reallocateLarge(data_, capacity_, bytes));
        capacity_ = bytes;
    }
    // Room for `extra` more bytes after the texts; `wrote` then keeps what was written there.
    char* room(size_t extra) {
        if (size_ + extra > capacity_) reserve(std::max(size_ + extra, 2 * capacity_));
        return data_ + size_;
    }
    void wrote(size_t bytes) { size_ += bytes; }
    // Forgets the texts past `size` bytes.
    void truncate(size_t size) { size_ = std::min(size_, size); }
    void append(char c) {
        *room(1) = c;
        ++size_;
    }
    void append(const char* bytes, size_t size) {
        if (size == 0) return;
        std::memcpy(room(size), bytes, size);
        size_ += size;
    }
    // Gives back the room past the texts.
    void squeeze() {
        if (capacity_ <= size_) return;
        data_ = static_cast<char*>(reallocateLarge(data_, capacity_, std::max<size_t>(size_, 1)));
        capacity_ = std::max<size_t>(size_, 1);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Appends a text lower-cased as ListSearch::haystack lower-cases it (case mapping works
// character by character), as UTF-8: a word occurs in a text exactly where its UTF-8 bytes occur
// in the text's. ASCII and the accented letters of Latin-1 are lower-cased here; any other
// letter sends the whole text through the full case mapping.
void appendLowerCasedUtf8(SearchTextPool& out, QStringView text) {
    const QChar* data = text.data();
    const qsizetype n = text.size();
    char* target = out.room(size_t(2 * n));
    size_t written = 0;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = data[i].unicode();
        if (c < 0x80) {
            target[written++] = char(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
        } else if (c < 0x100) {
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
            target[written++] = char(0xC0 | (c >> 6));
            target[written++] = char(0x80 | (c & 0x3F));
        } else {
            const QByteArray lowered = text.toString().toLower().toUtf8();
            out.append(lowered.constData(), size_t(lowered.size()));
            return;
        }
    }
    out.wrote(written);
}

// Lower-cases sixteen bytes of ASCII and Latin-1 letters in UTF-8 (leads C2 and C3, each followed
// by one continuation byte) from `from` to `to`, `before` being the byte before them; false, with
// nothing written, for any other bytes or a lead as the last byte.
#if defined(__SSE2__)
bool lowerCaseLatin1Block(const char* from, char* to, char before) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i previous =
        _mm_or_si128(_mm_slli_si128(bytes, 1), _mm_cvtsi32_si128(static_cast<unsigned char>(before)));
    const auto high = unsigned(_mm_movemask_epi8(bytes));
    __m128i capital =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('Z' + 1)));
    if (high != 0) {
        const auto lead = [](__m128i v) {
            return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xC2))),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xC3))));
        };
        // Continuation bytes are 0x80 to 0xBF: below 0xC0 read as signed.
        const __m128i continuation = _mm_cmplt_epi8(bytes, _mm_set1_epi8(char(0xC0)));
        const auto leads = unsigned(_mm_movemask_epi8(lead(bytes)));
        const auto continuations = unsigned(_mm_movemask_epi8(continuation));
        const auto afterLead = unsigned(_mm_movemask_epi8(lead(previous)));
        if (high != (leads | continuations) || continuations != afterLead || (leads & 0x8000u) != 0) return false;
        // U+00C0 to U+00DE (but U+00D7) are C3 80 to C3 9E: the second byte gains 0x20.
        const __m128i latin1Capital =
            _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(0x97))),
                             _mm_and_si128(_mm_cmpeq_epi8(previous, _mm_set1_epi8(char(0xC3))),
                                           _mm_cmplt_epi8(bytes, _mm_set1_epi8(char(0x9F)))));
        capital = _mm_or_si128(capital, latin1Capital);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_add_epi8(bytes, _mm_and_si128(capital, _mm_set1_epi8(0x20))));
    return true;
}
#endif

// Appends a stored cell's UTF-8 text lower-cased as appendLowerCasedUtf8 lower-cases a text:
// ASCII and the accented letters of Latin-1 in place, any other letter through the full case
// mapping.
void appendLowerCasedStoredUtf8(SearchTextPool& out, QUtf8StringView text) {
    const char* data = text.data();
    const qsizetype n = text.size();
    char* target = out.room(size_t(n));
    qsizetype i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen bytes at a time, the usual case; byte by byte through a block of anything else.
        if (n - i >= 16 && lowerCaseLatin1Block(data + i, target + i, i > 0 ? data[i - 1] : '\0')) {
            i += 16;
            continue;
        }
#endif
        for (const qsizetype stop = std::min(n, i + 16); i < stop; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c < 0x80) {
                target[i] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n) {
                // U+0080 to U+00FF: the capitals U+00C0 to U+00DE (but U+00D7) are C3 80 to C3 9E.
                auto next = static_cast<unsigned char>(data[i + 1]);
                if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) next += 0x20;
                target[i] = char(c);
                target[i + 1] = char(next);
                ++i;
            } else {
                const QByteArray lowered = QString::fromUtf8(text).toLower().toUtf8();
                out.append(lowered.constData(), size_t(lowered.size()));
                return;
            }
        }
    }
    out.wrote(size_t(n));
}

// The lower-cased search texts that one thread reads, one after the other, and for each line
// read where its text is in them.
struct SearchTexts {
    struct Span {
        qsizetype line = 0;
        size_t start = 0;
        size_t length = 0;
    };
    SearchTextPool pool;
    std::vector<Span> spans;
};

// Texts by the bytes of another text, in one open-addressed table: looked up for most cells of a
// long list, where a node per entry would cost a cache miss or two each.
class SearchTextMemo {
public:
    static std::uint64_t hashOf(std::string_view key) {
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return hash;
    }
    size_t size() const { return size_; }
    // The text kept for the key, or none.
    std::optional<std::string_view> find(std::string_view key, std::uint64_t hash) const {
        if (slots_.empty()) return std::nullopt;
        for (size_t at = size_t(hash) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (!slot.used) return std::nullopt;
            if (slot.hash == hash && slot.key == key) return std::string_view(texts_).substr(slot.at, slot.length);
        }
    }
    // Keeps a text for a key not kept yet; the key's bytes must outlive the table.
    void insert(std::string_view key, std::uint64_t hash, std::string_view text) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        Slot slot{hash, key, texts_.size(), text.size(), true};
        texts_.append(text);
        place(slot);
        ++size_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::string_view key;
        size_t at = 0;
        size_t length = 0;
        bool used = false;
    };
    void place(const Slot& slot) {
        size_t at = size_t(slot.hash) & (slots_.size() - 1);
        while (slots_[at].used) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = slot;
    }
    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(1024, 2 * slots_.size())));
        for (const Slot& slot : old)
            if (slot.used) place(slot);
    }

    std::vector<Slot> slots_;
    std::string texts_;
    size_t size_ = 0;
};

// The lower-cased shown texts of a number or date column, by raw text: most columns hold far
// fewer different values than lines, and formatting one costs much more than finding it. A
// column whose first values seldom repeat (a computed total: under one in four found again) is
// formatted value by value: filling the memo would cost more than it saves. The raw texts are
// the bytes of the cells read (UTF-8 in the sheet's compact cells, UTF-16 in a value), which
// live as long as the lines.
class SearchShownTexts {
public:
    // The lower-cased shown text of the value with that raw text, written to `out`; the value is
    // formatted on a copy (another thread may read it).
    void append(SearchTextPool& out, const UIValue& value, QUtf8StringView raw) {
        appendShown(out, utf8_, std::string_view(raw.data(), size_t(raw.size())), value,
                    [&] { return QString::fromUtf8(raw); });
    }
    void append(SearchTextPool& out, const UIValue& value, const QString& raw) {
        appendShown(out, utf16_,
                    std::string_view(reinterpret_cast<const char*>(raw.constData()), size_t(raw.size()) * 2), value,
                    [&] { return raw; });
    }

private:
    static constexpr size_t kLimit = size_t(1) << 16;
    static constexpr int kTrial = 8192;

    template <typename Raw>
    void appendShown(SearchTextPool& out, SearchTextMemo& memo, std::string_view key, const UIValue& value, Raw raw) {
        std::uint64_t hash = 0;
        if (used_) {
            ++lookups_;
            hash = SearchTextMemo::hashOf(key);
            if (const std::optional<std::string_view> known = memo.find(key, hash)) {
                ++hits_;
                out.append(known->data(), known->size());
                return;
            }
            if (lookups_ == kTrial && hits_ * 4 < lookups_) {
                used_ = false;
                utf8_ = SearchTextMemo();
                utf16_ = SearchTextMemo();
            }
        }
        const size_t at = out.size();
        const QString shown = value.withRawValue(raw()).getFormattedValue().text;
        appendLowerCasedUtf8(out, shown);
        if (used_ && memo.size() < kLimit) memo.insert(key, hash, std::string_view(out.data() + at, out.size() - at));
    }

    SearchTextMemo utf8_;
    SearchTextMemo utf16_;
    int lookups_ = 0;
    int hits_ = 0;
    bool used_ = true;
};

// The stored cells of the line being read, when it reads compact cells: every cell's text read
// in one pass over its row, for the line's columns to take in any order.
class LineCells {
public:
    // The cells of the line's row; none for a line that reads no compact cells.
    const CompactCells* read(const FilteredLine& line) {
        const CompactCells* compact = line.values.compactCells();
        if (compact) {
            texts_.resize(size_t(compact->columnCount()));
            compact->utf8Row(line.values.compactRow(), texts_.data());
        }
        return compact;
    }
    QUtf8StringView at(int position) const { return texts_[size_t(position)]; }

private:
    std::vector<QUtf8StringView> texts_;
};

// Whether a formatted cell (its shape and raw text) may be passed over without reading its
// shown text; none: every cell is read.
using PassedOver = std::function<bool(const UIValue& shape, QStringView raw)>;
using PassedOverStored = std::function<bool(const UIValue& shape, QUtf8StringView raw)>;

// Appends the lower-cased shown text of one column of a line (nothing for an empty one, or for a
// number or date cell `passedOver` passes over); `cells` holds the line's stored cells when
// `compact` is given. The line's values are only read, never given their shown form: another
// thread (the one that shows the list) may be reading them at the same time.
void appendColumnSearchText(SearchTextPool& pool, const FilteredLine& line, const CompactCells* compact,
                            const LineCells& cells, LineColumn& column, SearchShownTexts& shown,
                            const PassedOver& passedOver = {}, const PassedOverStored& passedOverStored = {}) {
    if (column.reference) {
        const QString* label = column.in(line.referenceLabels);
        if (label && !label->isEmpty()) appendLowerCasedUtf8(pool, *label);
        return;
    }
    if (compact) {
        const int position = compact->position(column.code, column.compactPosition);
        if (position >= 0) {
            column.compactPosition = position;
            // The cells' own code from now on: the next line finds it by its address.
            if (const QString& code = compact->codes().at(position); code.constData() != column.code.constData())
                column.code = code;
            const QUtf8StringView raw = cells.at(position);
            if (raw.isEmpty()) return;
            const UIValue& prototype = compact->prototype(position);
            if (prototype.kind() == UIValue::Kind::plain) {
                appendLowerCasedStoredUtf8(pool, raw);
            } else if (!passedOverStored || !passedOverStored(prototype, raw)) {
                shown.append(pool, prototype, raw);
            }
            return;
        }
    }
    const UIValue* in = compact ? nullptr : column.in(line.values);
    const HeldCell held = compact ? line.values.heldCell(column.code) : HeldCell{in, in ? &in->rawValue() : nullptr};
    if (!held || held.raw->isEmpty()) return;
    // A plain value shows its raw text.
    if (held.shape->kind() == UIValue::Kind::plain) {
        appendLowerCasedUtf8(pool, *held.raw);
    } else if (!passedOver || !passedOver(*held.shape, *held.raw)) {
        shown.append(pool, *held.shape, *held.raw);
    }
}

// The stored UTF-8 text of a column of a line that reads compact cells and shows it as it is (a
// plain column): what appendColumnSearchText lower-cases; none for any other column or line.
std::optional<QUtf8StringView> plainStoredText(const CompactCells* compact, const LineCells& cells,
                                               LineColumn& column) {
    if (column.reference || !compact) return std::nullopt;
    const int position = compact->position(column.code, column.compactPosition);
    if (position < 0) return std::nullopt;
    column.compactPosition = position;
    if (const QString& code = compact->codes().at(position); code.constData() != column.code.constData())
        column.code = code;
    if (compact->prototype(position).kind() != UIValue::Kind::plain) return std::nullopt;
    return cells.at(position);
}

// Whether a build of search texts is to stop (nobody holds the list any more); checked every few
// thousand lines.
using SearchBuildStop = std::function<bool()>;

// Reads the search texts of the lines at positions [first, last) of the reading order; false when
// stopped before the end.
bool readSearchTexts(const QList<FilteredLine>& lines, std::vector<LineColumn> columns,
                     const std::pair<std::uintptr_t, qsizetype>* first,
                     const std::pair<std::uintptr_t, qsizetype>* last, SearchTexts& out, const SearchBuildStop& stop) {
    // Room for the texts at once, from the size of the lines' stored rows: room never written
    // costs no memory.
    size_t perLine = 32;
    if (first != last) {
        if (const CompactCells* compact = lines[first->second].values.compactCells();
            compact && compact->rowCount() > 0)
            perLine = compact->heldBytes() / size_t(compact->rowCount()) + 64;
    }
    out.pool.reserve(size_t(last - first) * perLine);
    out.spans.reserve(size_t(last - first));
    std::vector<SearchShownTexts> shown(columns.size());
    SearchTextPool& pool = out.pool;
    LineCells cells;
    constexpr std::ptrdiff_t kLinesBetweenChecks = 4096;
    for (auto it = first; it != last; ++it) {
        if ((it - first) % kLinesBetweenChecks == 0 && stop && stop()) return false;
        const qsizetype i = it->second;
        const FilteredLine& line = lines[i];
        const CompactCells* compact = cells.read(line);
        const size_t start = pool.size();
        for (size_t c = 0; c < columns.size(); ++c) {
            // The texts are joined by a line feed, as ListSearch::haystack joins them, empty ones
            // left out: no line feed before a text that turns out empty.
            const size_t before = pool.size();
            if (before > start) pool.append('\n');
            const size_t at = pool.size();
            appendColumnSearchText(pool, line, compact, cells, columns[c], shown[c]);
            if (pool.size() == at) pool.truncate(before);
        }
        out.spans.push_back({i, start, pool.size() - start});
    }
    pool.squeeze();
    return true;
}

// The positions, in order, of the lines of [from, to) whose shown texts hold every word, each
// line's texts read one column at a time into a scratch text, the line taken as soon as every
// word is found: nothing is kept. A word holds no white space, so it lies in the joined texts
// exactly when it lies in one of them.
void searchEachLineOf(const QList<FilteredLine>& lines, std::vector<LineColumn> columns, const int* from, const int* to,
                      const std::vector<QByteArray>& words, std::vector<int>& found) {
    std::vector<SearchShownTexts> shown(columns.size());
    SearchTextPool scratch;
    std::vector<char> held(words.size());
    LineCells cells;
    // By column: the words the shown text of a number or date of the last shape met may hold.
    struct ShapeWords {
        std::optional<UIValue> shape;
        std::vector<char> words;
    };
    std::vector<ShapeWords> shapes(columns.size());
    size_t c = 0;
    // A number or date cell whose shown text cannot hold a word still missing is not formatted.
    auto passedOver = [&](const UIValue& shape, auto raw) {
        if (!listing::showsAsItIsOrInItsFormat(raw)) return false;
        ShapeWords& known = shapes[c];
        if (!known.shape || !shape.hasShapeOf(*known.shape)) {
            known.shape = shape.withRawValue(QString());
            known.words = listing::wordsAShapeMayHold(words, shape);
        }
        for (size_t w = 0; w < words.size(); ++w)
            if (!held[w] && known.words[w]) return false;
        return true;
    };
    const PassedOver overValue = [&](const UIValue& shape, QStringView raw) { return passedOver(shape, raw); };
    const PassedOverStored overStored = [&](const UIValue& shape, QUtf8StringView raw) {
        return passedOver(shape, raw);
    };
    for (const int* it = from; it != to; ++it) {
        const FilteredLine& line = lines[*it];
        const CompactCells* compact = cells.read(line);
        std::fill(held.begin(), held.end(), char(0));
        size_t missing = words.size();
        for (c = 0; c < columns.size() && missing > 0; ++c) {
            // A text within Latin-1 is read where it is stored, its case aside.
            if (const std::optional<QUtf8StringView> raw = plainStoredText(compact, cells, columns[c])) {
                if (const QByteArrayView text(raw->data(), raw->size()); listing::withinLatin1(text)) {
                    for (size_t w = 0; w < words.size(); ++w) {
                        if (held[w] || !listing::holdsLowerCasedWord(text, words[w])) continue;
                        held[w] = 1;
                        --missing;
                    }
                    continue;
                }
            }
            scratch.truncate(0);
            appendColumnSearchText(scratch, line, compact, cells, columns[c], shown[c], overValue, overStored);
            if (scratch.size() == 0) continue;
            const QByteArrayView text(scratch.data(), qsizetype(scratch.size()));
            for (size_t w = 0; w < words.size(); ++w) {
                if (held[w] || !listing::holdsWord(text, words[w])) continue;
                held[w] = 1;
                --missing;
            }
        }
        if (missing == 0) found.push_back(*it);
    }
}

// Whether the line's text holds every word (each as UTF-8).
bool holdsEveryWord(std::string_view text, const std::vector<QByteArray>& words) {
    const QByteArrayView line(text.data(), qsizetype(text.size()));
    for (const QByteArray& word : words)
        if (!listing::holdsWord(line, word)) return false;
    return true;
}

}  // namespace

// The cores this process may run on: the machine's may be many more (a process pinned to a few,
// a container given a share), and threads past those only wait for one another.
size_t listing::usableCores() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return size_t(std::max(1, CPU_COUNT(&allowed)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that read the search texts of a list of that many lines: one for a short list.
size_t listing::searchThreads(size_t lines) {
    return std::clamp<size_t>(lines / std::max<size_t>(linesPerThread, 1), 1, std::min<size_t>(usableCores(), 4));
}

// The lower-cased shown texts of a list's lines, one after the other as UTF-8, and what the last
// search found: a search that only adds to the words of the one before (the next keystroke)
// scans the lines that one kept.
struct SearchTextIndex {
    // Running while the texts are built on a worker thread: the texts below are read only once
    // it has finished.
    QFuture<void> building;
    // The build on the worker thread failed: the texts are built again where they are needed,
    // and that build reports the failure.
    bool failed = false;
    // The texts as the threads that read them laid them out, each line's where it lies. Never
    // changed once built: searches read them from any thread.
    std::vector<SearchTextPool> pools;
    std::vector<std::string_view> texts;
    // What the last search found (read and written on the window thread; a search reading it
    // away holds its own share).
    QStringList lastWords;
    std::shared_ptr<const std::vector<int>> lastFound;
    bool searched = false;

    std::string_view text(int line) const { return texts[size_t(line)]; }

    // The lines the last search found when every line holding the new words is among them (a
    // line holding every new word holds every earlier word that is part of a new one); none when
    // every line is to be read.
    std::shared_ptr<const std::vector<int>> narrowedBy(const QStringList& words) const {
        if (!searched || lastWords.isEmpty() || !lastFound) return nullptr;
        for (const QString& earlier : lastWords) {
            if (std::none_of(words.begin(), words.end(), [&](const QString& w) { return w.contains(earlier); }))
                return nullptr;
        }
        return lastFound;
    }
    void remember(const QStringList& words, std::shared_ptr<const std::vector<int>> found) {
        lastWords = words;
        lastFound = std::move(found);
        searched = true;
    }

    // The lines among `among` (every line when none) whose text holds every word, in order; read
    // by a few threads, each over its own run of lines. None once `stop` is set.
    std::optional<std::vector<int>> scan(const std::vector<QByteArray>& needles, const std::vector<int>* among,
                                         const std::atomic<bool>* stop = nullptr) const {
        const size_t count = among ? among->size() : texts.size();
        const size_t parts = searchThreads(count);
        const size_t step = (count + parts - 1) / parts;
        std::vector<std::vector<int>> found(parts);
        std::atomic<bool> stopped = false;
        listing::runParts(parts, [&](size_t part) {
            const size_t from = std::min(count, part * step);
            const size_t to = std::min(count, from + step);
            std::vector<int>& mine = found[part];
            constexpr size_t kLinesBetweenChecks = 4096;
            for (size_t i = from; i < to; ++i) {
                if ((i - from) % kLinesBetweenChecks == 0 && stop &&
                    (stopped.load(std::memory_order_relaxed) || stop->load(std::memory_order_relaxed))) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                const int line = among ? (*among)[i] : int(i);
                if (holdsEveryWord(text(line), needles)) mine.push_back(line);
            }
        });
        if (stopped.load()) return std::nullopt;
        if (parts == 1) return std::move(found.front());
        size_t total = 0;
        for (const std::vector<int>& part : found) total += part.size();
        std::vector<int> all;
        all.reserve(total);
        for (const std::vector<int>& part : found) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    std::vector<int> filter(const QString& search) {
        const QStringList words = ListSearch::words(search);
        std::vector<int> found;
        if (words.isEmpty()) {
            found.resize(texts.size());
            std::iota(found.begin(), found.end(), 0);
            return found;
        }
        std::vector<QByteArray> needles;
        for (const QString& word : words) needles.push_back(word.toUtf8());
        const std::shared_ptr<const std::vector<int>> among = narrowedBy(words);
        found = *scan(needles, among.get());
        remember(words, std::make_shared<const std::vector<int>>(found));
        return found;
    }
};

std::vector<LineColumn> listing::searchedColumns(const ListDatas& list) {
    std::vector<LineColumn> columns;
    for (const QString& code : list.form.columns) {
        auto p = list.columns.find(code);
        if (p != list.columns.end()) {
            columns.push_back({code, p->second.type == ColumnType::Reference});
            continue;
        }
        auto v = list.virtualColumns.find(code);
        if (v != list.virtualColumns.end()) columns.push_back({code, v->second.type == ColumnType::Reference});
    }
    return columns;
}

namespace {

using listing::searchedColumns;

// Fills the index with the search texts of the lines; false, with nothing filled, when stopped.
bool buildSearchTexts(const QList<FilteredLine>& lines, const std::vector<LineColumn>& columns, SearchTextIndex& index,
                      const SearchBuildStop& stop = {}) {
    // Sorting leaves the lines' cells where they were built: the lines are read in the order
    // of their cells in memory, which reads far faster than a random walk.
    // Lines that read compact cells are read in row order, the order of their texts.
    const qsizetype count = lines.size();
    std::vector<std::pair<std::uintptr_t, qsizetype>> order;
    order.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const SheetRow& values = lines[i].values;
        std::uintptr_t place = 0;
        if (values.compactCells()) {
            place = std::uintptr_t(values.compactRow());
        } else if (!values.empty()) {
            place = reinterpret_cast<std::uintptr_t>(&*values.begin());
        }
        order.emplace_back(place, i);
    }
    // A list just walked is in that order already.
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    // A long list is read by a few threads, each over its own run of lines: reading waits on
    // memory far more than it computes. The formats are per thread.
    const size_t parts = searchThreads(size_t(count));
    std::vector<SearchTexts> texts(parts);
    std::vector<std::exception_ptr> errors(parts);
    std::vector<char> stopped(parts, 0);
    const size_t step = (order.size() + parts - 1) / parts;
    auto readPart = [&](size_t part) {
        try {
            const size_t from = std::min(order.size(), part * step);
            const size_t to = std::min(order.size(), from + step);
            stopped[part] = !readSearchTexts(lines, columns, order.data() + from, order.data() + to, texts[part], stop);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    listing::runParts(parts, readPart);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    if (std::find(stopped.begin(), stopped.end(), char(1)) != stopped.end()) return false;
    // Each line's text is read where its thread wrote it: copying every text into one buffer
    // would cost as much again, in fresh memory.
    index.texts.assign(size_t(count), std::string_view());
    index.pools.reserve(texts.size());
    for (SearchTexts& part : texts) {
        const SearchTextPool& pool = index.pools.emplace_back(std::move(part.pool));
        for (const auto& span : part.spans)
            index.texts[size_t(span.line)] = std::string_view(pool.data() + span.start, span.length);
        part.spans = {};
    }
    return true;
}

}  // namespace

void FrontStore::prepareSearch(const ListDatas& list) {
    if (list.searchIndex) return;
    auto index = std::make_shared<SearchTextIndex>();
    // The worker reads its own handle on the lines (a holder that changes them meanwhile changes
    // its own copy) and builds the texts apart, handing them to the index at the end. It does not
    // hold the index: once every list holding it is let go (a kept list dropped, the screen gone),
    // the build stops at its next check instead of reading a long list for nobody.
    std::weak_ptr<SearchTextIndex> owner = index;
    index->building = QtConcurrent::run(workerPool(), [lines = list.lines, columns = searchedColumns(list), owner] {
        SearchTextIndex built;
        bool failed = false;
        try {
            if (!buildSearchTexts(lines, columns, built, [&owner] { return owner.expired(); })) {
                listing::searchTextBuildsStopped.fetch_add(1);
                return;
            }
        } catch (...) {
            failed = true;
        }
        // Read by the window thread only once this has returned.
        if (const std::shared_ptr<SearchTextIndex> index = owner.lock()) {
            index->failed = failed;
            index->pools = std::move(built.pools);
            index->texts = std::move(built.texts);
        }
    });
    list.searchIndex = std::move(index);
}

Task<void> listing::searchTextsBuilt(std::shared_ptr<SearchTextIndex> texts) {
    if (!texts || !texts->building.isValid() || texts->building.isFinished()) co_return;
    QFuture<void> building = texts->building;
    co_await building;
}

QFuture<void> listing::searchTextsBuilding(const SearchTextIndex& texts) { return texts.building; }

bool FrontStore::searchPrepared(const ListDatas& list) {
    return list.searchIndex && (!list.searchIndex->building.isValid() || list.searchIndex->building.isFinished());
}

std::vector<int> FrontStore::searchLines(const ListDatas& list, const QString& search) {
    if (list.searchIndex && list.searchIndex->building.isValid()) {
        list.searchIndex->building.waitForFinished();
        list.searchIndex->building = QFuture<void>();
        if (list.searchIndex->failed) list.searchIndex.reset();
    }
    if (!list.searchIndex) {
        auto index = std::make_shared<SearchTextIndex>();
        buildSearchTexts(list.lines, searchedColumns(list), *index);
        list.searchIndex = std::move(index);
    }
    return list.searchIndex->filter(search);
}

namespace {

// What a search read away found, with the share the index keeps for the next keystroke (made
// there too, not on the window thread).
struct FoundAway {
    std::vector<int> lines;
    std::shared_ptr<const std::vector<int>> kept;
};

// The lines of the list holding every word, each line read as it comes (its texts could not be
// built); none once `stop` is set.
std::optional<std::vector<int>> searchEachLineUnless(const QList<FilteredLine>& lines,
                                                     const std::vector<LineColumn>& columns,
                                                     const std::vector<QByteArray>& needles,
                                                     const std::atomic<bool>* stop) {
    const size_t count = size_t(lines.size());
    const size_t parts = searchThreads(count);
    // Blocks of lines small enough that a stop is seen soon, each part taking its own.
    constexpr size_t kBlock = 4096;
    const size_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<std::vector<int>> found(blocks);
    std::atomic<size_t> next = 0;
    std::atomic<bool> stopped = false;
    listing::runParts(parts, [&](size_t) {
        std::vector<int> positions;
        for (size_t block = next++; block < blocks; block = next++) {
            if (stop && stop->load(std::memory_order_relaxed)) {
                stopped.store(true);
                return;
            }
            const size_t from = block * kBlock;
            const size_t to = std::min(count, from + kBlock);
            positions.resize(to - from);
            std::iota(positions.begin(), positions.end(), int(from));
            searchEachLineOf(lines, columns, positions.data(), positions.data() + positions.size(), needles,
                             found[block]);
        }
    });
    if (stopped.load()) return std::nullopt;
    std::vector<int> all;
    for (const std::vector<int>& block : found) all.insert(all.end(), block.begin(), block.end());
    return all;
}

Task<std::optional<std::vector<int>>> searchLinesAwayOf(QList<FilteredLine> lines, std::vector<LineColumn> columns,
                                                        std::shared_ptr<SearchTextIndex> index, QString search,
                                                        std::shared_ptr<const std::atomic<bool>> stop) {
    const QStringList words = ListSearch::words(search);
    if (words.isEmpty()) {
        std::vector<int> every(size_t(lines.size()));
        std::iota(every.begin(), every.end(), 0);
        co_return every;
    }
    std::vector<QByteArray> needles;
    for (const QString& word : words) needles.push_back(word.toUtf8());
    // Texts still being built on a worker thread are awaited, not waited for: the window goes on.
    Task<void> built = listing::searchTextsBuilt(index);
    co_await std::move(built);
    if (stop && stop->load()) co_return std::nullopt;
    const bool few = lines.size() < listing::rowsListedAway;
    if (index->failed) {
        // Each line read as it comes; a short list here and now.
        auto readEach = [lines, columns, needles, stop] {
            return searchEachLineUnless(lines, columns, needles, stop.get());
        };
        if (few) co_return readEach();
        Task<std::optional<std::vector<int>>> reading = runBesideWorkers(std::move(readEach));
        co_return co_await std::move(reading);
    }
    const std::shared_ptr<const std::vector<int>> among = index->narrowedBy(words);
    auto scan = [index, among, needles, stop]() -> std::optional<FoundAway> {
        std::optional<std::vector<int>> found = index->scan(needles, among.get(), stop.get());
        if (!found) return std::nullopt;
        auto kept = std::make_shared<const std::vector<int>>(*found);
        return FoundAway{std::move(*found), std::move(kept)};
    };
    std::optional<FoundAway> found;
    if (few || (among && among->size() < size_t(listing::rowsListedAway))) {
        found = scan();
    } else {
        // On a thread of its own, not the workers': a keystroke's answer must not wait in their
        // queue behind long work (a list walked, texts built).
        Task<std::optional<FoundAway>> reading = runBesideWorkers(std::move(scan));
        found = co_await std::move(reading);
    }
    if (!found) co_return std::nullopt;
    index->remember(words, std::move(found->kept));
    co_return std::move(found->lines);
}

}  // namespace

Task<std::optional<std::vector<int>>> FrontStore::searchLinesAway(const ListDatas& list, QString search,
                                                                  std::shared_ptr<const std::atomic<bool>> stop) {
    if (!list.searchIndex) prepareSearch(list);
    return searchLinesAwayOf(list.lines, searchedColumns(list), list.searchIndex, std::move(search), std::move(stop));
}

std::vector<int> listing::searchEachLine(const ListDatas& list, const QString& search, const std::vector<int>* among) {
    const QStringList words = ListSearch::words(search);
    std::vector<int> lines;
    if (among) {
        lines = *among;
    } else {
        lines.resize(size_t(list.lines.size()));
        std::iota(lines.begin(), lines.end(), 0);
    }
    if (words.isEmpty()) return lines;
    std::vector<QByteArray> needles;
    for (const QString& word : words) needles.push_back(word.toUtf8());
    const std::vector<LineColumn> columns = searchedColumns(list);
    // A long list is read by a few threads, each over its own run of lines.
    const size_t parts = searchThreads(lines.size());
    const size_t step = (lines.size() + parts - 1) / parts;
    std::vector<std::vector<int>> found(parts);
    listing::runParts(parts, [&](size_t part) {
        const size_t from = std::min(lines.size(), part * step);
        const size_t to = std::min(lines.size(), from + step);
        searchEachLineOf(list.lines, columns, lines.data() + from, lines.data() + to, needles, found[part]);
    });
    std::vector<int> all = std::move(found.front());
    for (size_t part = 1; part < parts; ++part) all.insert(all.end(), found[part].begin(), found[part].end());
    return all;
}

std::vector<int> listing::linesHoldingWords(const QList<FilteredLine>& lines, const RowSearch& search,
                                            const std::vector<int>& among) {
    std::vector<QByteArray> needles;
    for (const QString& word : ListSearch::words(search.text)) needles.push_back(word.toUtf8());
    std::vector<int> found;
    if (needles.empty()) return among;
    searchEachLineOf(lines, search.columns, among.data(), among.data() + among.size(), needles, found);
    return found;
}

// ---- a row's words before its line is made -----------------------------------------------------

struct listing::RowWords::Held {
    SearchTextPool scratch;
    std::vector<SearchShownTexts> shown;
};

listing::RowWords::RowWords(const QString& search, size_t columns) : held_(std::make_unique<Held>()) {
    held_->shown.resize(columns);
    for (const QString& word : ListSearch::words(search)) words_.push_back(word.toUtf8());
    found_.assign(words_.size(), 0);
    missing_ = words_.size();
}

listing::RowWords::RowWords(RowWords&&) noexcept = default;
listing::RowWords& listing::RowWords::operator=(RowWords&&) noexcept = default;
listing::RowWords::~RowWords() = default;

void listing::RowWords::startRow() {
    std::fill(found_.begin(), found_.end(), char(0));
    missing_ = words_.size();
}

void listing::RowWords::scan() {
    SearchTextPool& scratch = held_->scratch;
    if (scratch.size() == 0) return;
    const QByteArrayView text(scratch.data(), qsizetype(scratch.size()));
    for (size_t w = 0; w < words_.size() && missing_ > 0; ++w) {
        if (found_[w] || !listing::holdsWord(text, words_[w])) continue;
        found_[w] = 1;
        --missing_;
    }
    scratch.truncate(0);
}

void listing::RowWords::text(QStringView shown) {
    if (shown.isEmpty()) return;
    appendLowerCasedUtf8(held_->scratch, shown);
    scan();
}

void listing::RowWords::value(const UIValue& value) {
    if (value.rawValue().isEmpty()) return;
    // As a line's search text reads it: a plain value shows its raw text.
    appendLowerCasedUtf8(held_->scratch,
                         value.kind() == UIValue::Kind::plain ? value.rawValue() : value.getFormattedValue().text);
    scan();
}

void listing::RowWords::heldValue(size_t column, const UIValue& value) {
    if (value.rawValue().isEmpty()) return;
    if (value.kind() == UIValue::Kind::plain) {
        appendLowerCasedUtf8(held_->scratch, value.rawValue());
    } else {
        held_->shown[column].append(held_->scratch, value, value.rawValue());
    }
    scan();
}

void listing::RowWords::stored(size_t column, QUtf8StringView raw, const UIValue& prototype) {
    if (raw.isEmpty()) return;
    if (prototype.kind() == UIValue::Kind::plain) {
        // Most texts are within Latin-1: read where they are stored, their case aside, rather
        // than lower-cased into a copy first.
        if (const QByteArrayView bytes(raw.data(), raw.size()); listing::withinLatin1(bytes)) {
            for (size_t w = 0; w < words_.size() && missing_ > 0; ++w) {
                if (found_[w] || !listing::holdsLowerCasedWord(bytes, words_[w])) continue;
                found_[w] = 1;
                --missing_;
            }
            return;
        }
        appendLowerCasedStoredUtf8(held_->scratch, raw);
    } else {
        held_->shown[column].append(held_->scratch, prototype, raw);
    }
    scan();
}

bool listing::RowWords::findInStoredTexts(QByteArrayView bytes, std::span<const QUtf8StringView> cells,
                                          const std::vector<char>& read) {
    // The bytes are read whole first; what lies between the texts (their lengths) is never read as
    // a text, so when they are not all within Latin-1 the texts are asked one by one.
    if (!listing::withinLatin1(bytes)) {
        for (size_t c = 0; c < cells.size(); ++c)
            if (read[c] && !listing::withinLatin1(QByteArrayView(cells[c].data(), cells[c].size()))) return false;
    }
    const char* const base = bytes.data();
    for (size_t w = 0; w < words_.size() && missing_ > 0; ++w) {
        if (found_[w]) continue;
        const QByteArray& word = words_[w];
        const qsizetype n = word.size();
        if (n == 0) return false;
        // The places come in order: the cell of the last one is where the next one is looked for.
        size_t cell = 0;
        const bool found = listing::anyLowerCasedPlace(bytes, word, [&](qsizetype at) {
            const char* place = base + at;
            while (cell < cells.size() && cells[cell].data() + cells[cell].size() <= place) ++cell;
            if (cell == cells.size() || !read[cell]) return false;
            // As holdsLowerCasedWord reads the text alone: its first byte follows nothing.
            const char* start = cells[cell].data();
            if (place < start || place + n > start + cells[cell].size()) return false;
            for (qsizetype i = 0; i < n; ++i) {
                const auto before = static_cast<unsigned char>(place + i > start ? place[i - 1] : 0);
                if (listing::lowerCasedLatin1Byte(static_cast<unsigned char>(place[i]), before) != word[i])
                    return false;
            }
            return true;
        });
        if (!found) continue;
        found_[w] = 1;
        --missing_;
    }
    return true;
}

std::vector<char> listing::wordsANumberMayHold(const std::vector<QByteArray>& words,
                                               const NumberFormatDescriptor& format) {
    // The texts a finite number is shown by (the user's format) or kept as (the sheet's, shown as
    // it is when it cannot be read): digits, signs, separators and the pattern's own characters.
    // A currency or an exponent brings letters of the language: then any word may lie there.
    const QString& user = getNumberFormatFromUserLocale(format).pattern();
    const QString& sheet = getNumberFormatFromSheetLocale(format).pattern();
    std::vector<char> may(words.size(), 1);
    for (const QString* pattern : {&user, &sheet}) {
        if (pattern->contains(QChar(0x00A4)) || pattern->contains(QLatin1Char('E'), Qt::CaseInsensitive)) return may;
    }
    for (size_t w = 0; w < words.size(); ++w) {
        const QString word = QString::fromUtf8(words[w]);
        for (const QChar c : word) {
            if (c.isLetter() && !user.contains(c, Qt::CaseInsensitive) && !sheet.contains(c, Qt::CaseInsensitive)) {
                may[w] = 0;
                break;
            }
        }
    }
    return may;
}

std::vector<char> listing::wordsADateMayHold(const std::vector<QByteArray>& words, const QString& pattern) {
    std::vector<char> may(words.size(), 1);
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        qsizetype count = 1;
        while (i + count < pattern.size() && pattern[i + count] == c) ++count;
        // Quoted text, or a field that may show names (months, days, eras, periods, zones).
        if (c == QLatin1Char('\'')) return may;
        if (c.isLetter()) {
            const char16_t field = c.unicode();
            const bool numeric = field == u'y' || field == u'd' || field == u'H' || field == u'm' ||
                                 ((field == u'M' || field == u's') && count <= 2);
            if (!numeric) return may;
        }
        i += count;
    }
    for (size_t w = 0; w < words.size(); ++w) {
        const QString word = QString::fromUtf8(words[w]);
        may[w] = std::none_of(word.begin(), word.end(), [](QChar c) { return c.isLetter(); }) ? 1 : 0;
    }
    return may;
}

std::vector<char> listing::wordsAShapeMayHold(const std::vector<QByteArray>& words, const UIValue& shape) {
    if (shape.isNumber()) return wordsANumberMayHold(words, *shape.numberDescriptor());
    if (shape.isDate()) return wordsADateMayHold(words, getDateFormatWithDefaultFromUser(shape.dateDescriptor().get()));
    return std::vector<char>(words.size(), 1);
}

std::vector<char> listing::RowWords::wordsANumberMayHold(const NumberFormatDescriptor& format) const {
    return listing::wordsANumberMayHold(words_, format);
}

std::vector<char> listing::RowWords::wordsADateMayHold(const QString& pattern) const {
    return listing::wordsADateMayHold(words_, pattern);
}

bool listing::RowWords::anyMissingOf(const std::vector<char>& words) const {
    for (size_t w = 0; w < words_.size(); ++w)
        if (!found_[w] && words[w]) return true;
    return false;
}

}  // namespace gridlark
