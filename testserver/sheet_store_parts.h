#pragma once

// The pieces the sheet store's sources share: the packed cells' and texts' encodings, the
// checksum's arithmetic and the log entry's items.

#include "sheet_store.h"

#include "service.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gridlark::server {

// A sheet's copy and the lock of whoever holds it.
struct SheetSlot {
    std::recursive_mutex lock;
    std::optional<SheetStore::Mirror> mirror;  // none: read from the database when next needed
    // Let go of by the store: whoever still waits for it takes the sheet's new slot instead.
    bool detached = false;
};

}  // namespace gridlark::server

namespace gridlark::server::sheet_store_parts {

// The places of a sequence still free, as a Fenwick tree: the place with a given number of free
// places before it is found and taken in log time, so positions that each count the places left
// by the ones before cost no shifting of rows.
class SheetStoreFreePlaces {
public:
    explicit SheetStoreFreePlaces(std::size_t count) : free_(count + 1), count_(count) {
        for (std::size_t i = 1; i <= count; ++i) free_[i] = std::uint32_t(i & (~i + 1));
        while (step_ * 2 <= count) step_ *= 2;
    }
    // Takes the free place that has `before` free places ahead of it and returns its index.
    std::size_t take(std::size_t before) {
        std::size_t at = 0, rank = before + 1;
        for (std::size_t s = step_; s; s /= 2)
            if (at + s <= count_ && free_[at + s] < rank) {
                at += s;
                rank -= free_[at];
            }
        for (std::size_t i = at + 1; i <= count_; i += i & (~i + 1)) --free_[i];
        return at;
    }

private:
    std::vector<std::uint32_t> free_;
    std::size_t count_;
    std::size_t step_ = 1;
};

// Changes of one batch beyond this many are not logged: the sheet's log restarts instead, and
// older copies synchronise whole, which is cheaper than replaying them.
constexpr std::size_t kMaxLoggedChangesPerBatch = 20000;

constexpr std::string_view kRowInsertedMarker = "row_inserted";

// Items of a log entry that only this store reads (sync answers leave them out): what a copy of
// the sheet in another process needs beyond the changed cells to follow the entry exactly.
//   [position, width, "a", id, ord]  a row is added there, `width` empty cells, its cells follow
//   [position, width, "w"]           the row just changed has that many cells
//   [0, 0, "o"]                      the rows were numbered again (ords 1, 2, 3 ...)
//   [0, 0, "x"]                      a change of columns: a copy reads the rows again
//   [rows, version, "="]             the entry's end: the version it made and the rows then
constexpr char kRowAddedItem = 'a';
constexpr char kRowWidthItem = 'w';
constexpr char kRenumberedItem = 'o';
constexpr char kColumnsItem = 'x';
constexpr char kEntryEndItem = '=';

// Packed rows in a text at least this large become a text of the sheet's mirror as they are;
// smaller ones are copied into the text rows written one by one go to.
constexpr std::size_t kAdoptedTextBytes = 64 * 1024;
// That text is started anew past this size: growing it further would copy it.
constexpr std::size_t kTailTextBytes = 1 << 20;
// Rows handed to the database at once, at most so many or, once encoded, so many bytes: a call
// can be a round trip to a database server, and a large write made of small calls waited for each.
constexpr std::size_t kRowsPerCall = 4096;
constexpr std::size_t kBytesPerCall = 1 << 20;
// An append of more rows than this drops a key index larger than it holds rows.
constexpr std::size_t kIndexGrownRows = 256;

template <typename Out>
void appendEscaped(Out& out, std::string_view text) {
    out += '"';
    // Runs of bytes that need no escape are copied whole.
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
        out.append(run, std::size_t(p - run));
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        }
    }
    out += '"';
}

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view text);

// A text as a JSON string; bytes that are not UTF-8 are replaced as the library replaces them.
template <typename Out>
void sheetAppendJsonText(Out& out, std::string_view text) {
    if (validUtf8(text))
        appendEscaped(out, text);
    else
        out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void appendChange(std::string& out, std::int64_t row, std::int64_t col, char type,
                  const std::optional<std::string_view>& oldValue, const std::optional<std::string_view>& newValue);

// Feeds the UTF-16 code units of a text, as the client reads it, to `feed`.
template <typename Feed>
void feedText(std::string_view text, Feed&& feed) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::uint32_t cp;
        const unsigned char b = p[i];
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if ((b >> 5) == 6 && i + 1 < n) {
            cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            i += 2;
        } else if ((b >> 4) == 14 && i + 2 < n) {
            cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            i += 3;
        } else if ((b >> 3) == 30 && i + 3 < n) {
            cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            i += 4;
        } else {
            cp = 0xFFFD;
            i += 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            feed(0xD800 + (cp >> 10));
            feed(0xDC00 + (cp & 0x3FF));
        } else {
            feed(cp);
        }
    }
}

template <typename Feed>
void feedNumber(std::size_t value, Feed&& feed) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) feed(std::uint8_t(digits[--n]));
}

// The hash of a row number's digits, the first part of each of its cells' hashes.
std::uint32_t numberHash(std::size_t value);

// A cell's hash is the client's: over the UTF-16 code units of "row:col:text", modulo 2^32,
// which is the hash of the row number's digits times 31^n plus the hash of the n units of
// ":col:text" that follow them.
void sheetAddCellSums(std::uint32_t& scaleSum, std::uint32_t& restSum, std::size_t column, std::string_view cell);

template <typename Out>
void sheetPackCell(Out& out, std::string_view text) {
    std::uint64_t length = std::uint64_t(text.size()) + 1;
    while (length >= 0x80) {
        out.push_back(char(0x80 | (length & 0x7F)));
        length >>= 7;
    }
    out.push_back(char(length));
    out.append(text);
}

// The bytes of one packed row, its end included.
std::size_t sheetPackedRowBytes(const char* at);

// A row's cells as the database keeps them: a JSON list of texts.
std::string sheetEncodePacked(PackedCells cells);

// Packs the cells of a row as the database keeps them (a JSON list of texts; anything else is
// no cell).
void sheetPackEncoded(ByteBuffer& out, std::string_view text);

}  // namespace gridlark::server::sheet_store_parts
