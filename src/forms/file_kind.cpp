/*
 * Tells a file's type from its content: detectFileType() asks the signatures listed here, then
 * Qt's MIME database, then a rule for plain text, and the first answer wins. decodeTextContent()
 * uses the same UTF-8 test as the text rule, so both agree on the encoding.
 */
#include "forms/file_kind.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QStringDecoder>
#include <array>

namespace gridlark {

namespace {

// A byte matches when it equals the expected one in the bits set in the mask: 0 ignores the byte,
// 255 compares all of it.
struct Signature {
    const char* mimeType;
    std::array<unsigned char, 12> bytes;
    std::array<unsigned char, 12> mask;
};

// ftyp + "M4A " and ftyp + "qt  ", the first four bytes (the box size) ignored.
constexpr std::array<Signature, 2> kSignatures{{
    {"audio/mp4",
     {0, 0, 0, 0, 102, 116, 121, 112, 77, 52, 65, 32},
     {0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255}},
    {"video/mp4",
     {0, 0, 0, 0, 102, 116, 121, 112, 113, 116, 32, 32},
     {0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255}},
}};

std::optional<QString> ownSignature(const QByteArray& bytes) {
    for (const Signature& s : kSignatures) {
        // Content shorter than 12 bytes cannot match, and the loop below would read past its end.
        if (bytes.size() < qsizetype(s.bytes.size())) continue;
        bool match = true;
        for (size_t i = 0; i < s.bytes.size() && match; ++i)
            match = (static_cast<unsigned char>(bytes[qsizetype(i)]) & s.mask[i]) == (s.bytes[i] & s.mask[i]);
        if (match) return QString::fromLatin1(s.mimeType);
    }
    return std::nullopt;
}

bool hasControlBytes(const QByteArray& bytes) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n' && b != '\f') return true;
        if (b == 0x7F) return true;
    }
    return false;
}

bool isValidUtf8(const QByteArray& bytes) {
    // Valid exactly when decoding and encoding again gives the same bytes.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

bool looksLikeText(const QByteArray& bytes) {
    if (bytes.isEmpty() || hasControlBytes(bytes)) return false;
    if (isValidUtf8(bytes)) return true;
    qsizetype high = 0;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) > 127) ++high;
    // With 5 high bytes in 100 the share is 0.05 and the content is text; with 10 it is 0.1 and no
    // longer is. The test for empty content above keeps the divisor from being zero.
    return double(high) / double(bytes.size()) < 0.1;
}

}  // namespace

std::optional<DetectedFileType> detectFileType(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    const QMimeDatabase db;
    QString mime;
    if (auto own = ownSignature(bytes)) {
        mime = *own;
    } else {
        const QMimeType found = db.mimeTypeForData(bytes);
        // The table's answers for content it cannot tell apart are left to the text rule.
        if (found.isValid() && !found.isDefault() && found.name() != QLatin1String("text/plain")) mime = found.name();
    }
    if (mime.isEmpty()) {
        if (!looksLikeText(bytes)) return std::nullopt;
        return DetectedFileType{QStringLiteral("text"), QStringLiteral("txt")};
    }
    QString extension = db.mimeTypeForName(mime).preferredSuffix();
    if (mime.startsWith(QLatin1String("audio/")) && extension == QLatin1String("mpga"))
        extension = QStringLiteral("mp3");
    // The database may have no suffix for a type; for the two types of kSignatures one is filled
    // in here.
    if (extension.isEmpty() && mime == QLatin1String("audio/mp4")) extension = QStringLiteral("m4a");
    if (extension.isEmpty() && mime == QLatin1String("video/mp4")) extension = QStringLiteral("mp4");
    return DetectedFileType{mime, extension};
}

QString decodeTextContent(const QByteArray& bytes) {
    if (isValidUtf8(bytes)) return QString::fromUtf8(bytes);
    // ISO-8859-1 maps each byte to one character, so this fallback cannot fail.
    return QString::fromLatin1(bytes);
}

}  // namespace gridlark
