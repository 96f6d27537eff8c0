#include "platform/file_dialog_folder.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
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
// where he last saved or opened a file with a dialog of the same kind (exports, reports, imports),
// as long as that folder still exists: an import from some folder never moves the next export there.
TEST(NativeFileDialogs, StartInTheDocumentsFolderThenWhereTheUserLastChoseThatKindOfFile) {
    installNativeFileDialogs();
    Preferences::clearForTests();
    QTemporaryDir working;
    const QString previousWorking = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!QFileInfo(documents).isDir()) documents = QDir::homePath();
    auto chosen = std::make_unique<QTemporaryDir>();
    const QString chosenFolder = QFileInfo(chosen->path()).canonicalFilePath();
    QTemporaryDir imported;
    const QString importFolder = QFileInfo(imported.path()).canonicalFilePath();

    enum class Dialog { exportZip, reportPdf, importCsv };
    struct Step {
        const char* name;
        Dialog dialog;
        QString expectedStart;
        QString answerFolder;  // accepted in this folder, or cancelled when empty
    };
    const Step steps[] = {
        {"first open dialog, cancelled save remembers nothing", Dialog::importCsv, documents, QString()},
        {"first save dialog", Dialog::exportZip, documents, QString()},
        {"save into a chosen folder", Dialog::exportZip, documents, chosenFolder},
        {"next export starts there", Dialog::exportZip, chosenFolder, QString()},
        {"an import does not start there", Dialog::importCsv, documents, importFolder},
        {"nor does a report", Dialog::reportPdf, documents, QString()},
        {"the export still starts where exports went", Dialog::exportZip, chosenFolder, QString()},
        {"the next import starts where the last one came from", Dialog::importCsv, importFolder, QString()},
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
            if (step.dialog == Dialog::importCsv) {
                QFile file(QDir(step.answerFolder).filePath("rooms.csv"));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.close();
                dialog->selectFile(file.fileName());
            }
            static_cast<QDialog*>(dialog)->accept();
        });
        switch (step.dialog) {
        case Dialog::exportZip: waitTask(fileDialogs()->saveFile("Export data", "rooms.zip", {"zip"})); break;
        case Dialog::reportPdf: waitTask(fileDialogs()->saveFile("Generate PDF", "rooms.pdf", {"pdf"})); break;
        case Dialog::importCsv: waitTask(fileDialogs()->openFile("Import data", {"csv"})); break;
        }
        EXPECT_EQ(seenStart, QFileInfo(step.expectedStart).canonicalFilePath());
        EXPECT_NE(seenStart, QFileInfo(working.path()).canonicalFilePath());
    }

    // The remembered folder is gone: back to the documents folder.
    chosen.reset();
    EXPECT_EQ(QFileInfo(fileDialogStartFolder(FileDialogKind::exports)).canonicalFilePath(),
              QFileInfo(documents).canonicalFilePath());
    QDir::setCurrent(previousWorking);
    Preferences::clearForTests();
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
}

// The folder offered is the first candidate that the dialog can use: a save dialog never offers a
// folder the user cannot write into (read from outside the rule: the tests may run with every right).
TEST(NativeFileDialogs, TheStartFolderIsTheFirstUsableCandidate) {
    struct Case {
        const char* name;
        QStringList candidates;
        QStringList usable;
        QString expected;
    };
    const Case cases[] = {
        {"remembered and usable",
         {"/data/exports", "/home/ann/Documents"},
         {"/data/exports", "/home/ann/Documents"},
         "/data/exports"},
        {"remembered but read-only: the documents",
         {"/usr/share/distro-info", "/home/ann/Documents"},
         {"/home/ann/Documents"},
         "/home/ann/Documents"},
        {"nothing remembered", {"", "/home/ann/Documents"}, {"/home/ann/Documents"}, "/home/ann/Documents"},
        {"neither usable: the home folder", {"/usr/share", "/srv/ro"}, {}, "/home/ann"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto usable = [&c](const QString& folder) { return c.usable.contains(folder); };
        EXPECT_EQ(firstUsableFolder(c.candidates, usable, "/home/ann"), c.expected);
    }
    EXPECT_EQ(saveDialogKind({"pdf"}), FileDialogKind::reports);
    EXPECT_EQ(saveDialogKind({"zip"}), FileDialogKind::exports);
    EXPECT_EQ(saveDialogKind({"csv"}), FileDialogKind::exports);
}

}  // namespace
}  // namespace gridlark
