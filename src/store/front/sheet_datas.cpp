/*
 * Stores a sheet's rows as length-prefixed UTF-8 cells packed in one byte buffer, and finds rows
 * by key or by reference through hash indexes. Rows come in as lists of texts or straight from
 * JSON, and a row reads its cells from the buffer until it needs a map of its own. The indexes
 * hold row positions and confirm each match by reading the cell again, so an edit has to update
 * index and cell in the right order. Lists may share the packed cells, so a sheet copies them
 * before it writes to them. Each edit also drops what was derived from the old cells and takes a
 * new generation number.
 */
#include "store/front/sheet_datas.h"

#include "platform/memory.h"

#include <QAnyStringView>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <string_view>
#include <limits>
#include <stdexcept>

namespace gridlark {

// ---- compact cells ------------------------------------------------------------------------------

CompactCells::Bytes::Bytes(const Bytes& other) {
    // Room is made for the used bytes, not for the other's whole capacity, so a copy starts with
    // no spare room.
    reserve(other.size_);
    if (other.size_) std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
}

CompactCells::Bytes& CompactCells::Bytes::operator=(const Bytes& other) {
    // The copy is built in full before the old block is let go: if its allocation throws, this
    // object still holds what it had.
    if (this != &other) *this = Bytes(other);
    return *this;
}

// The source is left with no block and zero sizes, so its destructor frees a null pointer, which
// does nothing, and it can be filled again.
CompactCells::Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CompactCells::Bytes& CompactCells::Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

CompactCells::Bytes::~Bytes() { std::free(data_); }

// Makes room for exactly the capacity asked and never shrinks. The block may move, so pointers
// into the buffer taken before a call must be worked out again from offsets.
void CompactCells::Bytes::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // A large block comes straight from the system: its pages cost nothing until written, and
    // growing or shrinking it moves no byte.
    auto* moved = static_cast<char*>(std::realloc(data_, capacity));
    // When realloc fails the old block is still valid. It stays in data_, which is not touched
    // before this check, so the bytes are kept and freed later as usual.
    if (!moved) throw std::bad_alloc();
    data_ = moved;
    // The advice covers the part past the used bytes, which is where the next writes go.
    adviseLargePages(data_ + size_, capacity - size_);
    capacity_ = capacity;
}

void CompactCells::Bytes::append(const char* bytes, size_t size) {
    // grow gives the place to write at but leaves the size alone; whoever writes sets it
    // afterwards. Bytes that are written but not yet counted are overwritten by the next call.
    char* at = grow(size);
    if (size) std::memcpy(at, bytes, size);
    size_ += size;
}

void CompactCells::Bytes::squeeze() {
    if (size_ == capacity_) return;
    // An empty buffer is freed by hand, because what realloc does with a size of zero varies
    // between C libraries.
    if (size_ == 0) {
        std::free(std::exchange(data_, nullptr));
        capacity_ = 0;
        return;
    }
    // Should the shrinking fail, the larger block stays in use with its old capacity, so nothing
    // is lost and no error is raised.
    if (auto* kept = static_cast<char*>(std::realloc(data_, size_))) {
        data_ = kept;
        capacity_ = size_;
    }
}

CompactCells::CompactCells(QStringList codes, std::vector<UIValue> prototypes)
    : codes_(std::move(codes)), prototypes_(std::move(prototypes)) {
    // The two lists go together by index: the prototype at a column's place is what turns that
    // column's text into a value.
    Q_ASSERT(prototypes_.size() == size_t(codes_.size()));
    positions_.reserve(codes_.size());
    for (int i = 0; i < int(codes_.size()); ++i) positions_.insert(codes_.at(i), i);
}

// Adds a row of empty cells. A length of zero takes one byte, so with 5 columns the row is 5 zero
// bytes.
int CompactCells::appendRow() {
    const size_t width = size_t(codes_.size());
    char* at = bytes_.grow(width);
    std::memset(at, 0, width);  // every cell of length 0
    // The start is the buffer's end before the new bytes are counted, so this line has to come
    // before the resize.
    starts_.push_back(bytes_.size());
    bytes_.resize(bytes_.size() + width);
    return rowCount() - 1;
}

namespace {
// The UTF-8 form of a text; an ASCII text is narrowed without a conversion.
template <typename Write>
void withUtf8(QStringView text, Write write) {
    // `write` is called once, with the size in bytes and a function that fills a given place. The
    // caller can so make room for the exact size first, and an ASCII text reaches the buffer with
    // no string in between.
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

// Adds one row from its texts in column order. A list that is too short leaves the remaining cells
// empty, and texts past the last column are ignored.
int CompactCells::appendRow(const QStringList& texts) {
    const size_t start = bytes_.size();
    for (qsizetype c = 0; c < codes_.size(); ++c) {
        if (c >= texts.size() || texts.at(c).isEmpty()) {
            *bytes_.grow(1) = 0;
            // An empty cell is a single zero byte, its length, with no text after it.
            bytes_.resize(bytes_.size() + 1);
            continue;
        }
        withUtf8(texts.at(c), [this](size_t size, auto fill) {
            // Room is asked for the longest possible length prefix, as its real width depends on
            // the size. writeLength returns the place just past the prefix it wrote, and the
            // resize below counts the bytes really used.
            char* at = writeLength(bytes_.grow(size + kMaxLengthBytes), size);
            fill(at);
            bytes_.resize(size_t(at - bytes_.data()) + size);
        });
    }
    // The row is listed once all its cells are written, from the offset noted at the beginning;
    // offsets stay right when the buffer moves.
    starts_.push_back(start);
    return rowCount() - 1;
}

// A row's size is not stored, so it is found by stepping over all its cells: readLength moves `at`
// past the prefix and the text's size is added. The cost grows with the number of columns.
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
    // The row is written again at the end, with the new cell in place of the old one.
    const size_t start = starts_[size_t(row)];
    const size_t oldSize = rowSize(row);
    const char* at = bytes_.data() + start;
    for (int c = 0; c < column; ++c) {
        const size_t size = readLength(at);
        at += size;
    }
    // The old row is cut into three: the bytes before the cell, the cell, and the rest. With
    // one-byte prefixes, a row of 20 bytes at 100 whose cell lies at 106 with a text of 3 gives
    // before = 6, after = 110 and rest = 10. A new text of 5 then makes a row of 6 + 6 + 10 = 22
    // bytes.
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
        // The row's start moves to the old end of the buffer, where the new copy was written. The
        // row keeps its number, so whoever refers to it by number is not affected.
        starts_[size_t(row)] = bytes_.size();
        bytes_.resize(size_t(out - bytes_.data()));
    });
    // The old row stays in the buffer as a hole. Its full size counts as unused, since the cells
    // that did not change were copied too.
    unused_ += oldSize;
    compactIfWasteful();
}

void CompactCells::compactIfWasteful() {
    // Rewriting waits until the holes pass 4096 bytes and also half of the buffer, so that its
    // cost is spread over many edits. In a buffer of 10000 bytes, 5000 unused bytes are left alone
    // and 5001 are cleared out.
    if (unused_ <= 4096 || unused_ <= bytes_.size() / 2) return;
    Bytes kept;
    // The room is taken before the first start is changed, so a failed allocation here leaves the
    // cells as they were.
    kept.reserve(bytes_.size() - unused_);
    for (int row = 0; row < rowCount(); ++row) {
        const size_t size = rowSize(row);
        const size_t start = kept.size();
        kept.append(bytes_.data() + starts_[size_t(row)], size);
        // A row's start is replaced after its size and bytes were read through the old one. Later
        // rows still have their old starts, which point into the old buffer until it is replaced
        // below.
        starts_[size_t(row)] = start;
    }
    bytes_ = std::move(kept);
    unused_ = 0;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether none of 8 bytes needs a look inside a string: no quote, no backslash, no control
// character, nothing beyond ASCII.
bool plainWord(quint64 w) {
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    // Marks the high bit of a byte that is zero: 00 - 01 borrows and gives FF, while the `~v` term
    // drops bytes whose high bit was set already. The exclusive or in the next line turns a sought
    // character into such a zero byte.
    auto hasZero = [](quint64 v) { return (v - ones) & ~v & highs; };
    // The third term finds control characters: 0A - 20 gives EA, whose high bit is set, but 41 -
    // 20 gives 21. A borrow may wrongly mark the byte above a marked one, yet it starts at a byte
    // that was rightly marked, so the answer for the whole word is right.
    return !(hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs));
}

// The length of the well-formed UTF-8 sequence at `at` (its first byte 0x80 or more), 0 for
// anything else: overlong forms, surrogates, code points past U+10FFFF, cut sequences.
size_t utf8SequenceAt(const unsigned char* at, const unsigned char* end) {
    const unsigned char first = at[0];
    size_t size = 0;
    // The range allowed for the second byte; some first bytes narrow it below. E0 80 80 would be
    // an overlong form, so E0 needs A0 or more. ED A0 80 would be the surrogate U+D800, so ED
    // allows 9F at most. F0 and F4 keep to U+10000 and U+10FFFF in the same way.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could start nothing but overlong forms of ASCII
    // characters.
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
    // The length is checked before the second byte is read, so a sequence cut off by the end of
    // the text is refused without reading past it.
    if (size_t(end - at) < size || at[1] < low || at[1] > high) return 0;
    for (size_t i = 2; i < size; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF) return 0;
    return size;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at `at` (the backslash), -1 when it is not one.
int escapedUnitAt(const char* at, const char* end) {
    // The length check comes first, so `at` may be the end itself: a missing second half of a pair
    // then gives -1 like any other mismatch.
    if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
    int unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hexDigit(at[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Finds the end of the JSON string whose text starts at `at` (past its opening quote), checking
// it as a strict reader would: escapes, surrogate pairs, UTF-8. Returns the closing quote, null
// for a string that is not well formed; `escaped` tells whether it holds escapes.
const char* stringEnd(const char* at, const char* end, bool& escaped) {
    escaped = false;
    for (;;) {
        // Skips 8 plain bytes at a time. A word with anything else in it is left to the checks
        // below, which move past one character or escape and then come back here.
        while (end - at >= 8) {
            quint64 word;
            // Copied instead of read through a cast pointer, because the text may start at any
            // address.
            std::memcpy(&word, at, 8);
            if (!plainWord(word)) break;
            at += 8;
        }
        if (at == end) return nullptr;
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') return at;
        if (c == '\\') {
            escaped = true;
            if (end - at < 2) return nullptr;
            switch (at[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    at += 2;
                    continue;
                case 'u': break;
                default: return nullptr;
            }
            const int unit = escapedUnitAt(at, end);
            // A low surrogate cannot come first, so it is refused here; it is accepted below as
            // the second half of a pair.
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
            at += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int low = escapedUnitAt(at, end);
                // The -1 of a missing or broken escape is below DC00 as well, so this one test
                // refuses both a lone high surrogate and one followed by something else.
                if (low < 0xDC00 || low > 0xDFFF) return nullptr;
                at += 6;
            }
            continue;
        }
        if (c < 0x20) return nullptr;
        if (c >= 0x80) {
            const size_t size = utf8SequenceAt(reinterpret_cast<const unsigned char*>(at), reinterpret_cast<const unsigned char*>(end));
            if (size == 0) return nullptr;
            at += size;
            continue;
        }
        ++at;
    }
}

// The text of a well-formed JSON string's body (as stringEnd found it) with its escapes
// resolved, written from `out`; returns the end of what was written, never more bytes than the
// body's.
char* unescape(const char* at, const char* end, char* out) {
    // No bounds are checked here, since stringEnd has already found each escape complete and each
    // pair matched. Running it on an unchecked body could read past the end.
    while (at != end) {
        if (*at != '\\') {
            *out++ = *at++;
            continue;
        }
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
            // Joins the two halves, 10 bits from each: D83D and DE00 give 10000 + (3D << 10) + 200
            // = 1F600.
            point = 0x10000 + ((point - 0xD800) << 10) + (char32_t(escapedUnitAt(at, end)) - 0xDC00);
            at += 6;
        }
        // Writes the character as 1 to 4 bytes of UTF-8; E9 becomes C3 A9. An escape of 6 bytes
        // gives at most 3 and a pair of 12 gives 4, which is why a buffer of the body's size is
        // enough.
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

// Adds the rows of a JSON array of arrays of strings; a number, a null or an object in it makes
// the call fail. Either all the text is read and the rows are added, or false is returned and the
// cells are as before. With a keyPosition of 0 or more, rows whose cell there is empty or absent
// are left out; a negative one keeps all rows.
bool CompactCells::appendJsonRows(const QByteArray& text, int keyPosition) {
    // One pass over the text, each cell written in place: no tree of the document and no copy of
    // the text is made, which would take more memory than the rows.
    const char* at = text.constData();
    const char* const end = at + text.size();
    const size_t width = size_t(codes_.size());
    const size_t rowsBefore = starts_.size();
    const size_t bytesBefore = bytes_.size();
    // Cuts the bytes and the starts back to where they were, which removes the rows already added
    // by this call. The room reserved for them is kept.
    auto fail = [&] {
        bytes_.resize(bytesBefore);
        starts_.resize(rowsBefore);
        return false;
    };
    auto skipSpace = [&] {
        while (at != end && isJsonSpace(*at)) ++at;
    };
    // The cells' texts take most of the text's room; what is not used is given back at the end.
    // A row takes some 64 bytes of text at least in most sheets: room for the starts of that many.
    bytes_.reserve(bytes_.size() + size_t(text.size()) + 64);
    starts_.reserve(starts_.size() + size_t(text.size()) / 64);
    adviseLargePages(starts_.data() + starts_.size(), (starts_.capacity() - starts_.size()) * sizeof(quint64));
    QByteArray unescaped;
    skipSpace();
    if (at == end || *at != '[') return fail();
    ++at;
    skipSpace();
    // An empty outer array is well formed and adds no row.
    if (at != end && *at == ']') {
        ++at;
    } else {
        for (;;) {
            skipSpace();
            if (at == end || *at != '[') return fail();
            ++at;
            // The row's start is held here and listed after its last cell, so a row can still be
            // dropped by cutting the buffer back to this offset.
            const size_t rowStart = bytes_.size();
            size_t count = 0;
            bool keyed = keyPosition < 0;
            skipSpace();
            if (at != end && *at == ']') {
                ++at;
            } else {
                for (;;) {
                    skipSpace();
                    // A string has to follow here, also after a comma, so a trailing comma such as
                    // ["a",] fails.
                    if (at == end || *at != '"') return fail();
                    bool escaped = false;
                    const char* const body = at + 1;
                    const char* const close = stringEnd(body, end, escaped);
                    if (!close) return fail();
                    // Cells past the last column are not stored, but they have been checked like
                    // the others, so a malformed one still fails the whole text.
                    if (count < width) {
                        const size_t raw = size_t(close - body);
                        // The raw body is enough to tell whether the key is empty: each escape
                        // gives at least one byte, so a body that is not empty never becomes an
                        // empty text.
                        if (count == size_t(keyPosition) && raw > 0) keyed = true;
                        if (!escaped) {
                            char* out = writeLength(bytes_.grow(raw + kMaxLengthBytes), raw);
                            std::memcpy(out, body, raw);
                            // The new size is worked out from the place of `out` in the buffer,
                            // because the length prefix before it has no fixed width.
                            bytes_.resize(size_t(out - bytes_.data()) + raw);
                        } else {
                            // The escapes are resolved aside first, since the length prefix comes
                            // before the text and the final size is not known until then. The same
                            // buffer serves all the cells.
                            unescaped.resize(qsizetype(raw));
                            const size_t size = size_t(unescape(body, close, unescaped.data()) - unescaped.data());
                            char* out = writeLength(bytes_.grow(size + kMaxLengthBytes), size);
                            std::memcpy(out, unescaped.constData(), size);
                            bytes_.resize(size_t(out - bytes_.data()) + size);
                        }
                    }
                    ++count;
                    at = close + 1;
                    skipSpace();
                    if (at == end) return fail();
                    if (*at == ',') {
                        ++at;
                        continue;
                    }
                    if (*at != ']') return fail();
                    ++at;
                    break;
                }
            }
            if (!keyed) {
                bytes_.resize(rowStart);  // a row without key is left out
            } else {
                if (count < width) {
                    // Cells missing at the end of a row become empty: with 5 columns and 3 cells
                    // read, 2 zero bytes are added. Later walks expect a length for each column.
                    const size_t missing = width - count;
                    std::memset(bytes_.grow(missing), 0, missing);
                    bytes_.resize(bytes_.size() + missing);
                }
                starts_.push_back(rowStart);
            }
            skipSpace();
            if (at == end) return fail();
            if (*at == ',') {
                ++at;
                continue;
            }
            if (*at != ']') return fail();
            ++at;
            break;
        }
    }
    skipSpace();
    // Anything but white space after the closing bracket makes the call fail, and the rows already
    // read are taken back.
    if (at != end) return fail();
    return true;
}

// The buffer holds texts alone; what else a value carries comes from its column's prototype.
UIValue CompactCells::value(int row, int column) const { return prototypes_[size_t(column)].withRawValue(text(row, column)); }

// Decodes the whole row in one walk. A cell's place is known only from the lengths before it, so
// looking up the columns one by one would step over the first cells again and again.
SheetCells CompactCells::cells(int row) const {
    SheetCells cells;
    cells.reserve(size_t(codes_.size()));
    const char* at = bytes_.data() + starts_[size_t(row)];
    for (int column = 0; column < int(codes_.size()); ++column) {
        const size_t size = readLength(at);
        cells.insert({codes_.at(column), prototypes_[size_t(column)].withRawValue(QString::fromUtf8(at, qsizetype(size)))});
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
    starts_.shrink_to_fit();
}

// ---- rows ---------------------------------------------------------------------------------------

const SheetRow::value_type* SheetRow::findExtra(const QString& code) const {
    // Extra cells are those a compact row holds beside the columns of the packed buffer. They are
    // searched one after the other.
    if (!extra()) return nullptr;
    for (const value_type& cell : extra()->cells)
        if (cell.first == code) return &cell;
    return nullptr;
}

void SheetRow::addCell(const QString& code, UIValue value) {
    // A compact row takes the cell among its extra ones if the buffer has no such column and no
    // map was made yet. Once there is a map, it would lack the new cell, so the row turns into one
    // that owns all its cells.
    if (compactCells() && extra() && compactCells()->position(code) < 0 && !map_.load(std::memory_order_relaxed)) {
        for (value_type& cell : extra()->cells) {
            if (cell.first == code) {
                cell.second = std::move(value);
                return;
            }
        }
        extra()->cells.emplace_back(code, std::move(value));
        return;
    }
    own().insert_or_assign(code, std::move(value));
}

// Gives a pointer to a value the row really stores. For a compact row that means its extra cells
// alone: a packed column gives null though it has a text, because its value would have to be made.
// Use text() or value() for those.
const UIValue* SheetRow::heldValue(const QString& code) const {
    if (compactCells()) {
        const value_type* cell = findExtra(code);
        return cell ? &cell->second : nullptr;
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return nullptr;
    auto cell = map->find(code);
    return cell == map->end() ? nullptr : &cell->second;
}

SheetRow::Map SheetRow::compactMap() const {
    Map cells = compactCells()->cells(row_);
    if (extra()) {
        cells.reserve(cells.size() + extra()->cells.size());
        for (const value_type& cell : extra()->cells) cells.insert(cell);
    }
    return cells;
}

// `position` is a hint for where the column may be. No value means that the row has no such cell,
// which differs from an empty text.
std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
    if (compactCells()) {
        const int column = compactCells()->position(code, position);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<QString>(cell->second.rawValue()) : std::nullopt;
        }
        return compactCells()->text(row_, column);
    }
    // The acquire goes with the exchange in view(): a reader that sees the map's pointer also sees
    // the map filled.
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<QString> SheetRow::text(const QString& code, size_t hash, std::ptrdiff_t position) const {
    if (compactCells()) return text(code, position);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    // Tries the hinted place first and checks its key, so a wrong hint costs one comparison and
    // never gives another column's text. Keys that share the same characters in memory are known
    // to be equal without comparing them.
    if (position >= 0 && size_t(position) < map->size()) {
        auto candidate = map->nth(size_t(position));
        const QString& key = candidate->first;
        if (key.size() == code.size() && (key.constData() == code.constData() || key == code)) return candidate->second.rawValue();
    }
    // The hint failed, so the map is searched with the hash the caller worked out beforehand. It
    // has to be the hash the map itself uses for this code.
    auto cell = map->find(code, hash);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<UIValue> SheetRow::value(const QString& code) const {
    if (compactCells()) {
        const int column = compactCells()->position(code);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<UIValue>(cell->second) : std::nullopt;
        }
        return compactCells()->value(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second;
}

// The order is the same as in codes(): packed columns first, then the extra cells, or else the
// map's order. The two lists can therefore be read side by side.
QStringList SheetRow::texts() const {
    QStringList texts;
    if (compactCells()) {
        texts = compactCells()->texts(row_);
        if (extra())
            for (const value_type& cell : extra()->cells) texts << cell.second.rawValue();
        return texts;
    }
    if (const Map* map = map_.load(std::memory_order_acquire)) {
        texts.reserve(qsizetype(map->size()));
        for (const auto& [code, value] : *map) texts << value.rawValue();
    }
    return texts;
}

QStringList SheetRow::codes() const {
    if (compactCells()) {
        QStringList codes = compactCells()->codes();
        if (extra())
            for (const value_type& cell : extra()->cells) codes << cell.first;
        return codes;
    }
    QStringList codes;
    if (const Map* map = map_.load(std::memory_order_acquire)) {
        codes.reserve(qsizetype(map->size()));
        for (const auto& [code, value] : *map) codes << code;
    }
    return codes;
}

// Gives the row's cells as a map, made at the first call and kept for the next ones. A compact row
// stays compact: the map is an extra copy for reading, and own() is the way to change cells.
const SheetRow::Map& SheetRow::view() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return *map;
    if (!compactCells()) {
        static const Map empty;
        return empty;
    }
    // Two readers may make the map at once: the first one kept serves both.
    auto made = std::make_unique<Map>(compactMap());
    Map* expected = nullptr;
    // The winner hands its map over to the row. The loser's exchange puts the winner's pointer in
    // `expected`, and its own map is deleted on return.
    if (map_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

// Makes the row hold its cells itself and returns them for writing. The plain loads and stores
// assume that no other thread uses the row meanwhile, unlike in view().
SheetRow::Map& SheetRow::own() {
    Map* map = map_.load(std::memory_order_relaxed);
    if (compactCells()) {
        if (!map) {
            map = new Map(compactMap());
            map_.store(map, std::memory_order_relaxed);
        }
        // The tie to the packed cells is cut after the map was filled from them; the other way
        // round there would be nothing left to read.
        dropSource();
    } else if (!map) {
        map = new Map;
        map_.store(map, std::memory_order_relaxed);
    }
    return *map;
}

// Returns a new map that the caller has to delete, or null for a row without cells. The copy of a
// compact row no longer depends on the packed buffer.
SheetRow::Map* SheetRow::ownedCopy() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return new Map(*map);
    if (compactCells()) return new Map(compactMap());
    return nullptr;
}

// ---- sheet ----------------------------------------------------------------------------------------

SheetDatas::SheetDatas(QList<SheetRow> datas, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                       QString primaryKeyColumn, QStringList refDisplayName)
    : SheetDatas(nullptr, std::move(datas), std::move(columns), std::move(virtualColumns), std::move(primaryKeyColumn),
                 std::move(refDisplayName)) {}

SheetDatas::SheetDatas(std::unique_ptr<CompactCells> cells, QList<SheetRow> datas, PersistentColumnMap columns,
                       VirtualColumnMap virtualColumns, QString primaryKeyColumn, QStringList refDisplayName)
    : datas(std::move(datas)),
      columns(std::move(columns)),
      virtualColumns(std::move(virtualColumns)),
      primaryKeyColumn(std::move(primaryKeyColumn)),
      refDisplayName(std::move(refDisplayName)),
      _compact(std::move(cells)) {
    // Runs in the body because it reads the rows, the columns and the packed cells, which must all
    // be in place.
    buildIndexes();
}

SheetDatas::SheetDatas(const SheetDatas& other)
    : virtualValues(other.virtualValues),
      columns(other.columns),
      virtualColumns(other.virtualColumns),
      primaryKeyColumn(other.primaryKeyColumn),
      refDisplayName(other.refDisplayName),
      _compact(other._compact ? std::make_shared<CompactCells>(*other._compact) : nullptr),
      _keyIndex(other._keyIndex),
      _keyPosition(other._keyPosition),
      _referenceIndexes(other._referenceIndexes),
      _caseFoldedKeys(other._caseFoldedKeys) {
    // Compact rows are made again on this sheet's own packed cells; copied as they are, they would
    // go on reading the other sheet's. The indexes can be copied unchanged since they hold
    // positions, and the rows keep theirs.
    datas.reserve(other.datas.capacity());
    for (const SheetRow& row : other.datas) {
        if (row.compactCells()) {
            datas.emplace_back(_compact.get(), row.compactRow());
        } else {
            datas.append(row);
        }
    }
}

void SheetDatas::detachCompactCells() {
    // A count of one means that no list holds the cells, so they can be written in place.
    if (_compact.use_count() == 1) return;
    // Lists read these cells: they keep them as they are, and the rows read a copy from now on.
    const CompactCells* shared = _compact.get();
    _compact = std::make_shared<CompactCells>(*shared);
    for (qsizetype i = 0; i < datas.size(); ++i) {
        const SheetRow& row = std::as_const(datas)[i];
        // Rows that hold their own cells are left alone. The row number stays valid because the
        // copy has the same rows in the same order.
        if (row.compactCells() == shared) datas[i] = SheetRow(_compact.get(), row.compactRow());
    }
}

// One counter serves all sheets, so two sheets never get the same number and a number kept from
// one cannot match another. The first number is 1.
quint64 SheetDatas::nextGeneration() {
    static std::atomic<quint64> last{0};
    return ++last;
}

// Has to be called by whatever changes a row: the new number shows that the content differs, and
// the rows kept for lists came from the old cells.
void SheetDatas::edited() {
    _generation = nextGeneration();
    keptListRows.clear();
}

SheetDatas::~SheetDatas() {
    // The rows read the compact cells: they go first.
    datas.clear();
}

namespace {
// Two UTF-8 texts are equal when their bytes are. Mixed encodings go to the template below, which
// compares the characters.
bool sameText(QUtf8StringView a, QUtf8StringView b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}
template <typename A, typename B>
bool sameText(A a, B b) {
    return QAnyStringView::equal(a, b);
}
}  // namespace

// Hands a row's cell to `use` without copying it where possible: as UTF-8 straight from the buffer
// for a compact row, as UTF-16 otherwise, so `use` has to accept both. The view is valid during
// the call alone. False means that the row has no such cell and `use` was not called.
template <typename Use>
bool SheetDatas::withCellOf(int row, const QString& column, int position, Use use) const {
    const SheetRow& at = datas[row];
    const CompactCells* compact = _compact.get();
    // `position` is a column of this sheet's packed cells, so it is used just for rows that read
    // them; other rows are searched by code.
    if (compact && at.compactCells() == compact) {
        if (position < 0) return false;
        use(compact->utf8(at.compactRow(), position));
        return true;
    }
    const std::optional<QString> cell = at.text(column);
    if (!cell) return false;
    use(QStringView(*cell));
    return true;
}

template <typename Use>
bool SheetDatas::withKeyOf(int row, Use use) const {
    return withCellOf(row, primaryKeyColumn, _keyPosition, use);
}

// A row without key equals no key, not even an empty one, since `same` is left false.
template <typename Key>
bool SheetDatas::keyIs(int row, Key key) const {
    bool same = false;
    withKeyOf(row, [&](auto held) { same = sameText(held, key); });
    return same;
}

// The index knows hashes and rows, not texts, so each candidate is confirmed by reading its key
// cell. Keys are filed and searched as UTF-8 or as UTF-16, which works because hashOf has to give
// the same hash for both forms of a text.
template <typename Key>
std::optional<int> SheetDatas::rowOfKey(Key key) const {
    const int row = _keyIndex.find(KeyIndex::hashOf(key), [&](int candidate) { return keyIs(candidate, key); });
    return row < 0 ? std::nullopt : std::optional<int>(row);
}

void SheetDatas::fileKey(const QString& key, int row) {
    _keyIndex.insert(KeyIndex::hashOf(QStringView(key)), row, [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

// Has to run while the row still holds the key: the entry is recognised by reading the cell, and
// after the text has changed it would not be found.
void SheetDatas::forgetKey(const QString& key) {
    _keyIndex.remove(KeyIndex::hashOf(QStringView(key)), [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

template <typename Key>
bool SheetDatas::cellIs(int row, const QString& column, int position, Key key) const {
    bool same = false;
    withCellOf(row, column, position, [&](auto held) { same = sameText(held, key); });
    return same;
}

// Rows with the same reference form a group, whose key is read from the cell of one of them, its
// holder. No value means that no row references the key. The span looks into the index and is
// valid until that changes.
template <typename Key>
std::optional<std::span<const int>> SheetDatas::referencedBy(const QString& column, const ReferenceIndex& index, Key key) const {
    const int position = _compact ? _compact->position(column) : -1;
    const int group = index.find(KeyIndex::hashOf(key), [&](int holder) { return cellIs(holder, column, position, key); });
    if (group < 0) return std::nullopt;
    return index.positions(group);
}

void SheetDatas::fileReference(const QString& column, ReferenceIndex& index, const QString& cell, int row) {
    const int position = _compact ? _compact->position(column) : -1;
    index.add(KeyIndex::hashOf(QStringView(cell)), row, [&](int holder) { return cellIs(holder, column, position, QStringView(cell)); });
}

bool SheetDatas::forgetReference(const QString& column, ReferenceIndex& index, const QString& cell, int row) {
    const int position = _compact ? _compact->position(column) : -1;
    return index.remove(KeyIndex::hashOf(QStringView(cell)), row,
                        [&](int holder) { return cellIs(holder, column, position, QStringView(cell)); });
}

// Sets _keyPosition first, since reading a key from a compact row needs it, then fills the key
// index and one reference index per column that references something.
void SheetDatas::buildIndexes() {
    for (const auto& [code, column] : this->columns) {
        if (!column.reference.isEmpty()) _referenceIndexes.insert({code, {}});
    }
    const CompactCells* compact = _compact.get();
    _keyPosition = compact ? compact->position(primaryKeyColumn) : -1;
    struct Keys {
        KeyIndex index;
        // Counts the rows that have a key. The index has one entry per distinct key, so a
        // difference reveals a repeat: keys a, b, b, c give 4 here but 3 entries.
        qsizetype keyed = 0;
    };
    auto keyIndex = [this] {
        Keys made;
        made.index.reserve(this->datas.size());
        for (int i = 0; i < int(this->datas.size()); ++i) {
            const bool keyed = withKeyOf(i, [&](auto key) {
                made.index.insert(KeyIndex::hashOf(key), i, [&](int candidate) { return keyIs(candidate, key); });
            });
            if (keyed) ++made.keyed;
        }
        return made;
    };
    // A large sheet's key index is made on another thread while this one makes the reference
    // indexes as if every key named one row, as they nearly always do.
    if (this->datas.size() >= 50'000 && !_referenceIndexes.empty()) {
        QFuture<Keys> future = QtConcurrent::run(keyIndex);
        // This may run beside the key index because, told that the keys are distinct, it does not
        // look at _keyIndex. Both threads only read the rows.
        buildReferenceIndexes(true);
        Keys made = future.takeResult();
        _keyIndex = std::move(made.index);
        // A repeated key: the reference indexes are made again, through the key index.
        if (made.keyed != _keyIndex.size()) buildReferenceIndexes(false);
        return;
    }
    Keys made = keyIndex();
    _keyIndex = std::move(made.index);
    buildReferenceIndexes(made.keyed == _keyIndex.size());
}

// Works in two passes: the first gives each row the number of its group, the second places the
// rows by group once all the groups are known. Rows with no key or an empty cell keep -1 and
// belong to none.
ReferenceIndex SheetDatas::referenceIndexOf(const QString& code, bool distinct) const {
    const int column = _compact ? _compact->position(code) : -1;
    const int rows = int(datas.size());
    ReferenceIndex index;
    std::vector<int> groupOfRow;
    groupOfRow.reserve(size_t(rows));
    adviseLargePages(groupOfRow.data(), size_t(rows) * sizeof(int));
    // A short key of each group, copied beside the others while building: most rows reference
    // a key some earlier row did, and comparing with this copy saves reading the earlier row's
    // cell from anywhere in the sheet's memory. A longer key, or one of a row holding its own
    // cells, is read from its holder.
    struct ShortKey {
        char bytes[12];
        quint32 size;  // kLong: not copied
    };
    static constexpr quint32 kLong = ~quint32(0);
    std::vector<ShortKey> shortKeys;
    for (int i = 0; i < rows; ++i) {
        int group = -1;
        // A row without key is in no index.
        if (withKeyOf(i, [](auto) {})) {
            withCellOf(i, code, column, [&](auto cell) {
                if (cell.isEmpty()) return;
                group = index.intern(KeyIndex::hashOf(cell), i, [&](int candidate) {
                    const ShortKey& known = shortKeys[size_t(candidate)];
                    if constexpr (std::is_same_v<decltype(cell), QUtf8StringView>) {
                        // A copied key settles the comparison alone. When it was not copied, or
                        // the cell is UTF-16, the holder's cell is read below.
                        if (known.size != kLong) return known.size == quint32(cell.size()) && std::memcmp(known.bytes, cell.data(), known.size) == 0;
                    }
                    return cellIs(index.holder(candidate), code, column, cell);
                });
                // Groups are numbered in the order they appear, so a number equal to the count of
                // known keys means that this row has just started a new one. A 2-byte key is then
                // copied, while one of 13 bytes is marked kLong.
                if (size_t(group) == shortKeys.size()) {
                    ShortKey& made = shortKeys.emplace_back();
                    made.size = kLong;
                    if constexpr (std::is_same_v<decltype(cell), QUtf8StringView>) {
                        if (size_t(cell.size()) <= sizeof(made.bytes)) {
                            made.size = quint32(cell.size());
                            std::memcpy(made.bytes, cell.data(), size_t(cell.size()));
                        }
                    }
                }
            });
        }
        groupOfRow.push_back(group);
    }
    // The copied keys are no longer needed, and their memory is given back before the index places
    // its rows.
    shortKeys = {};
    // Under a repeated key a referencing row is filed under the position its key names: the last
    // row holding it.
    index.place(groupOfRow, [&](int row) {
        if (distinct) return row;
        int position = row;
        // If rows 3 and 7 have the same key and the key index names 7, the reference of row 3 is
        // filed under 7.
        withKeyOf(row, [&](auto key) { position = rowOfKey(key).value_or(row); });
        return position;
    });
    return index;
}

void SheetDatas::buildReferenceIndexes(bool distinct) {
    // A large sheet's columns are indexed side by side, the last one on this thread.
    const bool concurrently = datas.size() >= 50'000;
    std::vector<QFuture<void>> running;
    qsizetype left = qsizetype(_referenceIndexes.size());
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
        // Each task writes to its own index, and no column is added or removed while they run, so
        // they need no lock.
        ReferenceIndex* made = &index.value();
        auto build = [this, made, code = index->first, distinct] { *made = referenceIndexOf(code, distinct); };
        // With 3 columns `left` becomes 2, 1 and then 0: two go to other threads and the third is
        // built here, so that this thread does not just wait.
        if (concurrently && --left > 0) {
            running.push_back(QtConcurrent::run(std::move(build)));
        } else {
            build();
        }
    }
    // The tasks use this sheet and its indexes, so the method must not return before they have
    // ended.
    for (QFuture<void>& each : running) each.waitForFinished();
}

// The texts are read back from the rows, as the index does not hold them. A repeated key has one
// entry, for the row the index names.
QHash<QString, int> SheetDatas::keyPositions() const {
    QHash<QString, int> positions;
    positions.reserve(_keyIndex.size());
    _keyIndex.forEach([&](int row) {
        withKeyOf(row, [&](auto key) { positions.insert(key.toString(), row); });
    });
    return positions;
}

// No value means that the column has no index, and the caller has to look through the rows itself.
// An empty span means that the column is indexed and nothing references the key.
std::optional<std::span<const int>> SheetDatas::referencingPositions(const QString& column, QStringView key) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return std::nullopt;
    return referencedBy(column, index->second, key).value_or(std::span<const int>());
}

void SheetDatas::forEachReferencedKey(const QString& column,
                                      const std::function<void(const QString& key, std::span<const int> positions)>& visit) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return;
    const int position = _compact ? _compact->position(column) : -1;
    const ReferenceIndex& groups = index->second;
    groups.forEach([&](int group) {
        withCellOf(groups.holder(group), column, position, [&](auto key) { visit(key.toString(), groups.positions(group)); });
    });
}

OrderedMap<QString, QHash<QString, QList<int>>> SheetDatas::referencePositions() const {
    OrderedMap<QString, QHash<QString, QList<int>>> made;
    for (const auto& [column, index] : _referenceIndexes) {
        QHash<QString, QList<int>>& byKey = made[column];
        forEachReferencedKey(column, [&](const QString& key, std::span<const int> positions) {
            byKey.insert(key, QList<int>(positions.begin(), positions.end()));
        });
    }
    return made;
}

// The case-folded keys are not counted.
size_t SheetDatas::indexBytes() const {
    size_t bytes = _keyIndex.heldBytes();
    for (const auto& [code, index] : _referenceIndexes) bytes += index.heldBytes();
    return bytes;
}

// True when each row has a key and none is repeated; a single row without key is enough to make it
// false.
bool SheetDatas::keysAllDistinct() const { return _keyIndex.size() == datas.size(); }

std::optional<QList<int>> SheetDatas::rowsReferencingIgnoringCase(const QString& column, const QString& key) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end() || !keysAllDistinct()) return std::nullopt;
    const ReferenceIndex& groups = index->second;
    auto folded = _caseFoldedKeys.find(column);
    // The folded keys of a column are made at the first search and kept. They hold group numbers,
    // so a change to the groups has to clear them.
    if (folded == _caseFoldedKeys.end()) {
        const int position = _compact ? _compact->position(column) : -1;
        QHash<QString, QList<int>> byFolded;
        byFolded.reserve(groups.size());
        groups.forEach([&](int group) {
            withCellOf(groups.holder(group), column, position, [&](auto written) { byFolded[written.toString().toUpper()].append(group); });
        });
        folded = _caseFoldedKeys.insert(column, std::move(byFolded));
    }
    QList<int> rows;
    auto written = folded->constFind(key.toUpper());
    if (written == folded->constEnd()) return rows;
    for (const int group : *written) {
        for (const int position : groups.positions(group)) rows.append(position);
    }
    // Several spellings mean several groups put one after the other: rows 2 and 9 for one and 5
    // for another give 2, 9, 5, which is sorted here to 2, 5, 9.
    if (written->size() > 1) std::sort(rows.begin(), rows.end());
    return rows;
}

namespace {
// Digits with an optional minus sign, no leading zero, no "-0", within 64 bits.
template <typename Char>
std::optional<qint64> integerOf(const Char* text, qsizetype size) {
    // The longest valid text is a minus sign with 19 digits, 20 characters in all.
    if (size == 0 || size > 20) return std::nullopt;
    qsizetype i = 0;
    const bool negative = text[0] == Char('-');
    if (negative) ++i;
    if (i == size) return std::nullopt;
    // Accepts "0" but not "007" or "-0". Each number thus has a single spelling, and two different
    // texts never give the same integer.
    if (text[i] == Char('0') && (size - i > 1 || negative)) return std::nullopt;
    quint64 value = 0;
    for (; i < size; ++i) {
        const auto c = text[i];
        if (c < Char('0') || c > Char('9')) return std::nullopt;
        const quint64 digit = quint64(c - Char('0'));
        // Checked before multiplying, because an unsigned value would wrap around silently and
        // could come back within the limit.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    if (value > limit) return std::nullopt;
    // Negated while still unsigned, since the lowest value has no positive counterpart in qint64.
    return negative ? qint64(0 - value) : qint64(value);
}
}  // namespace

std::optional<qint64> SheetDatas::integerKeyOf(QStringView key) { return integerOf(key.utf16(), key.size()); }

std::optional<qint64> SheetDatas::integerKeyOf(QUtf8StringView key) {
    return integerOf(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

std::optional<int> SheetDatas::indiceOfUtf8Key(QUtf8StringView key) const { return rowOfKey(key); }

std::optional<int> SheetDatas::getIndiceByPrimaryKey(const QString& key) const { return rowOfKey(QStringView(key)); }

// The pointer leads into the sheet's own rows and must not be kept across a change to them. It is
// null for an unknown key.
const SheetRow* SheetDatas::getDataByPrimaryKey(const QString& key) const {
    auto index = getIndiceByPrimaryKey(key);
    return index ? &datas[*index] : nullptr;
}

QList<const SheetRow*> SheetDatas::getDatasByForeignKey(const QString& column, const QString& key) const {
    QList<const SheetRow*> rows;
    const std::optional<std::span<const int>> positions = referencingPositions(column, key);
    // Without an index all the rows are compared. This also finds rows without key and matches an
    // empty key, whereas the indexes hold neither such rows nor empty cells.
    if (!positions) {
        const std::ptrdiff_t position = _compact ? _compact->position(column) : -1;
        for (const SheetRow& row : datas) {
            auto cell = row.text(column, position);
            if (cell && *cell == key) rows.append(&row);
        }
        return rows;
    }
    rows.reserve(qsizetype(positions->size()));
    for (int position : *positions) rows.append(&datas[position]);
    return rows;
}

// Changes one existing cell; a column the row does not have is ignored. The indexes find their
// entries by reading cells, so the old key and reference are removed before the text is stored and
// the new key is filed after it.
void SheetDatas::setCell(int row, const QString& column, UIValue value) {
    const SheetRow& target = std::as_const(datas)[row];
    const auto current = target.text(column);
    if (!current) return;
    virtualValues.clear();
    edited();
    // A row whose key changes is filed under its new key; the old one is forgotten if it named
    // this row.
    std::optional<QString> newKey;
    if (column == primaryKeyColumn && *current != value.rawValue()) {
        // With a repeated key the index may name another row. If rows 3 and 7 have the same key
        // and 7 is the one filed, changing row 3 must leave that entry, or row 7 could no longer
        // be found.
        if (rowOfKey(QStringView(*current)) == row) forgetKey(*current);
        newKey = value.rawValue();
    }
    auto store = [&] {
        // Files the new key when `store` ends, on either of its two paths, so that the row already
        // holds the text by which the index will recognise it.
        auto refile = qScopeGuard([&] {
            if (newKey) fileKey(*newKey, row);
        });
        if (target.compactCells() == _compact.get() && _compact) {
            // Has to come before the write, or lists that share the packed cells would see the new
            // text.
            detachCompactCells();
            _compact->setText(target.compactRow(), _compact->position(column), value.rawValue());
            // view() may have kept a map made from the old text, which would otherwise still be
            // served.
            datas[row].forgetCells();
            return;
        }
        datas[row].find(column).value() = std::move(value);
    };
    auto index = _referenceIndexes.find(column);
    // The reference index is left alone when the column has none, when the row has no key and so
    // is in no index, or when the text stays the same.
    if (index == _referenceIndexes.end() || !target.contains(primaryKeyColumn) || *current == value.rawValue()) {
        store();
        return;
    }
    _caseFoldedKeys.clear();
    // The row leaves its old key's group while its cell still holds that key; a group it makes
    // for the new key reads the key from its cell once the text is stored.
    if (!current->isEmpty()) forgetReference(column, index.value(), *current, row);
    if (const QString referenced = value.rawValue(); !referenced.isEmpty()) fileReference(column, index.value(), referenced, row);
    store();
}

// The reference cells are read out before the row is moved into the list. A row without key is
// added too, but it is filed in no index.
void SheetDatas::appendRow(SheetRow row) {
    const int position = int(datas.size());
    QStringList cells;
    if (auto key = std::as_const(row).text(primaryKeyColumn)) {
        fileKey(*key, position);
        cells.reserve(qsizetype(_referenceIndexes.size()));
        for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
            // A missing cell is noted as an empty text, so that the texts stay in step with the
            // indexes in the second loop.
            cells.append(std::as_const(row).text(index->first).value_or(QString()));
        }
    }
    // The row is in place before its cells are filed: a key no other row references is read
    // from it.
    datas.append(std::move(row));
    qsizetype n = 0;
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end() && n < cells.size(); ++index, ++n) {
        if (!cells.at(n).isEmpty()) fileReference(index->first, index.value(), cells.at(n), position);
    }
    virtualValues.clear();
    edited();
    _caseFoldedKeys.clear();
}

// `rows` has to be in ascending order without repeats: the walk that closes the gaps and the
// binary search for the shifts both rely on it.
void SheetDatas::removeRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    edited();
    // All the entries are removed before any row moves, because they are recognised by the cells
    // found at the old positions.
    for (int position : rows) {
        const SheetRow& row = std::as_const(datas)[position];
        auto key = row.text(primaryKeyColumn);
        if (!key) continue;
        forgetKey(*key);
        for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
            auto cell = row.text(index->first);
            if (!cell || cell->isEmpty()) continue;
            forgetReference(index->first, index.value(), *cell, position);
        }
    }
    // Close the gaps, then move the rows that shifted in the key index.
    int kept = rows.first();
    // `kept` is where the next remaining row goes. With 6 rows and 1 and 3 removed, rows 2, 4 and
    // 5 go to 1, 2 and 3, and the removed ones end up from 4 on, where they are erased.
    for (int position = rows.first(), next = 0; position < int(datas.size()); ++position) {
        if (next < rows.size() && rows[next] == position) {
            ++next;
            continue;
        }
        // Swapped, not moved: moving a row allocates, swapping two does not.
        if (kept != position) {
            using std::swap;
            swap(datas[kept], datas[position]);
        }
        ++kept;
    }
    datas.erase(datas.begin() + kept, datas.end());
    virtualValues.clear();
    // Every row after a removed one moves up by the number of removed rows before it. Walking
    // the index is much cheaper than reading every moved row's key again.
    auto shifted = [&rows](int position) {
        // Counts the removed rows before this position. With 1 and 3 removed, position 5 becomes 5
        // - 2 = 3 and position 2 becomes 1, the same places as the swaps gave.
        return position > rows.first() ? position - int(std::upper_bound(rows.begin(), rows.end(), position) - rows.begin())
                                       : position;
    };
    // Changes the positions alone. The hashes stay right since no remaining key or reference has
    // changed.
    _keyIndex.movePositions(shifted);
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) index.value().movePositions(shifted);
    _caseFoldedKeys.clear();
}

}  // namespace gridlark
