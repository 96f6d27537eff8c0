#include "platform/file_dialogs.h"
#include "support/test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

namespace gridlark {
namespace {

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
    setFileDialogs(nullptr);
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
    setFileDialogs(nullptr);
}

}  // namespace
}  // namespace gridlark
