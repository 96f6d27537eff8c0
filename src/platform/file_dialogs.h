#pragma once
#include "platform/async.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>

namespace gridlark {

// A file picked in an open dialog: its name and its contents (none when they cannot be read).
struct PickedFile {
    QString name;
    std::optional<QByteArray> bytes;
};

// The system's file dialogs, behind an interface so that tests answer them.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The save dialog with a title, a proposed file name and the allowed extensions (without
    // dots). The chosen path, or nothing when the user cancels.
    virtual Task<std::optional<QString>> saveFile(QString title, QString proposedName,
                                                  QStringList allowedExtensions) = 0;
    // The open dialog for one file of the allowed extensions, read whole. Nothing when the user
    // cancels.
    virtual Task<std::optional<PickedFile>> openFile(QString title, QStringList allowedExtensions);
    // The open dialog for one file of any type whose first filter, named `filterName`, shows the
    // files of `extensions` and whose second, `allFilesName`, shows every file. Read whole.
    virtual Task<std::optional<PickedFile>> openFileOfType(QString title, QString filterName, QStringList extensions,
                                                           QString allFilesName);
};

// The dialogs in use: the ones installed (the application installs the native dialogs at
// start, the tests' entry a scripted instance), else none (every dialog reads as cancelled).
std::shared_ptr<FileDialogs> fileDialogs();
void setFileDialogs(std::shared_ptr<FileDialogs> dialogs);

// The native dialogs (defined with the widgets; the application calls this at start).
void installNativeFileDialogs();

// Test seam: answers from a queue ("next answer"; cancelled when the queue is empty) and
// records each request.
class ScriptedFileDialogs : public FileDialogs {
public:
    struct SaveRequest {
        QString title;
        QString proposedName;
        QStringList allowedExtensions;
    };
    Task<std::optional<QString>> saveFile(QString title, QString proposedName, QStringList allowedExtensions) override;

    std::deque<std::optional<QString>> nextAnswers;
    QList<SaveRequest> saveRequests;

    Task<std::optional<PickedFile>> openFile(QString title, QStringList allowedExtensions) override;
    std::deque<std::optional<PickedFile>> nextOpenAnswers;
    QList<QStringList> openRequests;  // the allowed extensions of each
    // Of each openFileOfType: the filters' names in order, then the first filter's extensions
    // (the request counts in openRequests with no extension: any file may be chosen).
    QList<QStringList> openFilters;
    Task<std::optional<PickedFile>> openFileOfType(QString title, QString filterName, QStringList extensions,
                                                   QString allFilesName) override;
};

}  // namespace gridlark
