#pragma once
// Files of the local folder are replaced whole and atomically: a crash at any moment leaves the
// previous content or the new one, never a torn file.
#include <QByteArray>
#include <QString>
#include <QFile>
#include <optional>
#include <stdexcept>

namespace gridlark {

// A file-system operation of the local folder failed.
class LocalFileException : public std::runtime_error {
public:
    LocalFileException(const QString& operation, const QString& path, const QString& reason);
    QString path;
};

namespace AtomicFile {

// Temporary file in the same folder, flushed and synced, then renamed over the old one.
void write(const QString& path, const QByteArray& bytes);
// The file's bytes, or none when it does not exist.
std::optional<QByteArray> read(const QString& path);
// The bytes of a file open for reading, from where it stands to its end.
QByteArray readOpen(QFile& file);
// Deletes the file when it exists.
void remove(const QString& path);

}  // namespace AtomicFile
}  // namespace gridlark
