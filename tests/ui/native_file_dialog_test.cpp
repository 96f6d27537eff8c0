#include "platform/file_dialog_folder.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFileDialog>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

namespace gridlark {
namespace native_file_dialog_test {

QFileDialog* openFileDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// A window closed while the dialog is open takes nothing with it: the answer still arrives.
TEST(NativeFileDialogs, OutlivesTheWindowItWasOpenedFrom) {
    installNativeFileDialogs();
    auto* owner = new QWidget;
    owner->show();
    owner->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(owner));
    QTimer::singleShot(0, [owner] {
        delete owner;
        QFileDialog* dialog = openFileDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    EXPECT_EQ(waitTask(fileDialogs()->saveFile("Export data", "a.zip", {"zip"})), std::nullopt);
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

// The dialog is answered while the task waits: it is shown without a nested event loop.
TEST(NativeFileDialogs, SaveDialogAnswersThroughItsSignal) {
    installNativeFileDialogs();
    QTemporaryDir dir;
    QString seenTitle;
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = openFileDialog();
        ASSERT_NE(dialog, nullptr);
        seenTitle = dialog->windowTitle();
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setDirectory(dir.path());
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, reached as a QDialog
    });
    auto chosen = waitTask(fileDialogs()->saveFile("Generate PDF", "Sales", {"pdf"}));
    EXPECT_EQ(seenTitle, "Generate PDF");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, dir.filePath("Sales.pdf"));  // the allowed extension is added

    QTimer::singleShot(0, [] {
        QFileDialog* dialog = openFileDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    EXPECT_EQ(waitTask(fileDialogs()->saveFile("Export data", "a.zip", {"zip"})), std::nullopt);
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

// Save and open dialogs start in the user's documents (never the process's working folder), then
// where he last saved or opened a file, as long as that folder still exists.
TEST(NativeFileDialogs, StartInTheDocumentsFolderThenWhereTheUserLastChose) {
    installNativeFileDialogs();
    Preferences::clearForTests();
    QTemporaryDir working;
    const QString previousWorking = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!QFileInfo(documents).isDir()) documents = QDir::homePath();
    auto chosen = std::make_unique<QTemporaryDir>();
    const QString chosenFolder = QFileInfo(chosen->path()).canonicalFilePath();

    struct Step {
        const char* name;
        bool save;
        QString expectedStart;
        QString answerFolder;  // accepted in this folder, or cancelled when empty
    };
    const Step steps[] = {
        {"first save dialog", true, documents, QString()},
        {"first open dialog, cancelled save remembers nothing", false, documents, QString()},
        {"save into a chosen folder", true, documents, chosenFolder},
        {"next save starts there", true, chosenFolder, QString()},
        {"the open dialog too", false, chosenFolder, QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QString seenStart;
        QTimer::singleShot(0, [&] {
            QFileDialog* dialog = openFileDialog();
            ASSERT_NE(dialog, nullptr);
            seenStart = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
            if (step.answerFolder.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            dialog->setDirectory(step.answerFolder);
            static_cast<QDialog*>(dialog)->accept();
        });
        if (step.save)
            waitTask(fileDialogs()->saveFile("Export data", "rooms.csv", {"csv"}));
        else
            waitTask(fileDialogs()->openFile("Import data", {"csv"}));
        EXPECT_EQ(seenStart, QFileInfo(step.expectedStart).canonicalFilePath());
        EXPECT_NE(seenStart, QFileInfo(working.path()).canonicalFilePath());
    }

    // The remembered folder is gone: back to the documents folder.
    chosen.reset();
    EXPECT_EQ(QFileInfo(fileDialogStartFolder()).canonicalFilePath(), QFileInfo(documents).canonicalFilePath());
    QDir::setCurrent(previousWorking);
    Preferences::clearForTests();
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

}  // namespace
}  // namespace gridlark
