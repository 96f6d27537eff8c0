// A loaded sheet's compact cells: every cell's text as UTF-8 behind its length, row after row,
// filled from texts or straight from a sheet file's JSON rows.
#include "model/sheet_datas.h"

#include "platform/memory.h"
#include "platform/text.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define GRIDLARK_CELLS_SSE2 1
#else
#define GRIDLARK_CELLS_SSE2 0
#endif

namespace gridlark {

template <typename T>
CompactCells::Buffer<T>::Buffer(const Buffer& other) {
    reserve(other.size_);
    if (other.size_) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
}

template <typename T>
CompactCells::Buffer<T>& CompactCells::Buffer<T>::operator=(const Buffer& other) {
    if (this != &other) *this = Buffer(other);
    return *this;
}

template <typename T>
CompactCells::Buffer<T>::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

template <typename T>
CompactCells::Buffer<T>& CompactCells::Buffer<T>::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        freeLarge(data_, capacity_ * sizeof(T));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

template <typename T>
CompactCells::Buffer<T>::~Buffer() {
    freeLarge(data_, capacity_ * sizeof(T));
}

template <typename T>
void CompactCells::Buffer<T>::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // A large block comes straight from the system in large pages: its pages cost nothing until
    // written, few faults when they are, and growing or shrinking it moves no byte.
    capacity = std::max(capacity, largeRoom(capacity * sizeof(T)) / sizeof(T));
    data_ = static_cast<T*>(reallocateLarge(data_, capacity_ * sizeof(T), capacity * sizeof(T)));
    capacity_ = capacity;
}

template <typename T>
void CompactCells::Buffer<T>::append(const T* values, size_t size) {
    T* at = grow(size);
    if (size) std::memcpy(at, values, size * sizeof(T));
    size_ += size;
}

template <typename T>
void CompactCells::Buffer<T>::squeeze() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
        freeLarge(std::exchange(data_, nullptr), capacity_ * sizeof(T));
        capacity_ = 0;
        return;
    }
    data_ = static_cast<T*>(reallocateLarge(data_, capacity_ * sizeof(T), size_ * sizeof(T)));
    capacity_ = size_;
}

template class CompactCells::Buffer<char>;
template class CompactCells::Buffer<quint64>;
template class CompactCells::Buffer<quint32>;

CompactCells::CompactCells(QStringList codes, std::vector<UIValue> prototypes)
    : codes_(std::move(codes)), prototypes_(std::move(prototypes)) {
    Q_ASSERT(prototypes_.size() == size_t(codes_.size()));
    positions_.reserve(codes_.size());
    for (int i = 0; i < int(codes_.size()); ++i) positions_.insert(codes_.at(i), i);
}

int CompactCells::appendRow() {
    dropReadHashes();
    const size_t width = size_t(codes_.size());
    char* at = bytes_.grow(width);
    std::memset(at, 0, width);  // every cell of length 0
    starts_.push_back(bytes_.size());
    bytes_.resize(bytes_.size() + width);
    return rowCount() - 1;
}

namespace {
// The UTF-8 form of a text; an ASCII text is narrowed without a conversion.
template <typename Write>
void withUtf8(QStringView text, Write write) {
    const char16_t* units = text.utf16();
    const qsizetype n = text.size();
    qsizetype ascii = 0;
    while (ascii < n && units[ascii] < 0x80) ++ascii;
    if (ascii == n) {
        write(size_t(n), [&](char* out) { std::copy(units, units + n, out); });  // each unit narrowed to its byte
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    write(size_t(utf8.size()), [&](char* out) { std::memcpy(out, utf8.constData(), size_t(utf8.size())); });
}
}  // namespace

int CompactCells::appendRow(const QStringList& texts) {
    dropReadHashes();
    const size_t start = bytes_.size();
    for (qsizetype c = 0; c < codes_.size(); ++c) {
        if (c >= texts.size() || texts.at(c).isEmpty()) {
            *bytes_.grow(1) = 0;
            bytes_.resize(bytes_.size() + 1);
            continue;
        }
        withUtf8(texts.at(c), [this](size_t size, auto fill) {
            char* at = writeLength(bytes_.grow(size + kMaxLengthBytes), size);
            fill(at);
            bytes_.resize(size_t(at - bytes_.data()) + size);
        });
    }
    starts_.push_back(start);
    return rowCount() - 1;
}

size_t CompactCells::rowSize(int row) const {
    const char* const start = bytes_.data() + starts_[size_t(row)];
    const char* at = start;
    for (int c = 0; c < columnCount(); ++c) {
        const size_t size = readLength(at);
        at += size;
    }
    return size_t(at - start);
}

void CompactCells::setText(int row, int column, QStringView text) {
    dropReadHashes();
    // The row is written again at the end, with the new cell in place of the old one.
    const size_t start = starts_[size_t(row)];
    const size_t oldSize = rowSize(row);
    const char* at = bytes_.data() + start;
    for (int c = 0; c < column; ++c) {
        const size_t size = readLength(at);
        at += size;
    }
    const size_t before = size_t(at - bytes_.data()) - start;
    const size_t cellSize = readLength(at);
    const size_t after = size_t(at - bytes_.data()) + cellSize;
    const size_t rest = start + oldSize - after;
    withUtf8(text, [&](size_t size, auto fill) {
        char* out = bytes_.grow(before + kMaxLengthBytes + size + rest);
        // The buffer may have moved: the old row is found again by its offsets.
        const char* base = bytes_.data();
        std::memcpy(out, base + start, before);
        out = writeLength(out + before, size);
        fill(out);
        out += size;
        std::memcpy(out, base + after, rest);
        out += rest;
        starts_[size_t(row)] = bytes_.size();
        bytes_.resize(size_t(out - bytes_.data()));
    });
    unused_ += oldSize;
    compactIfWasteful();
}

void CompactCells::compactIfWasteful() {
    if (unused_ <= 4096 || unused_ <= bytes_.size() / 2) return;
    Bytes kept;
    kept.reserve(bytes_.size() - unused_);
    for (int row = 0; row < rowCount(); ++row) {
        const size_t size = rowSize(row);
        const size_t start = kept.size();
        kept.append(bytes_.data() + starts_[size_t(row)], size);
        starts_[size_t(row)] = start;
    }
    bytes_ = std::move(kept);
    unused_ = 0;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at `at` (the backslash), -1 when it is not one.
int escapedUnitAt(const char* at, const char* end) {
    if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
    int unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hexDigit(at[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Past the escape that starts at `at` (its backslash) as a strict reader takes it: one of the
// short escapes, or \u with a whole surrogate pair; null for an escape that is not well formed.
const char* cellTextPastEscape(const char* at, const char* end) {
    if (end - at < 2) return nullptr;
    switch (at[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return at + 2;
    case 'u': break;
    default: return nullptr;
    }
    const int unit = escapedUnitAt(at, end);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    at += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnitAt(at, end);
        if (low < 0xDC00 || low > 0xDFFF) return nullptr;
        at += 6;
    }
    return at;
}

#if GRIDLARK_CELLS_SSE2
// Of the 16 bytes at `at`: those that end a string's plain run (a quote, a backslash, a control
// character) and those beyond ASCII, one bit each.
struct Scan16 {
    unsigned special;
    unsigned high;
};
Scan16 scan16(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))), controls);
    return {unsigned(_mm_movemask_epi8(special)), unsigned(_mm_movemask_epi8(bytes))};
}

// Whether [at, end) is well-formed UTF-8 (as utf8SequenceAt tells of each sequence); the 16
// bytes after `end` are readable.
bool wellFormedUtf8(const char* at, const char* const end) {
    while (at < end) {
        const auto high = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
        if (!high) {
            at += 16;
            continue;
        }
        at += std::countr_zero(high);
        if (at >= end) break;
        const size_t size =
            utf8SequenceAt(reinterpret_cast<const unsigned char*>(at), reinterpret_cast<const unsigned char*>(end));
        if (size == 0) return false;
        at += size;
    }
    return true;
}

// stringEnd for a text whose kJsonPadding bytes after `end` are readable: the plain runs are
// passed over 16 bytes at a time, bytes beyond ASCII included, and a string that holds such bytes
// is checked as UTF-8 once its end is known. Most cells are short and many hold an accent: a
// scan that stopped at each would restart for every few bytes.
const char* paddedStringEnd(const char* const body, const char* const end, bool& escaped) {
    escaped = false;
    const char* at = body;
    unsigned high = 0;
    for (;;) {
        for (;;) {
            Scan16 scan = scan16(at);
            const std::ptrdiff_t left = end - at;
            if (left < 16) scan.special |= 1u << left;  // what lies past the end is not read
            if (scan.special) {
                high |= scan.high & ((scan.special & (0u - scan.special)) - 1);
                at += std::countr_zero(scan.special);
                break;
            }
            high |= scan.high;
            at += 16;
        }
        if (at == end) return nullptr;
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') break;
        if (c != '\\') return nullptr;  // a control character
        escaped = true;
        at = cellTextPastEscape(at, end);
        if (!at) return nullptr;
    }
    if (high && !wellFormedUtf8(body, at)) return nullptr;
    return at;
}
#endif

#if !GRIDLARK_CELLS_SSE2
// Whether none of 8 bytes needs a look inside a string: no quote, no backslash, no control
// character, nothing beyond ASCII.
bool plainWord(quint64 w) {
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    auto hasZero = [](quint64 v) { return (v - ones) & ~v & highs; };
    return !(hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs));
}

// Finds the end of the JSON string whose text starts at `at` (past its opening quote), checking
// it as a strict reader would: escapes, surrogate pairs, UTF-8. Returns the closing quote, null
// for a string that is not well formed; `escaped` tells whether it holds escapes.
const char* stringEnd(const char* at, const char* end, bool& escaped) {
    escaped = false;
    for (;;) {
        while (end - at >= 8) {
            quint64 word;
            std::memcpy(&word, at, 8);
            if (!plainWord(word)) break;
            at += 8;
        }
        if (at == end) return nullptr;
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') return at;
        if (c == '\\') {
            escaped = true;
            at = cellTextPastEscape(at, end);
            if (!at) return nullptr;
            continue;
        }
        if (c < 0x20) return nullptr;
        if (c >= 0x80) {
            const size_t size =
                utf8SequenceAt(reinterpret_cast<const unsigned char*>(at), reinterpret_cast<const unsigned char*>(end));
            if (size == 0) return nullptr;
            at += size;
            continue;
        }
        ++at;
    }
}
#endif

// The text of a well-formed JSON string's body (as stringEnd found it) with its escapes
// resolved, written from `out`; returns the end of what was written, never more bytes than the
// body's.
char* unescape(const char* at, const char* end, char* out) {
    while (at != end) {
        // The text up to the next escape is copied as it is, in one piece: a paragraph holds a
        // few line feeds between long runs of plain text.
        const auto* escape = static_cast<const char*>(std::memchr(at, '\\', size_t(end - at)));
        const char* const plainEnd = escape ? escape : end;
        std::memcpy(out, at, size_t(plainEnd - at));
        out += plainEnd - at;
        at = plainEnd;
        if (at == end) break;
        const char kind = at[1];
        if (kind != 'u') {
            switch (kind) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            default: *out++ = kind;  // the quote, the backslash, the slash
            }
            at += 2;
            continue;
        }
        char32_t point = char32_t(escapedUnitAt(at, end));
        at += 6;
        if (point >= 0xD800 && point <= 0xDBFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (char32_t(escapedUnitAt(at, end)) - 0xDC00);
            at += 6;
        }
        if (point < 0x80) {
            *out++ = char(point);
        } else if (point < 0x800) {
            *out++ = char(0xC0 | (point >> 6));
            *out++ = char(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            *out++ = char(0xE0 | (point >> 12));
            *out++ = char(0x80 | ((point >> 6) & 0x3F));
            *out++ = char(0x80 | (point & 0x3F));
        } else {
            *out++ = char(0xF0 | (point >> 18));
            *out++ = char(0x80 | ((point >> 12) & 0x3F));
            *out++ = char(0x80 | ((point >> 6) & 0x3F));
            *out++ = char(0x80 | (point & 0x3F));
        }
    }
    return out;
}

}  // namespace

void CompactCells::hashWhileReading(const std::vector<int>& columns) {
    auto hashes = std::make_unique<ReadHashes>();
    hashes->slotOf.assign(size_t(codes_.size()), -1);
    for (const int column : columns) {
        if (column < 0 || column >= codes_.size() || hashes->slotOf[size_t(column)] >= 0) continue;
        if (hashes->byColumn.size() == kMaxHashedColumns) break;
        hashes->slotOf[size_t(column)] = int(hashes->byColumn.size());
        hashes->byColumn.emplace_back();
        hashes->lastColumn = std::max(hashes->lastColumn, column);
    }
    // Hashes of rows read before would be missing: the cells start without.
    if (hashes->byColumn.empty() || rowCount() > 0) {
        dropReadHashes();
        return;
    }
    readHashes_.held = std::move(hashes);
}

void CompactCells::hashReadRows() {
    ReadHashes* const hashes = readHashes_.held.get();
    if (!hashes || hashes->byColumn.empty()) return;
    // The rows a piece just added, whose bytes are still in the caches: each row's cells are
    // passed over up to the last hashed one.
    const size_t rows = starts_.size();
    size_t from = hashes->byColumn.front().size();
    const int last = hashes->lastColumn;
    for (; from < rows; ++from) {
        const char* at = bytes_.data() + starts_[from];
        for (int column = 0; column <= last; ++column) {
            const size_t size = readLength(at);
            if (const int slot = hashes->slotOf[size_t(column)]; slot >= 0)
                hashes->byColumn[size_t(slot)].push_back(KeyIndex::hashOf(QUtf8StringView(at, qsizetype(size))));
            at += size;
        }
    }
}

const quint32* CompactCells::readHashes(int column) const {
    const ReadHashes* hashes = readHashes_.held.get();
    if (!hashes || column < 0 || size_t(column) >= hashes->slotOf.size()) return nullptr;
    const int slot = hashes->slotOf[size_t(column)];
    if (slot < 0) return nullptr;
    const Buffer<quint32>& made = hashes->byColumn[size_t(slot)];
    return made.size() == size_t(rowCount()) ? made.data() : nullptr;
}

void CompactCells::reserveForJson(qint64 size) {
    // The cells' texts take most of the text's room; what is not used is given back at the end.
    // A row takes some 64 bytes of text at least in most sheets: room for the starts of that many.
    // The room a row asks for before it is read (appendJsonRow) is kept past the text's.
    const size_t text = size_t(std::max<qint64>(size, 0));
    bytes_.reserve(bytes_.size() + text + size_t(codes_.size()) * (kMaxLengthBytes + 1) + kJsonPadding + 64);
    starts_.reserve(starts_.size() + text / 64);
    if (ReadHashes* hashes = readHashes_.held.get()) {
        for (Buffer<quint32>& made : hashes->byColumn) made.reserve(made.size() + text / 64);
    }
}

namespace {
size_t lengthBytes(size_t size) {
    size_t bytes = 1;
    for (; size >= 0x80; size >>= 7) ++bytes;
    return bytes;
}
}  // namespace

bool CompactCells::appendJsonRow(const char*& at, const char* const end, int keyPosition) {
    const size_t width = size_t(codes_.size());
    const size_t rowStart = bytes_.size();
    auto skipSpace = [&] {
        while (at != end && isJsonSpace(*at)) ++at;
    };
    if (at == end || *at != '[') return false;
    ++at;
    // Room for the whole row at once: no cell takes more than its text and its length, and the
    // text left holds the row. The cells are written from `out`; nothing counts as appended
    // until the row is whole.
    char* out = bytes_.grow(size_t(end - at) + width * (kMaxLengthBytes + 1) + kJsonPadding);
    size_t count = 0;
    bool keyed = keyPosition < 0;
    if (at != end && *at != '"') skipSpace();
    if (at != end && *at == ']') {
        ++at;
    } else {
        for (;;) {
            if (at == end || *at != '"') {
                skipSpace();
                if (at == end || *at != '"') return false;
            }
            bool escaped = false;
            const char* const body = at + 1;
#if GRIDLARK_CELLS_SSE2
            const char* const close = paddedStringEnd(body, end, escaped);
#else
            const char* const close = stringEnd(body, end, escaped);
#endif
            if (!close) return false;
            if (count < width) {
                const size_t raw = size_t(close - body);
                if (count == size_t(keyPosition) && raw > 0) keyed = true;
                if (!escaped) {
                    out = writeLength(out, raw);
#if GRIDLARK_CELLS_SSE2
                    // A short cell is copied 16 bytes at once: the text is padded and the room
                    // asked for covers the bytes past the cell, written over by the next one.
                    if (raw <= 16) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(body)));
                    } else {
                        std::memcpy(out, body, raw);
                    }
#else
                    std::memcpy(out, body, raw);
#endif
                    out += raw;
                } else {
                    // Resolved in place after room for the raw text's length: it is never longer.
                    const size_t room = lengthBytes(raw);
                    char* const text = out + room;
                    const size_t size = size_t(unescape(body, close, text) - text);
                    const size_t needed = lengthBytes(size);
                    if (needed != room) std::memmove(out + needed, text, size);
                    out = writeLength(out, size) + size;
                }
            }
            ++count;
            at = close + 1;
            if (at == end || (*at != ',' && *at != ']')) {
                skipSpace();
                if (at == end) return false;
            }
            if (*at == ',') {
                ++at;
                continue;
            }
            if (*at != ']') return false;
            ++at;
            break;
        }
    }
    if (!keyed) return true;  // a row without key is left out
    if (count < width) {
        const size_t missing = width - count;
        std::memset(out, 0, missing);
        out += missing;
    }
    bytes_.resize(size_t(out - bytes_.data()));
    starts_.push_back(rowStart);
    return true;
}

qsizetype CompactCells::appendJsonPiece(const char* const begin, const char* const end, int keyPosition,
                                        JsonPlace& place, bool last) {
    const char* at = begin;
    for (;;) {
        while (at != end && isJsonSpace(*at)) ++at;
        if (at == end) return last && place != JsonPlace::afterArray ? -1 : at - begin;
        switch (place) {
        case JsonPlace::beforeArray:
            if (*at != '[') return -1;
            ++at;
            place = JsonPlace::beforeFirstRow;
            continue;
        case JsonPlace::beforeFirstRow:
            if (*at == ']') {
                ++at;
                place = JsonPlace::afterArray;
                continue;
            }
            break;
        case JsonPlace::afterRow:
            if (*at == ',') {
                ++at;
                place = JsonPlace::beforeRow;
                continue;
            }
            if (*at != ']') return -1;
            ++at;
            place = JsonPlace::afterArray;
            continue;
        case JsonPlace::beforeRow: break;
        case JsonPlace::afterArray: return -1;
        }
        const char* const row = at;
        if (!appendJsonRow(at, end, keyPosition)) {
            // Before the end of the text, a row that does not read may be one the piece cuts:
            // it is read again with more of the text, and whether it is wrong is told then.
            return last ? -1 : row - begin;
        }
        place = JsonPlace::afterRow;
    }
}

bool CompactCells::appendJsonRows(const QByteArray& text, int keyPosition) {
    // Read as one piece: the reader needs room past the text's end, which a piece has.
    qsizetype offset = 0;
    auto source = [&](char* into, qint64 room) {
        const qint64 size = std::min<qint64>(room, text.size() - offset);
        if (size > 0) std::memcpy(into, text.constData() + offset, size_t(size));
        offset += size;
        return size;
    };
    return appendJsonRows(source, text.size(), keyPosition, std::max<qsizetype>(text.size(), 1));
}

bool CompactCells::appendJsonRows(const TextSource& source, qint64 expectedSize, int keyPosition,
                                  qsizetype pieceBytes) {
    // One pass over the text, each cell written in place: no tree of the document and no copy of
    // the whole text is made, which would take more memory than the rows.
    const size_t rowsBefore = starts_.size();
    const size_t bytesBefore = bytes_.size();
    auto fail = [&] {
        bytes_.resize(bytesBefore);
        starts_.resize(rowsBefore);
        if (ReadHashes* hashes = readHashes_.held.get()) {
            for (Buffer<quint32>& made : hashes->byColumn) made.resize(std::min(made.size(), rowsBefore));
        }
        return false;
    };
    reserveForJson(expectedSize);
    // One buffer, written again piece after piece: the text is never held whole, and the pages
    // of the buffer are made once. Its front holds what the last piece left unread (a row that
    // piece cut), the next piece follows, then kJsonPadding bytes the reader may look at.
    std::vector<char, LargePageAllocator<char>> buffer;
    size_t waiting = 0;
    JsonPlace place = JsonPlace::beforeArray;
    for (;;) {
        // A piece is at least as long as what waits: a row longer than a piece is read again
        // only as often as the buffer doubles.
        const size_t room = std::max(size_t(std::max<qsizetype>(pieceBytes, 1)), waiting);
        if (buffer.size() < waiting + room + kJsonPadding) buffer.resize(waiting + room + kJsonPadding);
        const qint64 got = source(buffer.data() + waiting, qint64(room));
        if (got < 0 || size_t(got) > room) return fail();
        const size_t filled = waiting + size_t(got);
        std::memset(buffer.data() + filled, 0, kJsonPadding);
        const bool last = got == 0;
        const qsizetype read = appendJsonPiece(buffer.data(), buffer.data() + filled, keyPosition, place, last);
        if (read < 0) return fail();
        hashReadRows();
        if (last) return true;
        waiting = filled - size_t(read);
        std::memmove(buffer.data(), buffer.data() + read, waiting);
    }
}

UIValue CompactCells::value(int row, int column) const {
    return prototypes_[size_t(column)].withRawValue(text(row, column));
}

SheetCells CompactCells::cells(int row) const {
    SheetCells cells;
    cells.reserve(size_t(codes_.size()));
    const char* at = bytes_.data() + starts_[size_t(row)];
    for (int column = 0; column < int(codes_.size()); ++column) {
        const size_t size = readLength(at);
        cells.insert(
            {codes_.at(column), prototypes_[size_t(column)].withRawValue(QString::fromUtf8(at, qsizetype(size)))});
        at += size;
    }
    return cells;
}

QStringList CompactCells::texts(int row) const {
    QStringList texts;
    texts.reserve(codes_.size());
    const char* at = bytes_.data() + starts_[size_t(row)];
    for (int column = 0; column < int(codes_.size()); ++column) {
        const size_t size = readLength(at);
        texts << QString::fromUtf8(at, qsizetype(size));
        at += size;
    }
    return texts;
}

void CompactCells::squeeze() {
    bytes_.squeeze();
    starts_.squeeze();
}

}  // namespace gridlark
