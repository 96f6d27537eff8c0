/*
 * Strips diacritics from text with one shared ICU transliterator and gives SHA-256 digests as
 * hexadecimal text.
 */
#include "platform/text.h"

#include <QCryptographicHash>
#include <memory>
#include <unicode/translit.h>
#include <unicode/unistr.h>

namespace gridlark {

namespace {
icu::Transliterator* accentFolder() {
    static std::unique_ptr<icu::Transliterator> folder = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Decomposing splits "é" into "e" and a combining accent; with the accent removed,
        // composing again leaves "e".
        std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("NFD; [:Nonspacing Mark:] Remove; NFC"), UTRANS_FORWARD, status));
        // The folder then stays null for the rest of the process, and foldAccents() returns its
        // text unchanged.
        if (U_FAILURE(status)) t.reset();
        return t;
    }();
    return folder.get();
}
}  // namespace

QString foldAccents(const QString& text) {
    bool ascii = true;
    for (QChar c : text) {
        if (c.unicode() > 127) {
            ascii = false;
            break;
        }
    }
    // Plain ASCII has nothing to fold, so it skips ICU and its copies.
    if (ascii) return text;
    auto* folder = accentFolder();
    if (!folder) return text;
    icu::UnicodeString u(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
    folder->transliterate(u);
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString sha256Hex(const QString& text) { return sha256Hex(text.toUtf8()); }

}  // namespace gridlark
