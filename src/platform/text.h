#pragma once
#include <QString>

namespace gridlark {

// Latin letters with diacritics replaced by their base letters ("Élève" -> "Eleve").
QString foldAccents(const QString& text);

// SHA-256 digest as 64 lower-case hexadecimal digits.
QString sha256Hex(const QByteArray& data);
QString sha256Hex(const QString& text);  // of the UTF-8 bytes

}  // namespace gridlark
