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
const QString kLastFileFolderKey = QStringLiteral("lastFileDialogFolder");
}  // namespace

QString fileDialogStartFolder() {
    // The folder may have been deleted or unmounted since it was stored, so it is checked again at
    // each call before the documents and home folders are tried.
    if (const std::optional<QString> last = Preferences::getString(kLastFileFolderKey);
        last && !last->isEmpty() && QFileInfo(*last).isDir())
        return *last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

void rememberFileDialogFolder(const QString& chosenPath) {
    if (chosenPath.isEmpty()) return;
    // Drops the file name: "/data/out/a.pdf" stores "/data/out". The file itself need not exist,
    // only its folder.
    const QString folder = QFileInfo(chosenPath).absolutePath();
    if (QFileInfo(folder).isDir()) Preferences::setString(kLastFileFolderKey, folder);
}

Task<std::optional<QString>> ScriptedFileDialogs::saveFile(QString title, QString proposedName,
                                                           QStringList allowedExtensions) {
    saveRequests.append({title, proposedName, allowedExtensions});
    std::optional<QString> answer;
    if (!nextAnswers.empty()) {
        // An entry may itself be empty, which scripts a cancelled dialog between two answered
        // ones.
        answer = nextAnswers.front();
        nextAnswers.pop_front();
    }
    co_return answer;
}

Task<std::optional<PickedFile>> FileDialogs::openFile(QString, QStringList) { co_return std::nullopt; }

// Fallback for dialogs without named filters: the filter arguments are dropped and the virtual
// openFile() is asked with no extensions.
Task<std::optional<PickedFile>> FileDialogs::openFileOfType(QString title, QString, QStringList, QString) {
    const QStringList anyExtension;
    auto opening = openFile(std::move(title), anyExtension);
    co_return co_await std::move(opening);
}

Task<std::optional<PickedFile>> ScriptedFileDialogs::openFileOfType(QString title, QString filterName,
                                                                    QStringList extensions, QString allFilesName) {
    // For "Images", "All files" and the extensions png and jpg, the entry is "Images", "All
    // files", "png", "jpg".
    openFilters.append(QStringList{filterName, allFilesName} + extensions);
    const QStringList anyExtension;
    // Goes through openFile(), so both kinds of open request take their answers from the same
    // queue.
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
