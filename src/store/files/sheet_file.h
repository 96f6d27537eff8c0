#pragma once
// A sheet copy's file, open for reading: a reader takes its text a piece at a time and never
// holds it whole. The file stays the one opened whatever happens to its name meanwhile; the
// copy's writes wait until it is let go (a file open for reading cannot be replaced or removed
// on every system). Read by one thread at a time.
#include "platform/async_mutex.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

namespace gridlark {

class SheetFile {
public:
    // Null when there is no such file; LocalFileException when it cannot be opened. `guard`
    // is held until the file is let go, and given back on the application's thread whichever
    // thread lets the file go.
    static std::shared_ptr<SheetFile> open(const QString& path, AsyncMutex::Guard guard = {});
    ~SheetFile();
    SheetFile(const SheetFile&) = delete;
    SheetFile& operator=(const SheetFile&) = delete;

    // The size when opened.
    qint64 size() const { return size_; }
    // Reads on from where the last read stopped, at most `room` bytes into `into`: how many, 0 at
    // the end, -1 when the file cannot be read.
    qint64 read(char* into, qint64 room);
    // The whole text from its start, wherever the reads stopped; LocalFileException when it
    // cannot be read.
    QByteArray readAll();

private:
    SheetFile(const QString& path, AsyncMutex::Guard guard);
    QFile file_;
    qint64 size_ = 0;
    AsyncMutex::Guard guard_;
};

}  // namespace gridlark
