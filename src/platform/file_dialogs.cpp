#include "platform/file_dialogs.h"

#include "platform/file_dialog_folder.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace gridlark {

namespace {
std::shared_ptr<FileDialogs>& installed() {
    static std::shared_ptr<FileDialogs> dialogs;
    return dialogs;
}

class NoFileDialogs : public FileDialogs {
public:
    Task<std::optional<QString>> saveFile(QString, QString, QStringList) override { co_return std::nullopt; }
};
}  // namespace

std::shared_ptr<FileDialogs> fileDialogs() {
    if (installed()) return installed();
    static auto none = std::make_shared<NoFileDialogs>();
    return none;
}

void setFileDialogs(std::shared_ptr<FileDialogs> dialogs) { installed() = std::move(dialogs); }

namespace {
QString fileDialogFolderKey(FileDialogKind kind) {
    switch (kind) {
    case FileDialogKind::exports: return QStringLiteral("lastExportFolder");
    case FileDialogKind::reports: return QStringLiteral("lastReportFolder");
    case FileDialogKind::imports: return QStringLiteral("lastImportFolder");
    case FileDialogKind::attachments: break;
    }
    return QStringLiteral("lastFileDialogFolder");
}
}  // namespace

FileDialogKind saveDialogKind(const QStringList& allowedExtensions) {
    for (const QString& extension : allowedExtensions)
        if (extension.compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0) return FileDialogKind::reports;
    return FileDialogKind::exports;
}

bool fileDialogKindSaves(FileDialogKind kind) {
    return kind == FileDialogKind::exports || kind == FileDialogKind::reports;
}

QString firstUsableFolder(const QStringList& candidates, const std::function<bool(const QString&)>& usable,
                          const QString& last) {
    for (const QString& folder : candidates)
        if (!folder.isEmpty() && usable(folder)) return folder;
    return last;
}

QString fileDialogStartFolder(FileDialogKind kind) {
    const bool saves = fileDialogKindSaves(kind);
    // A save dialog never offers a folder the user cannot write into: the save would fail there.
    const auto usable = [saves](const QString& folder) {
        const QFileInfo info(folder);
        return info.isDir() && (saves ? info.isWritable() : info.isReadable());
    };
    const QStringList candidates{Preferences::getString(fileDialogFolderKey(kind)).value_or(QString()),
                                 QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
    return firstUsableFolder(candidates, usable, QDir::homePath());
}

void rememberFileDialogFolder(const QString& chosenPath, FileDialogKind kind) {
    if (chosenPath.isEmpty()) return;
    const QString folder = QFileInfo(chosenPath).absolutePath();
    if (QFileInfo(folder).isDir()) Preferences::setString(fileDialogFolderKey(kind), folder);
}

Task<std::optional<QString>> ScriptedFileDialogs::saveFile(QString title, QString proposedName,
                                                           QStringList allowedExtensions) {
    saveRequests.append({title, proposedName, allowedExtensions});
    std::optional<QString> answer;
    if (!nextAnswers.empty()) {
        answer = nextAnswers.front();
        nextAnswers.pop_front();
    }
    co_return answer;
}

Task<std::optional<PickedFile>> FileDialogs::openFile(QString, QStringList) { co_return std::nullopt; }

Task<std::optional<PickedFile>> FileDialogs::openFileOfType(QString title, QString, QStringList, QString) {
    const QStringList anyExtension;
    auto opening = openFile(std::move(title), anyExtension);
    co_return co_await std::move(opening);
}

Task<std::optional<PickedFile>> ScriptedFileDialogs::openFileOfType(QString title, QString filterName,
                                                                    QStringList extensions, QString allFilesName) {
    openFilters.append(QStringList{filterName, allFilesName} + extensions);
    const QStringList anyExtension;
    auto opening = openFile(std::move(title), anyExtension);
    co_return co_await std::move(opening);
}

Task<std::optional<PickedFile>> ScriptedFileDialogs::openFile(QString, QStringList allowedExtensions) {
    openRequests.append(allowedExtensions);
    std::optional<PickedFile> answer;
    if (!nextOpenAnswers.empty()) {
        answer = nextOpenAnswers.front();
        nextOpenAnswers.pop_front();
    }
    co_return answer;
}

}  // namespace gridlark
