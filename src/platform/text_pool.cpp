#include "platform/text_pool.h"

#include "platform/memory.h"

#include <QArrayDataPointer>

#include <algorithm>
#include <cstring>

namespace gridlark {

namespace {

using TextPoolData = QTypedArrayData<char16_t>;

// Characters in a pool's first piece: large enough that pieces are few, small enough that a few
// texts kept from a short list keep little. Each next piece is twice as long, up to the longest:
// a pool that makes the texts of a long list writes megabytes, and a piece of small pages costs
// a fault at each page's first write, where a piece asked for in large pages costs one per large
// page (texts kept from such a list keep a piece of a few megabytes).
constexpr qsizetype kTextPoolPieceChars = qsizetype(1) << 15;
constexpr qsizetype kTextPoolLongestPieceChars = qsizetype(1) << 21;
// A longer text takes an allocation of its own.
constexpr qsizetype kTextPoolLongest = 256;

}  // namespace

// A piece being filled: its header, counted once for the pool and once for each text made in it.
struct TextPool::Piece {
    TextPoolData* header = nullptr;
    char16_t* data = nullptr;
    qsizetype used = 0;
    qsizetype chars = 0;
};

TextPool::~TextPool() {
    if (!piece_) return;
    if (!piece_->header->deref()) TextPoolData::deallocate(piece_->header);
    delete piece_;
}

char16_t* TextPool::room(qsizetype size) {
    if (size > kTextPoolLongest) return nullptr;
    if (!piece_) piece_ = new Piece;
    if (!piece_->header || piece_->used + size + 1 > piece_->chars) {
        if (piece_->header && !piece_->header->deref()) TextPoolData::deallocate(piece_->header);
        const qsizetype chars =
            piece_->chars == 0 ? kTextPoolPieceChars : std::min(piece_->chars * 2, kTextPoolLongestPieceChars);
        auto [header, data] = TextPoolData::allocate(chars);
        if (!header) qBadAlloc();
        adviseLargePages(data, size_t(chars) * sizeof(char16_t));
        piece_->header = header;
        piece_->data = data;
        piece_->used = 0;
        piece_->chars = chars;
    }
    return piece_->data + piece_->used;
}

QString TextPool::take(char16_t* at, qsizetype size) {
    // Each text ends as every text does, so that its characters read as a terminated string.
    at[size] = u'\0';
    piece_->used += size + 1;
    piece_->header->ref();
    return QString(QString::DataPointer(piece_->header, at, size));
}

QString TextPool::text(QStringView text) {
    if (text.isEmpty()) return text.toString();
    char16_t* at = room(text.size());
    if (!at) return text.toString();
    std::memcpy(at, text.utf16(), size_t(text.size()) * sizeof(char16_t));
    return take(at, text.size());
}

QString TextPool::fromUtf8(QUtf8StringView text) {
    const qsizetype size = text.size();
    const char* bytes = text.data();
    for (qsizetype i = 0; i < size; ++i) {
        // Other than ASCII: read as QString::fromUtf8 reads it.
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return this->text(QString::fromUtf8(text));
    }
    if (size == 0) return QString::fromUtf8(text);
    char16_t* at = room(size);
    if (!at) return QString::fromUtf8(text);
    for (qsizetype i = 0; i < size; ++i) at[i] = char16_t(static_cast<unsigned char>(bytes[i]));
    return take(at, size);
}

}  // namespace gridlark
