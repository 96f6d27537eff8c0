// The system's file dialogs on the desktop. Kept with the widgets (file name ends in "_dialog")
// because it needs QtWidgets; the core only knows the FileDialogs interface.
#include "platform/file_dialog_folder.h"
#include "platform/file_dialogs.h"

#include "platform/worker.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWindow>
#include <qcoro/qcorosignal.h>

namespace gridlark {

namespace {
class NativeFileDialogs : public FileDialogs {
public:
    Task<std::optional<QString>> saveFile(QString title, QString proposedName, QStringList allowedExtensions) override {
        // Opened without exec(): a nested event loop would resume other coroutines inside it.
        // Owned by this task alone: were it a child of the active window, that window closing
        // (or being a dialog on its way out) would delete it, and the task would wait forever.
        // It still stays above that window.
        QPointer<QFileDialog> dialog = new QFileDialog(nullptr, title);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        if (QWidget* owner = QApplication::activeWindow(); owner && owner->windowHandle()) {
            dialog->winId();
            dialog->windowHandle()->setTransientParent(owner->windowHandle());
        }
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        QStringList filters;
        for (const QString& extension : allowedExtensions) filters.append(QStringLiteral("*.") + extension);
        if (!filters.isEmpty()) {
            dialog->setNameFilter(filters.join(QLatin1Char(' ')));
            dialog->setDefaultSuffix(allowedExtensions.first());
        }
        dialog->setDirectory(fileDialogStartFolder());
        dialog->selectFile(proposedName);
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->open();
        const int result = co_await qCoro(dialog.data(), &QDialog::finished);
        if (!dialog) co_return std::nullopt;
        std::optional<QString> chosen;
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) chosen = dialog->selectedFiles().first();
        dialog->deleteLater();
        if (chosen) rememberFileDialogFolder(*chosen);
        co_return chosen;
    }

    Task<std::optional<PickedFile>> openFile(QString title, QStringList allowedExtensions) override {
        QStringList filters;
        for (const QString& extension : allowedExtensions) filters.append(QStringLiteral("*.") + extension);
        QStringList nameFilters;
        if (!filters.isEmpty()) nameFilters.append(filters.join(QLatin1Char(' ')));
        auto opening = openWithFilters(std::move(title), std::move(nameFilters));
        co_return co_await std::move(opening);
    }

    Task<std::optional<PickedFile>> openFileOfType(QString title, QString filterName, QStringList extensions,
                                                   QString allFilesName) override {
        QStringList patterns;
        for (const QString& extension : extensions) patterns.append(QStringLiteral("*.") + extension);
        QStringList nameFilters{filterName + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'),
                                allFilesName + QStringLiteral(" (*)")};
        auto opening = openWithFilters(std::move(title), std::move(nameFilters));
        co_return co_await std::move(opening);
    }

private:
    // The open dialog with `nameFilters` in order (the first one selected; none shows every file).
    Task<std::optional<PickedFile>> openWithFilters(QString title, QStringList nameFilters) {
        QPointer<QFileDialog> dialog = new QFileDialog(nullptr, title);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        if (QWidget* owner = QApplication::activeWindow(); owner && owner->windowHandle()) {
            dialog->winId();
            dialog->windowHandle()->setTransientParent(owner->windowHandle());
        }
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!nameFilters.isEmpty()) dialog->setNameFilters(nameFilters);
        dialog->setDirectory(fileDialogStartFolder());
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->open();
        const int result = co_await qCoro(dialog.data(), &QDialog::finished);
        if (!dialog) co_return std::nullopt;
        std::optional<QString> path;
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) path = dialog->selectedFiles().first();
        dialog->deleteLater();
        if (!path) co_return std::nullopt;
        rememberFileDialogFolder(*path);
        // A chosen file may be large or on a slow disk: it is read on a worker thread.
        auto reading = runOnWorker([path = *path]() {
            PickedFile file{QFileInfo(path).fileName(), std::nullopt};
            QFile in(path);
            if (in.open(QIODevice::ReadOnly)) file.bytes = in.readAll();
            return file;
        });
        co_return co_await std::move(reading);
    }
};
}  // namespace

void installNativeFileDialogs() { setFileDialogs(std::make_shared<NativeFileDialogs>()); }

}  // namespace gridlark
