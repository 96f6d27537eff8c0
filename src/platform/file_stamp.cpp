/*
 * Fills a stamp from file metadata alone, through stat on Unix and QFileInfo elsewhere, with times
 * as nanoseconds since 1970 in both branches.
 */
#include "platform/file_stamp.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace gridlark {

std::optional<FileStamp> fileStamp(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat status {};
    // Any stat failure gives nothing, an unreadable parent directory as well as a missing file.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.size = qint64(status.st_size);
    stamp.id = qint64(status.st_ino);
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    return stamp;
#else
    // This branch leaves id at 0, and its times are whole milliseconds scaled up.
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    FileStamp stamp;
    stamp.size = info.size();
    stamp.modifiedNs = info.lastModified(QTimeZone::UTC).toMSecsSinceEpoch() * 1'000'000;
    stamp.changedNs = info.metadataChangeTime(QTimeZone::UTC).toMSecsSinceEpoch() * 1'000'000;
    return stamp;
#endif
}

}  // namespace gridlark
