#pragma once
#include "platform/async.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>

namespace gridlark {

// The system's file dialogs, behind an interface so that tests answer them.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The save dialog with a title, a proposed file name and the allowed extensions (without
    // dots). The chosen path, or nothing when the user cancels.
    virtual Task<std::optional<QString>> saveFile(QString title, QString proposedName,
                                                  QStringList allowedExtensions) = 0;
};

// The dialogs in use: the ones installed (the application installs the native dialogs at
// start), else under test mode a process-wide scripted instance; else none (every dialog
// reads as cancelled).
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
};

}  // namespace gridlark
