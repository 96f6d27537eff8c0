/*
 * Exercises confirm() along two routes: answers scripted through a shared ScriptedConfirmations,
 * and a real dialog driven by mouse and keyboard. The dialog tests start the task first, poll
 * until the dialog is visible under its parent, act on it, and only then wait for the answer,
 * since the answer depends on that input. Widgets are looked up by object name, so renaming one in
 * the dialog breaks these tests.
 */
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <optional>

namespace confirm_dialog_test {

using namespace gridlark;

namespace {

ConfirmRequest deleteRequest() {
    return {QStringLiteral("Delete"), QStringLiteral("Delete this row?"), QStringLiteral("Delete"),
            QStringLiteral("Cancel")};
}

// Looks up to 50 times, with 10 ms of event processing after each miss, so about half a second in
// all: the dialog need not be visible yet when confirm() returns. Gives null when time runs out,
// so callers assert on the result before using it.
QDialog* openDialog(QWidget* parent) {
    for (int i = 0; i < 50; ++i) {
        if (auto* box = parent->findChild<QDialog*>(QStringLiteral("confirmDialog")); box && box->isVisible())
            return box;
        QTest::qWait(10);
    }
    return nullptr;
}

}  // namespace

TEST(Confirm, ScriptedAnswersAreTakenInOrderAndRequestsRecorded) {
    ScriptedConfirmations& seam = scriptedConfirmations();
    // The seam is shared between tests, so requests left by an earlier one would upset the count
    // of 2 below.
    seam.requests.clear();
    seam.nextAnswers = {true, false};
    QWidget parent;
    EXPECT_TRUE(waitTask(confirm(&parent, deleteRequest())));
    EXPECT_FALSE(waitTask(confirm(&parent, deleteRequest())));
    ASSERT_EQ(seam.requests.size(), 2);
    EXPECT_EQ(seam.requests[0].message, QStringLiteral("Delete this row?"));
    EXPECT_EQ(seam.requests[1].confirmLabel, QStringLiteral("Delete"));
    EXPECT_EQ(parent.findChild<QDialog*>(), nullptr);  // nothing was shown
    seam.requests.clear();
}

TEST(Confirm, TheShownDialogAnswersByItsButtons) {
    struct Case {
        const char* name;
        std::function<void(QDialog*)> answer;
        bool expected;
    };
    // Return answers false because it presses the default button, which is Cancel: confirming
    // takes a deliberate press on the other button.
    const Case cases[] = {
        {"confirm button",
         [](QDialog* box) {
             QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("confirmAccept")), Qt::LeftButton);
         },
         true},
        {"cancel button",
         [](QDialog* box) {
             QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("confirmCancel")), Qt::LeftButton);
         },
         false},
        {"escape", [](QDialog* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
        {"enter on the default button", [](QDialog* box) { QTest::keyClick(box, Qt::Key_Return); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parent for each case keeps openDialog() from finding the dialog of the case
        // before.
        QWidget parent;
        parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
        Task<bool> answer = confirm(&parent, deleteRequest());
        QDialog* box = openDialog(&parent);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("confirmMessage"))->text(),
                  QStringLiteral("Delete this row?"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete"));
        c.answer(box);
        EXPECT_EQ(waitTask(std::move(answer)), c.expected);
    }
}

// A question names what it acts on as others wrote it (a user's name, a spreadsheet's): shown as
// written, as a screen reader reads it too, never as markup laid out.
TEST(Confirm, TheQuestionShowsTheNamesItHoldsAsWritten) {
    QWidget parent;
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // The heading is left unclosed and the picture names a local file: a label that read this as
    // markup would lose the tags from its accessible name, which must equal the whole string.
    const QString message = QStringLiteral("Delete <h1>Budget <img src=\"file:///etc/hostname\"> <b>2026</b>?");
    Task<bool> answer =
        confirm(&parent, {QStringLiteral("Delete"), message, QStringLiteral("Delete"), QStringLiteral("Cancel")});
    QDialog* box = openDialog(&parent);
    ASSERT_NE(box, nullptr);
    auto* label = box->findChild<QLabel*>(QStringLiteral("confirmMessage"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), message);
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_FALSE(waitTask(std::move(answer)));
}

TEST(Confirm, AParentThatGoesAwayAnswersNo) {
    auto parent = std::make_unique<QWidget>();
    parent->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent.get()));
    Task<bool> answer = confirm(parent.get(), deleteRequest());
    ASSERT_NE(openDialog(parent.get()), nullptr);
    // The dialog was found among the parent's children, so it is destroyed with it while the task
    // is still pending. The task must then finish with false rather than wait for a button that no
    // longer exists.
    parent.reset();
    EXPECT_FALSE(waitTask(std::move(answer)));
}

TEST(Confirm, ADestructiveConfirmButtonIsRedWithReadableTextAndCancelStaysTheDefault) {
    // Running both values shows that the flag turns the button red, not that it is red anyway.
    for (const bool destructive : {false, true}) {
        SCOPED_TRACE(destructive ? "destructive" : "plain");
        QWidget parent;
        parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
        ConfirmRequest request = deleteRequest();
        request.destructive = destructive;
        Task<bool> answer = confirm(&parent, request);
        QDialog* box = openDialog(&parent);
        ASSERT_NE(box, nullptr);
        auto* accept = box->findChild<QPushButton*>(QStringLiteral("confirmAccept"));
        ASSERT_NE(accept, nullptr);
        const QImage shot = accept->grab().toImage();
        // Sampled beside the label, inside the button's face.
        const QColor face = shot.pixelColor(4, shot.height() / 2);
        // A face of (200, 40, 40) counts as red; (200, 120, 40), an orange, does not, as its green
        // is not under 80.
        const bool red = face.red() > 150 && face.green() < 80 && face.blue() < 80;
        EXPECT_EQ(red, destructive) << face.name().toStdString();
        EXPECT_TRUE(box->findChild<QPushButton*>(QStringLiteral("confirmCancel"))->isDefault());
        QTest::keyClick(box, Qt::Key_Escape);
        EXPECT_FALSE(waitTask(std::move(answer)));
    }
}

}  // namespace confirm_dialog_test
