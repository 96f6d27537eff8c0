/*
 * Opens a sheet's file for reading and ties a lock guard to its lifetime. open returns null for an
 * absent file and otherwise records the size once; the destructor closes the file before the guard
 * goes, so a waiting writer does not find it still open.
 */
#include "store/files/sheet_file.h"

#include "store/files/atomic_file.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace gridlark {

SheetFile::SheetFile(const QString& path, AsyncMutex::Guard guard) : file_(path), guard_(std::move(guard)) {}

std::shared_ptr<SheetFile> SheetFile::open(const QString& path, AsyncMutex::Guard guard) {
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<SheetFile> file(new SheetFile(path, std::move(guard)));
    if (!file->file_.exists()) return nullptr;
    if (!file->file_.open(QIODevice::ReadOnly)) {
        if (!file->file_.exists()) return nullptr;  // removed meanwhile
        throw LocalFileException(QStringLiteral("read"), path, file->file_.errorString());
    }
    file->size_ = file->file_.size();
    return file;
}

SheetFile::~SheetFile() {
    file_.close();
    // The lock serves coroutines of the application's thread: it is let go there.
    QCoreApplication* app = QCoreApplication::instance();
    if (!guard_.ownsLock() || !app || QThread::currentThread() == app->thread()) return;
    // The shared pointer lets the queued call carry the guard until the application's thread runs
    // it.
    auto guard = std::make_shared<AsyncMutex::Guard>(std::move(guard_));
    QMetaObject::invokeMethod(
        app, [guard] { guard->unlock(); }, Qt::QueuedConnection);
}

qint64 SheetFile::read(char* into, qint64 room) { return file_.read(into, room); }

QByteArray SheetFile::readAll() {
    // This moves the position that read() also uses.
    if (!file_.seek(0)) throw LocalFileException(QStringLiteral("read"), file_.fileName(), file_.errorString());
    return AtomicFile::readOpen(file_);
}

}  // namespace gridlark
