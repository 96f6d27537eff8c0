// The new empty sheet dialog: the label check made on submission, the creation it runs while
// open, and a failure shown inside it with the dialog ready for another try.
#include "support/test_support.h"

#include "l10n/app_localizations.h"
#include "errors/store_exceptions.h"
#include "structure/create_empty_sheet_dialog.h"
#include "ui/shell_widgets.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace gridlark::test {
namespace create_empty_sheet_test {

// Checks the label rule by itself, then drives the whole dialog with key and mouse events while a
// coroutine given by the test plays the creation. Submitting passes the trimmed label to that
// coroutine and keeps the dialog busy until it ends. A normal end closes the dialog with the label
// as its result, and an exception leaves it open with a message.
TEST(CreateEmptySheetDialog, TheLabelIsCheckedTrimmedAndWithoutCase) {
    const AppLocalizationsEn en;
    const QStringList labels = {"Clients", " Projets "};
    struct Case {
        const char* text;
        const char* message;
    };
    // Both sides are trimmed and compared without case: "projets  " meets the existing " Projets "
    // and is refused. An empty message means the label is accepted.
    const Case cases[] = {
        {"", "The sheet label must be set"},
        {"   ", "The sheet label must be set"},
        {"CLIENTS", "This sheet already exists"},
        {"projets  ", "This sheet already exists"},
        {"PROJECTS", ""},  // a sheet code that is no label
        {" Devis ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CreateEmptySheetDialog::validate(c.text, labels, en), c.message) << c.text;
}

TEST(CreateEmptySheetDialog, AFailedCreationStaysOpenWithItsMessageAndCanBeRetried) {
    int calls = 0;
    CreateEmptySheetDialog dialog(
        [&](QString label) -> Task<void> {
            ++calls;
            EXPECT_EQ(label, "Devis");
            // Only the first call fails, so one dialog goes through both the failure and the
            // successful retry.
            if (calls == 1) throw StoreSheetException(QStringLiteral("DEVIS"));
            co_return;
        },
        {"Clients"});
    dialog.show();
    QTest::keyClicks(dialog.labelField()->edit(), "  Devis");
    QTest::keyClick(dialog.labelField()->edit(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.busy());
    EXPECT_TRUE(dialog.errorBox()->isVisible());
    EXPECT_FALSE(dialog.errorBox()->text().isEmpty());
    EXPECT_TRUE(dialog.cancelButton()->isEnabled());
    EXPECT_TRUE(dialog.createButton()->isEnabled());
    // The field keeps the text as typed, spaces included; trimming happens on each submission,
    // which is why the second call gets "Devis" again.
    EXPECT_EQ(dialog.labelField()->text(), "  Devis");

    QTest::mouseClick(dialog.createButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QStringLiteral("Devis"));
}

TEST(CreateEmptySheetDialog, WhileCreatingNothingCanCancelIt) {
    // The creation polls this flag every 10 ms, so it stays unfinished for as long as the test
    // needs.
    bool release = false;
    CreateEmptySheetDialog dialog(
        [&](QString) -> Task<void> {
            while (!release) co_await sleepFor(std::chrono::milliseconds(10));
        },
        {});
    dialog.show();
    dialog.labelField()->setText("Devis");
    QTest::mouseClick(dialog.createButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.busy());
    EXPECT_FALSE(dialog.cancelButton()->isEnabled());
    EXPECT_FALSE(dialog.labelField()->edit()->isEnabled());
    // Escape rejects a QDialog by default, so the dialog has to refuse it while busy.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    release = true;
    // Waits about one second at most, 100 turns of 10 ms, and stops once the dialog closes.
    for (int i = 0; i < 100 && dialog.isVisible(); ++i) QTest::qWait(10);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QStringLiteral("Devis"));
}

}  // namespace
}  // namespace gridlark::test
