#pragma once
// What the file system says of a file without reading it: enough to tell that nobody changed it
// since we last looked, so that a large file we wrote ourselves need not be read again.
#include <QString>
#include <optional>

namespace gridlark {

struct FileStamp {
    qint64 size = 0;
    qint64 id = 0;  // the file's number in its file system, where the system gives one
    qint64 modifiedNs = 0;
    // The time of the last change of the content or of the file's own times: every write sets it
    // and no program can set it back, unlike the modification time.
    qint64 changedNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// None when the file does not exist.
std::optional<FileStamp> fileStamp(const QString& path);

}  // namespace gridlark
