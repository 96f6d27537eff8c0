#pragma once
// Many short texts made at once, written one after the other into pieces of memory they share.
#include <QString>
#include <QStringView>
#include <QUtf8StringView>

namespace gridlark {

// Makes the short texts of many lines (their keys, their computed cells) one after the other in
// pieces of memory that the texts share, instead of each text in an allocation of its own: a
// list of a million lines would otherwise ask for two million small allocations of fresh memory,
// three times the size of their characters, and on some machines the first write to each page of
// it costs more than the work itself. Each text made is a QString like any other: copied,
// compared and kept as long as wanted, and copied out before it is changed while shared; it keeps
// its piece alive, so a few texts kept from a long list keep a piece or two. A pool serves one
// thread; the texts it made go anywhere.
class TextPool {
public:
    TextPool() = default;
    ~TextPool();
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    QString text(QStringView text);
    // The text of UTF-8 bytes, as QString::fromUtf8 reads them.
    QString fromUtf8(QUtf8StringView text);

private:
    // Where `size` characters and their ending go in the current piece (a new one when it is
    // full); null for a text too long to share a piece.
    char16_t* room(qsizetype size);
    // The text of the `size` characters written at `at` by room().
    QString take(char16_t* at, qsizetype size);

    struct Piece;
    Piece* piece_ = nullptr;
};

}  // namespace gridlark
