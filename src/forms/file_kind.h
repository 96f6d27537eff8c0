#pragma once
// What kind of file a stored document is, from its leading bytes alone.
#include <QByteArray>
#include <QString>
#include <optional>

namespace gridlark {

struct DetectedFileType {
    QString mimeType;   // "text" for plain text
    QString extension;  // without dot; may be empty
};

// The type of a file's content: the two MP4 signatures first, then the platform's table; a
// content the table does not know is "text" when it holds no NUL or control byte other than
// tab, CR, LF and FF, and either is valid UTF-8 or has fewer than one byte in ten above 127.
// Nothing for an empty or binary content.
std::optional<DetectedFileType> detectFileType(const QByteArray& bytes);

// The characters of a text content: UTF-8 when the bytes are valid UTF-8, else ISO-8859-1.
QString decodeTextContent(const QByteArray& bytes);

}  // namespace gridlark
