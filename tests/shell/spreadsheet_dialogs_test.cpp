/*
 * Drives the copy, edit, delete and choose-file dialogs through their real widgets, found by
 * object name. For the first three, a spawned coroutine awaits the dialog's show and sets a shared
 * flag once it returns; the test body pumps events, finds the open dialog, types or clicks, pumps
 * again and then reads the flag and the results. The chooser is built directly over a front store
 * whose fake back end answers slowly, so that overlapping requests finish out of order. Events
 * have to run between an action and its check, because the coroutines move on through the event
 * loop.
 */
#include "store/back/fake_back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/front/front_store.h"
#include "support/test_support.h"
#include "shell/choose_file_dialog.h"
#include "shell/copy_spreadsheet_dialog.h"
#include "shell/delete_spreadsheet_dialog.h"
#include "shell/edit_spreadsheet_dialog.h"
#include "app/main_window.h"
#include "ui/shell_widgets.h"

#include <QCheckBox>
#include <QLabel>
#include <QTimeZone>
#include <QToolButton>
#include <qcoro/qcorotimer.h>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace spreadsheet_dialogs_test {

using namespace gridlark;

namespace {

// Takes a dialog of this type that is visible and has the given window as parent, so a hidden one
// or one of another window is passed over. Gives null when there is none, which callers assert on
// before they touch its widgets.
template <typename T>
T* openDialog(MainWindow& window) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<T*>(w); d && d->isVisible() && d->parentWidget() == &window) return d;
    return nullptr;
}

// Lists whose answer takes longer for shorter filters, so that an earlier request ends last.
class SlowLists : public FakeBackStore {
public:
    // The pause is 150 ms without a filter, 110 ms for "B" and 70 ms for "Bu", so requests started
    // together end in reverse order. Filters have to stay within three characters, as a fourth
    // would bring the pause below zero.
    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) override {
        const QString f = filter.value_or(QString());
        // Noted before the pause, so the calls stand in the order they were started, while the
        // counter below goes up as they end.
        calls.append(QStringLiteral("allFileList ") + f);
        const auto pause = std::chrono::milliseconds(f.isEmpty() ? 150 : 150 - 40 * f.size());
        co_await QCoro::sleepFor(pause);
        ++answered;
        QList<SpreadsheetInfos> list;
        // Names are compared with case, and matches keep the order of the entries; putting the
        // newest first is left to the chooser.
        for (const auto& [name, updated] : entries) {
            if (!f.isEmpty() && !name.contains(f)) continue;
            SpreadsheetInfos infos;
            infos.id = name;
            infos.name = name;
            infos.revisionTime = QDateTime::fromSecsSinceEpoch(updated, Qt::UTC);
            infos.userPermission = QStringLiteral("ADMIN");
            list << infos;
        }
        co_return list;
    }
    // Answers without a pause and ignores the filter. "FR" and "fr" differ in case alone, which
    // shows whether languages are compared without regard to case.
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString>) override {
        QList<SpreadsheetInfos> list;
        for (const char* lang : {"en", "FR", "fr", "de"}) {
            SpreadsheetInfos infos;
            infos.id = infos.name = QString::fromLatin1(lang);
            infos.language = QString::fromLatin1(lang);
            list << infos;
        }
        co_return list;
    }
    // File name, which also serves as the id, and revision time in seconds since the epoch.
    std::vector<std::pair<QString, qint64>> entries;
    int answered = 0;  // lists handed back, stale ones included
};

}  // namespace

// Return in the name field accepts the dialog, with either the proposal left as it is or a typed
// name that loses its outer blanks. The permissions box exists just when the caller offers it, and
// the result has to say false when it was not offered.
TEST(SpreadsheetDialogs, TheCopyDialogProposesANameAndReturnsItTrimmed) {
    struct Case {
        const char* language;
        bool offerPermissions;
        const char* typed;  // nullptr: keep the proposal
        const char* expected;
    };
    const Case cases[] = {
        {"en", false, nullptr, "Copy of Budget"},
        {"fr", true, nullptr, "Copie de Budget"},
        {"en", true, "  Budget 2  ", "Budget 2"},
    };
    for (const Case& c : cases) {
        MainWindow window(QString::fromLatin1(c.language));
        window.show();
        // Shared with the coroutine, so its writes still have a valid target if a failed assertion
        // leaves the test body early.
        auto result = std::make_shared<std::optional<CopySpreadsheetResult>>();
        auto done = std::make_shared<bool>(false);
        // The lambda captures nothing and takes what it needs as parameters: these are copied into
        // the coroutine's frame, while captures would stay in the temporary closure, which is gone
        // once this statement ends.
        spawn([](MainWindow* w, bool offer, auto out, auto finished) -> Task<void> {
            const QString name = QStringLiteral("Budget");
            *out = co_await CopySpreadsheetDialog::show(w, name, offer);
            *finished = true;
        }(&window, c.offerPermissions, result, done));
        processEventsFor(std::chrono::milliseconds(10));
        auto* dialog = openDialog<CopySpreadsheetDialog>(window);
        ASSERT_NE(dialog, nullptr);
        auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("copyPermissions"));
        EXPECT_EQ(box != nullptr, c.offerPermissions);
        // Ticked whenever it is there, so the last check of the case can expect the same value as
        // the offer.
        if (box) box->setChecked(true);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("copyName"));
        if (c.typed) name->setText(QString::fromLatin1(c.typed));
        QTest::keyClick(name, Qt::Key_Return);
        processEventsFor(std::chrono::milliseconds(10));
        ASSERT_TRUE(*done);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->name, QString::fromLatin1(c.expected));
        EXPECT_EQ((*result)->copyPermissions, c.offerPermissions);
    }
}

// Takes one dialog through three submissions: a blank name that is stopped before the handler, a
// valid form that the handler refuses, and the same form again, accepted without retyping.
TEST(SpreadsheetDialogs, ABlankNameIsRefusedAndAFailedSubmissionKeepsTheValues) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    auto calls = std::make_shared<QList<QStringList>>();
    // Read by the handler at the time of the call, so clearing it between two clicks turns the
    // refusal into a success.
    auto fail = std::make_shared<bool>(true);
    EditSpreadsheetParams params;
    params.isUpdate = true;
    params.initialName = QStringLiteral("Budget");
    params.initialLanguage = QStringLiteral("de");
    params.ownerEmail = QStringLiteral("ann@example.org");
    params.canChangeOwner = true;
    auto onSubmit = [calls, fail](QString name, QString description, QString language,
                                  std::optional<QString> owner) -> Task<void> {
        calls->append({name, description, language, owner.value_or(QStringLiteral("<none>"))});
        if (*fail) throw std::runtime_error("Refused by the service");
        co_return;
    };
    auto done = std::make_shared<bool>(false);
    spawn([](MainWindow* w, EditSpreadsheetParams p, EditSpreadsheetDialog::OnSubmit s, auto finished) -> Task<void> {
        co_await EditSpreadsheetDialog::show(w, p, s);
        *finished = true;
    }(&window, params, onSubmit, done));
    processEventsFor(std::chrono::milliseconds(10));
    auto* dialog = openDialog<EditSpreadsheetDialog>(window);
    ASSERT_NE(dialog, nullptr);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("spreadsheetName"));
    auto* submit = dialog->findChild<QPushButton*>(QStringLiteral("editSpreadsheetSubmit"));
    name->setText(QStringLiteral("   "));
    submit->click();
    processEventsFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(calls->isEmpty());
    // The message belongs to the field around the line edit, which is why it is read from the
    // parent widget.
    EXPECT_EQ(qobject_cast<LabeledField*>(name->parentWidget())->error(), QStringLiteral("Please enter a name"));

    // Another owner is warned about; typing the old one back hides the warning.
    auto* owner = dialog->findChild<QLineEdit*>(QStringLiteral("spreadsheetOwner"));
    auto* warning = dialog->findChild<MessageBox*>(QStringLiteral("ownerWarning"));
    // Even with the right to change the owner, the text starts locked and opens through its edit
    // button.
    EXPECT_TRUE(owner->isReadOnly());
    dialog->findChild<QToolButton*>(QStringLiteral("ownerEditButton"))->click();
    EXPECT_FALSE(owner->isReadOnly());
    owner->setText(QStringLiteral("bob@example.org"));
    EXPECT_TRUE(warning->isVisible());
    // Outer blanks do not count as a change of owner.
    owner->setText(QStringLiteral(" ann@example.org "));
    EXPECT_FALSE(warning->isVisible());

    name->setText(QStringLiteral("  Budget 2026 "));
    submit->click();
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_EQ(calls->size(), 1);
    // Name and owner are sent without their outer blanks, the untouched description is empty, and
    // the language is "en" although the parameters began with "de".
    EXPECT_EQ(calls->at(0), (QStringList{"Budget 2026", "", "en", "ann@example.org"}));
    auto* error = dialog->findChild<MessageBox*>(QStringLiteral("editSpreadsheetError"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(*done);
    // Trimming applies to what is sent; the field keeps the text as typed.
    EXPECT_EQ(name->text(), QStringLiteral("  Budget 2026 "));
    *fail = false;
    submit->click();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(*done);
}

// The handler fails on its first call and succeeds on the second, so one dialog shows both
// outcomes: after the failure it stays open with the exception's text and usable buttons, and
// after the success the awaited show returns.
TEST(SpreadsheetDialogs, AFailedDeletionShowsTheFailureAndEnablesTheButtonsAgain) {
    MainWindow window(QStringLiteral("fr"));
    window.show();
    auto attempts = std::make_shared<int>(0);
    auto onDelete = [attempts](QString id) -> Task<bool> {
        // EXPECT rather than ASSERT, since a failing ASSERT uses a plain return, which a coroutine
        // does not allow.
        EXPECT_EQ(id, QStringLiteral("42"));
        if (++*attempts == 1) throw std::runtime_error("Service down");
        co_return true;
    };
    auto done = std::make_shared<bool>(false);
    spawn([](MainWindow* w, DeleteSpreadsheetDialog::OnDelete d, auto finished) -> Task<void> {
        const QString id = QStringLiteral("42"), name = QStringLiteral("Budget");
        co_await DeleteSpreadsheetDialog::show(w, id, name, d);
        *finished = true;
    }(&window, onDelete, done));
    processEventsFor(std::chrono::milliseconds(10));
    auto* dialog = openDialog<DeleteSpreadsheetDialog>(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("deleteQuestion"))->text(),
              QStringLiteral("Êtes-vous sûr de vouloir supprimer \"Budget\" ?"));
    auto* submit = dialog->findChild<QPushButton*>(QStringLiteral("deleteSubmit"));
    submit->click();
    processEventsFor(std::chrono::milliseconds(20));
    auto* error = dialog->findChild<MessageBox*>(QStringLiteral("deleteError"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Service down"));
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("deleteCancel"))->isEnabled());
    submit->click();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(*done);
}

// Opening the chooser and typing start three overlapping requests: no filter, "B" and "Bu". With
// pauses of 150, 110 and 70 ms the newest is answered first, and the two late answers must not
// replace its list.
TEST(SpreadsheetDialogs, TheChooserShowsTheNewestRequestsListNewestFirst) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    auto back = std::make_shared<SlowLists>();
    back->entries = {{QStringLiteral("Budget"), 100}, {QStringLiteral("Bugs"), 300}, {QStringLiteral("Plans"), 200}};
    auto store = std::make_shared<FrontStore>(back);
    auto chooser = new ChooseFileDialog(
        store, [](SpreadsheetInfos infos) -> Task<std::optional<SpreadsheetInfos>> { co_return infos; }, false,
        &window);
    chooser->show();
    auto* search = chooser->findChild<QLineEdit*>(QStringLiteral("chooserSearch"));
    // "B" is answered after "Bu", which was typed later: the later request's list stays.
    search->setText(QStringLiteral("B"));
    search->setText(QStringLiteral("Bu"));
    search->setText(QStringLiteral("Bu "));  // the same trimmed text starts nothing
    // Every answer has arrived, the stale ones included, however slow the machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return back->answered == 3; }, 30000));
    // The counter goes up before the fake hands its list over, so the chooser still needs some
    // turns of the event loop to take in the last answer.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(back->calls, (QStringList{"allFileList ", "allFileList B", "allFileList Bu"}));
    QStringList names;
    for (const auto& infos : chooser->entries()) names << infos.name;
    // "Plans" does not contain "Bu"; of the other two, "Bugs" at 300 is newer than "Budget" at
    // 100, the reverse of the entries' order.
    EXPECT_EQ(names, (QStringList{"Bugs", "Budget"}));

    // Public mode keeps the window's language, whatever the case of the code.
    chooser->setPublicMode(true);
    chooser->setLanguage(QStringLiteral("fr"));
    processEventsFor(std::chrono::milliseconds(50));
    names.clear();
    for (const auto& infos : chooser->entries()) names << infos.name;
    EXPECT_EQ(names, (QStringList{"FR", "fr"}));
    delete chooser;
}

// Walks the keyboard path between the search text and the results. The steps build on one another:
// the focus and current row left by one are the start of the next, so they cannot be reordered or
// run alone.
TEST(SpreadsheetDialogs, TheChoosersSearchTextReachesTheResultsWithDownAndEnter) {
    MainWindow window(QStringLiteral("en"));
    window.show();
    auto back = std::make_shared<SlowLists>();
    back->entries = {{QStringLiteral("Budget"), 100}, {QStringLiteral("Bugs"), 300}};
    auto store = std::make_shared<FrontStore>(back);
    auto opened = std::make_shared<QStringList>();
    // The resolver keeps the dialog open: it only notes what was asked for.
    auto chooser = new ChooseFileDialog(
        store,
        [opened](SpreadsheetInfos infos) -> Task<std::optional<SpreadsheetInfos>> {
            opened->append(infos.name);
            co_return std::nullopt;
        },
        false, &window);
    chooser->show();
    chooser->activateWindow();
    // Without an active window QApplication::focusWidget() is null, and the key presses below
    // would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser));
    auto* search = chooser->findChild<QLineEdit*>(QStringLiteral("chooserSearch"));
    auto* list = chooser->findChild<QListView*>(QStringLiteral("chooserList"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser->isLoading() && chooser->entries().size() == 2; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 20000));
    ASSERT_EQ(chooser->focusWidget(), search);

    // Enter in the search text opens the first result when none is chosen.
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened->size() == 1; }, 20000));
    EXPECT_EQ(opened->last(), QStringLiteral("Bugs"));

    // inList says whether the focus belongs in the list or in the search text. row is the list's
    // current row, which is kept when the focus goes back to the search text.
    struct Step {
        const char* name;
        Qt::Key key;
        bool inList;
        int row;
    };
    const std::vector<Step> steps = {
        {"down reaches the first result", Qt::Key_Down, true, 0},
        {"down again: the next result", Qt::Key_Down, true, 1},
        {"up: back one result", Qt::Key_Up, true, 0},
        {"up from the first result: the search text", Qt::Key_Up, false, 0},
        {"down: the results again", Qt::Key_Down, true, 0},
        {"and the second one", Qt::Key_Down, true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Sent to whichever widget has the focus, as a real key press would be; a fixed target
        // would hide a wrong move of the focus.
        QTest::keyClick(QApplication::focusWidget(), step.key);
        // One side is cast to QWidget* because the two pointer types have no common type for the
        // conditional operator.
        EXPECT_EQ(chooser->focusWidget(), step.inList ? static_cast<QWidget*>(list) : search);
        EXPECT_EQ(list->currentIndex().row(), step.row);
    }
    // Back in the search text, Enter opens the result chosen there.
    search->setFocus();
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened->size() == 2; }, 20000));
    // The last step left row 1 current, and newest first puts "Bugs" at row 0 and "Budget" at row
    // 1.
    EXPECT_EQ(opened->last(), QStringLiteral("Budget"));

    // Without results, Enter opens nothing.
    search->setText(QStringLiteral("Zz"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chooser->isLoading() && chooser->entries().isEmpty(); }, 20000));
    QTest::keyClick(search, Qt::Key_Return);
    QTest::keyClick(search, Qt::Key_Down);
    // Leaves time for an unwanted opening to show up before the count is checked.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(opened->size(), 2);
    EXPECT_EQ(chooser->focusWidget(), search);
    delete chooser;
}

}  // namespace spreadsheet_dialogs_test
