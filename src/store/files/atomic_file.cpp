#include "store/files/atomic_file.h"

#include "platform/memory.h"

#include <QFile>
#include <QSaveFile>
#include <cerrno>

namespace gridlark {

LocalFileException::LocalFileException(const QString& operation, const QString& path_, const QString& reason)
    : std::runtime_error(QStringLiteral("%1 %2 failed: %3").arg(operation, path_, reason).toStdString()), path(path_) {}

namespace {

// The file's own account of a failure when it has one, else the system's.
QString ownReasonOr(const QFileDevice& file, int systemError) {
    // A device that knows nothing says what a fresh file says.
    static const QString unknown = QFile().errorString();
    const QString own = file.errorString();
    if (file.error() != QFileDevice::NoError && !own.isEmpty() && own != unknown) return own;
    return systemError != 0 ? qt_error_string(systemError) : own;
}

}  // namespace

namespace AtomicFile {

void write(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Where a temporary file cannot be made (some network shares) Qt could fall back to writing
    // in place; a torn queue is worse than a failed write, so the fallback stays off.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) throw LocalFileException(QStringLiteral("open"), path, file.errorString());
    // A short write (a full disk, a file size limit) leaves the file's error unset or "Unknown
    // error": the system's reason is the one the failing call left in errno.
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const int systemError = errno;
        const QString reason = systemError != 0 ? qt_error_string(systemError) : file.errorString();
        file.cancelWriting();
        throw LocalFileException(QStringLiteral("write"), path, reason);
    }
    // commit() syncs the temporary file to disk before it renames it over the old one.
    errno = 0;
    if (!file.commit()) {
        const int systemError = errno;
        throw LocalFileException(QStringLiteral("commit"), path, ownReasonOr(file, systemError));
    }
}

std::optional<QByteArray> read(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists()) return std::nullopt;  // removed meanwhile
        throw LocalFileException(QStringLiteral("read"), path, file.errorString());
    }
    return readOpen(file);
}

QByteArray readOpen(QFile& file) {
    // A large file goes into a buffer made for it at once, backed with large pages.
    const qint64 expected = file.size() - file.pos();
    if (expected < qint64(16) << 20) return file.readAll();
    QByteArray text(expected, Qt::Uninitialized);
    adviseLargePages(text.data(), size_t(expected));
    const qint64 got = file.read(text.data(), expected);
    if (got < 0) throw LocalFileException(QStringLiteral("read"), file.fileName(), file.errorString());
    text.resize(got);
    text += file.readAll();  // what a file that grew meanwhile holds beyond its first size
    return text;
}

void remove(const QString& path) {
    QFile file(path);
    if (!file.exists()) return;
    if (!file.remove() && file.exists()) throw LocalFileException(QStringLiteral("remove"), path, file.errorString());
}

}  // namespace AtomicFile
}  // namespace gridlark
