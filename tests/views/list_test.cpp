/*
 * Drives the list page of a view as a user would, with mouse, keys and search text sent to the
 * real widgets, and checks the lines shown, the values in the store and the pages opened. A test
 * opens a list, acts on it, lets events and the list's own work finish, and then reads the result.
 * Steps in a table build on each other: sort, current row and open strip carry over from one step
 * to the next. Rows are addressed by their position on screen, so a row number means something
 * only under the sort and search in force at that moment.
 */
#include "forms/form.h"
#include "foundation/fake_home_screen.h"
#include "forms/form_route.h"
#include "forms/forms_support.h"
#include "forms/route_page.h"
#include "l10n/app_localizations.h"
#include "forms_fixture_link.h"
#include "store/front/front_store.h"
#include "ui/cancel_remove_controller.h"
#include "views/layouts/table_layout.h"
#include "views/list_route.h"
#include "views/my_custom_list.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

namespace list_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

const QString kItems = QStringLiteral("ITEMS");

}  // namespace

// Holds one opened list and the gestures the tests share. openList must run first, since the other
// helpers work through the list pointer it sets. Calling it again adds another page and moves the
// pointer to that one.
class ViewListTest : public FormsFixture {
protected:
    // The page of the main view "All items", or of the form view of a category.
    MyCustomListState* openList(std::optional<QString> category = std::nullopt) {
        ListRoute* page =
            category ? new ListRoute(front, QStringLiteral("Items of the category"), QStringLiteral("CATEGORIES"), 0,
                                     Context{QStringLiteral("CATEGORIES"), *category})
                     : new ListRoute(front, QStringLiteral("All items"), std::nullopt, 0, Context{});
        // The window becomes the page's parent and deletes it, so the tests do not free pages
        // themselves.
        page->setParent(window.get());
        page->resize(900, 700);
        page->show();
        list = page->list()->state();
        // The rows arrive asynchronously; before loaded is set the table could still be empty.
        // EXPECT is used because ASSERT cannot return from a function that gives back a value.
        EXPECT_TRUE(waitUntil([&] { return list->loaded; }));
        return list;
    }
    // Reads the first column of the lines now listed, top to bottom, so one comparison checks both
    // the filter and the order.
    QStringList names() {
        QStringList out;
        for (int i = 0; i < list->lineCount(); ++i) out.append(list->table()->cellText(i, 0));
        return out;
    }
    // Drags a row 300 pixels to the right in steps of 20, starting 60 pixels from its left edge,
    // as a finger or mouse would. The row must be in view, since the events go to its place in the
    // viewport.
    void swipe(int row) {
        TableLayoutView* table = list->table();
        const QRect r = table->rowRect(row);
        const QPoint start(r.left() + 60, r.center().y());
        QTest::mousePress(table->viewport(), Qt::LeftButton, {}, start);
        for (int dx = 20; dx <= 300; dx += 20) {
            // A move carries no button of its own but lists the left one as held, which is what
            // tells a drag from hovering.
            QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(dx, 0)),
                             table->viewport()->mapToGlobal(QPointF(start + QPoint(dx, 0))), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(table->viewport(), &move);
        }
        QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, start + QPoint(300, 0));
    }
    // Presses a strip button by name; the strip must have been opened by swipe first. The ASSERT
    // leaves only this helper, so after a missing button the test itself goes on.
    void tap(int row, const QString& button) {
        const QRect r = list->table()->buttonRect(row, button);
        ASSERT_TRUE(r.isValid()) << button.toStdString();
        QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {}, r.center());
    }
    // The order matters: processing events first lets clicks and short timers start their work,
    // and idle() is then awaited for that work. Asked for idle at once, the list might not have
    // begun yet.
    void settle() {
        processEventsFor(std::chrono::milliseconds(20));
        waitTask(list->idle());
    }

    MyCustomListState* list = nullptr;
};

// A click on the title already sorted by reverses the order, and a click on another title starts
// ascending there, even if the previous order was descending.
TEST_F(ViewListTest, RowsAreSortedByTheViewAndTitlesFlipOrChangeTheSort) {
    openList();
    EXPECT_EQ(list->countLabel()->text(), QStringLiteral("3 items"));
    EXPECT_EQ(list->sortColumn, QStringLiteral("NAME"));
    // Texts sort as the store compares them.
    EXPECT_EQ(names(), (QStringList{"Bowl", "Rake", "Élan spoon"}));
    struct Step {
        int title;
        QStringList expected;
    };
    const std::vector<Step> steps = {
        {0, {"Élan spoon", "Rake", "Bowl"}},  // same title: reversed
        {1, {"Élan spoon", "Bowl", "Rake"}},  // price ascending
        {1, {"Rake", "Bowl", "Élan spoon"}},
    };
    for (const Step& step : steps) {
        // The titles are painted in the viewport and are not widgets of their own, so the click
        // goes to the middle of the title's rectangle.
        QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {}, list->table()->titleRect(step.title).center());
        settle();
        EXPECT_EQ(names(), step.expected);
    }
}

// The keys sort as the titles' clicks do: Up from the first row reaches the titles (the sorted
// one first), Left and Right choose, Enter or Space sort, Down goes back to the rows; the list
// tells how in its description and in the titles' tooltip.
TEST_F(ViewListTest, TheKeysReachTheTitlesAndSortByThem) {
    openList();
    TableLayoutView* table = list->table();
    const AppLocalizations* loc = AppLocalizations::of(table);
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(table->accessibleDescription(), loc->listTitlesKeys());
    // The focus is given as if by Tab, since the table is reached here from the keyboard.
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return table->hasFocus(); }));
    struct Step {
        Qt::Key key;
        int title;  // -1: the keys act on the rows
        int row;
        QStringList expected;
    };
    const std::vector<Step> steps = {
        {Qt::Key_Down, -1, 1, {"Bowl", "Rake", "Élan spoon"}},
        {Qt::Key_Up, -1, 0, {"Bowl", "Rake", "Élan spoon"}},  // a row above first
        {Qt::Key_Up, 0, 0, {"Bowl", "Rake", "Élan spoon"}},
        {Qt::Key_Return, 0, 0, {"Élan spoon", "Rake", "Bowl"}},
        {Qt::Key_Right, 1, 0, {"Élan spoon", "Rake", "Bowl"}},
        {Qt::Key_Space, 1, 0, {"Élan spoon", "Bowl", "Rake"}},
        {Qt::Key_Enter, 1, 0, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Home, 0, 0, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Left, 0, 0, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Down, -1, 0, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Down, -1, 1, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Up, -1, 0, {"Rake", "Bowl", "Élan spoon"}},
        {Qt::Key_Up, 1, 0, {"Rake", "Bowl", "Élan spoon"}},  // the sorted title is the one reached
        {Qt::Key_Escape, -1, 0, {"Rake", "Bowl", "Élan spoon"}},
    };
    // The steps run in one sequence. For example, after Enter has reversed the names, Right only
    // moves to the price title and the lines stay; Space then sorts by price, ascending first.
    // Later, Up from the first row lands on title 1, because price has become the sorted column.
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        QTest::keyClick(table, step.key);
        // Sorting is not finished when the key returns, so the lines are compared only after
        // settling.
        settle();
        EXPECT_EQ(table->titleFocus(), step.title);
        EXPECT_EQ(table->currentRow(), step.row);
        EXPECT_EQ(names(), step.expected);
    }
    // Escape on a title goes back to the rows and must not also close the page.
    EXPECT_FALSE(routePageOf(list)->isPopped());
}

TEST_F(ViewListTest, SearchAppliesAfterTheDebounceAndSaysWhenNothingMatches) {
    openList();
    list->searchField()->setText(QStringLiteral("spo"));
    settle();
    EXPECT_EQ(names(), QStringList{"Élan spoon"});
    EXPECT_EQ(list->searchText, QStringLiteral("spo"));
    list->searchField()->setText(QStringLiteral("nothing like it"));
    settle();
    // The text of the empty state depends on the cause: a search without matches says "No results
    // found", a list with no rows at all says "No items available".
    EXPECT_TRUE(list->showsEmptyState());
    EXPECT_EQ(list->emptyText()->text(), QStringLiteral("No results found"));
    // Typed and taken back within the debounce: nothing is loaded again.
    list->searchField()->setText(QStringLiteral("x"));
    list->searchField()->setText(QStringLiteral("nothing like it"));
    settle();
    EXPECT_EQ(list->searchText, QStringLiteral("nothing like it"));
    list->searchField()->clear();
    settle();
    EXPECT_EQ(names().size(), 3);
}

TEST_F(ViewListTest, EscapeClearsTheSearchBeforeItLeavesTheList) {
    openList();
    // The page is kept apart from the list because the last checks ask whether it was left.
    RoutePage* page = routePageOf(list);
    ASSERT_NE(page, nullptr);
    QLineEdit* field = list->searchField();
    // No label stands beside the field: it is named for assistive tools by its placeholder.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Search..."));
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("spo"));
    settle();
    ASSERT_EQ(names(), QStringList{"Élan spoon"});
    // With text, Escape clears the search and the page stays.
    QTest::keyClick(field, Qt::Key_Escape);
    // The field is emptied at once by the key, while searchText follows only after settling, hence
    // the two separate checks.
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(page->isPopped());
    settle();
    EXPECT_EQ(list->searchText, QString());
    EXPECT_EQ(names().size(), 3);
    // On the empty box Escape goes back as anywhere else on the page.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(page->isPopped());
}

TEST_F(ViewListTest, ASearchKeepsItsLinesWhileNarrowedWidenedSortedAndWrittenTo) {
    openList();
    const auto search = [&](const char* text) {
        list->searchField()->setText(QString::fromUtf8(text));
        settle();
    };
    // "o" is found in Bowl and in Élan spoon but not in Rake, so the search matches anywhere in
    // the name.
    search("o");
    EXPECT_EQ(names(), (QStringList{"Bowl", "Élan spoon"}));
    search("oo");
    EXPECT_EQ(names(), QStringList{"Élan spoon"});
    // Going back from "oo" to "o" must bring Bowl back, which would fail if a new search looked
    // only through the lines left by the previous one.
    search("o");
    EXPECT_EQ(names(), (QStringList{"Bowl", "Élan spoon"}));
    // The same title flips the order of the lines searched.
    QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {}, list->table()->titleRect(0).center());
    settle();
    EXPECT_EQ(names(), (QStringList{"Élan spoon", "Bowl"}));
    // A written row (Bowl, done, taken back to not done) is listed again with the search
    // still applied.
    ASSERT_TRUE(list->isDone(1));
    // After the reversed sort Bowl is at row 1. It starts out done, so the "done" button takes the
    // mark back.
    swipe(1);
    tap(1, QStringLiteral("done"));
    settle();
    EXPECT_EQ(names(), (QStringList{"Élan spoon", "Bowl"}));
    EXPECT_FALSE(list->isDone(1));
    // The label counts the lines found, not the three rows of the table.
    EXPECT_EQ(list->countLabel()->text(), QStringLiteral("2 items"));
    // Clearing the search keeps the descending order chosen while it was active.
    search("");
    EXPECT_EQ(names(), (QStringList{"Élan spoon", "Rake", "Bowl"}));
}

TEST_F(ViewListTest, ParentFilterKeepsTheRowsOfTheParentUntilTurnedOff) {
    openList(QStringLiteral("K1"));
    EXPECT_EQ(names(), (QStringList{"Bowl", "Élan spoon"}));
    // The badge's text is waited for separately, since the rows being loaded does not mean that
    // the parent's label is.
    ASSERT_TRUE(waitUntil([&] { return list->filterBadge()->text() == QStringLiteral("Kitchen"); }));
    EXPECT_FALSE(list->filterBadge()->font().strikeOut());
    // A click on the badge switches the filter off without leaving the page: Rake, which belongs
    // to another category, joins the two rows, and the struck-out text shows that the filter is
    // off.
    QTest::mouseClick(list->filterBadge(), Qt::LeftButton);
    settle();
    EXPECT_EQ(names().size(), 3);
    EXPECT_TRUE(list->filterBadge()->font().strikeOut());
}

TEST_F(ViewListTest, SwipedTileMarksDoneOpensForEditAndDeletesWithUndo) {
    openList();
    // Rake (row 1) is not done.
    ASSERT_EQ(list->table()->cellText(1, 0), QStringLiteral("Rake"));
    ASSERT_FALSE(list->isDone(1));
    swipe(1);
    ASSERT_EQ(list->table()->openRow(), 1);
    tap(1, QStringLiteral("done"));
    settle();
    // Done is stored as the day it was marked, in ISO form, not as a yes or no.
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE")), QDate::currentDate().toString(Qt::ISODate));
    EXPECT_TRUE(list->isDone(1));
    // Pressing a button closes the strip, so the next action on the row needs a new swipe.
    EXPECT_FALSE(list->table()->openRow().has_value());

    swipe(1);
    tap(1, QStringLiteral("edit"));
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* form = qobject_cast<FormRoute*>(pages.last().data());
    ASSERT_NE(form, nullptr);
    // Edit mode together with key I2 proves that the form was opened for Rake itself and not for a
    // new row.
    EXPECT_TRUE(form->fields().editMode);
    EXPECT_EQ(form->fields().rowKey, QStringLiteral("I2"));
    // The form has to go before the list is used again.
    form->pop();
    settle();

    swipe(0);
    tap(0, QStringLiteral("delete"));
    settle();
    EXPECT_EQ(names(), (QStringList{"Rake", "Élan spoon"}));
    ASSERT_TRUE(waitUntil([&] { return snacks->text() == QStringLiteral("Element deleted"); }));
    ASSERT_TRUE(snacks->actionButton()->isVisible());
    // The message's button is the undo. Its offer is waited for first, since it appears only once
    // the removal has gone through.
    QTest::mouseClick(snacks->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return names().size() == 3; }));
    // The undo brings the row back under its old key I1; a copy under a new key would also give
    // three names but fail here.
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("NAME")), QStringLiteral("Bowl"));
}

TEST_F(ViewListTest, ViewersCannotSwipeOrAddButRowActionsRemain) {
    // The right must be withdrawn before openList, so that the page is built without it.
    editRight = false;
    openList();
    EXPECT_FALSE(list->floatingButton()->isVisible());
    swipe(0);
    // The strip still opens for a viewer, but it holds the row's action and none of the editing
    // buttons. A null rectangle means that the button is not in the strip.
    ASSERT_EQ(list->table()->openRow(), 0);
    EXPECT_FALSE(list->table()->buttonRect(0, QStringLiteral("action0")).isNull());
    EXPECT_TRUE(list->table()->buttonRect(0, QStringLiteral("edit")).isNull());
    EXPECT_TRUE(list->table()->buttonRect(0, QStringLiteral("done")).isNull());
}

TEST_F(ViewListTest, FormViewLinksAnExistingRowAndUnlinksIt) {
    openList(QStringLiteral("K2"));
    // The link column is the one in the items that points to the parent, here CATEGORY; unlinking
    // empties it.
    EXPECT_EQ(list->_linkColumn(), QStringLiteral("CATEGORY"));
    EXPECT_EQ(names(), QStringList{"Rake"});
    swipe(0);
    // In a category's form view the strip offers "unlink" where the main view offers "delete", so
    // a row cannot be removed by mistake from there.
    EXPECT_TRUE(list->table()->buttonRect(0, QStringLiteral("delete")).isNull());
    tap(0, QStringLiteral("unlink"));
    settle();
    EXPECT_TRUE(list->showsEmptyState());
    EXPECT_EQ(list->emptyText()->text(), QStringLiteral("No items available"));
    // The row is gone from this list but not from the store: its name is still there and only its
    // category is empty.
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("NAME")), QStringLiteral("Rake"));
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("CATEGORY")), QString());
}

TEST_F(ViewListTest, TheFloatingButtonLeavesTheLastRowInSightAtTheEndOfTheList) {
    openList();
    ASSERT_TRUE(list->floatingButton()->isVisible());
    // A window just short enough for the rows to meet the button.
    window->findChildren<ListRoute*>().last()->resize(600, 300);
    settle();
    TableLayoutView* table = list->table();
    QScrollBar* bar = table->verticalScrollBar();
    // At the end of the scroll range the last row sits as high as it can get, so any overlap left
    // there could not be scrolled away.
    bar->setValue(bar->maximum());
    settle();
    const int last = int(list->lineCount()) - 1;
    ASSERT_GE(last, 0);
    const QRect row = table->rowRect(last);
    // The row's rectangle is in viewport coordinates and has to be mapped to the list before it
    // can be compared with the button. Y grows downwards, so the row's bottom must not exceed the
    // button's top.
    const QPoint rowBottom = table->viewport()->mapTo(list, row.bottomRight());
    EXPECT_LE(rowBottom.y(), list->floatingButton()->geometry().top()) << "the button covers the last row";
    // Without this variable the test ends here; what follows only saves pictures and checks
    // nothing more.
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    window->findChildren<ListRoute*>().last()->grab().save(dir + QStringLiteral("/list_end_en_600.png"));
    // The end of the list in both languages, wide and narrow, for a person to look at.
    for (const bool french : {false, true}) {
        // A page is built before it reaches its window: it speaks the home screen's language.
        std::optional<FakeHomeScreen> home;
        // The home screen exists only in the French round and goes away with it, so the English
        // round runs without one.
        if (french) {
            home.emplace(std::make_shared<AppLocalizationsFr>());
            AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsFr>());
        }
        openList();
        ListRoute* page = window->findChildren<ListRoute*>().last();
        for (const int width : {1280, 480}) {
            page->resize(width, 300);
            settle();
            // The scroll range depends on the new size, so the page settles after the resize
            // before the bar is moved to its maximum, and once more before the picture is taken.
            list->table()->verticalScrollBar()->setValue(list->table()->verticalScrollBar()->maximum());
            settle();
            page->grab().save(dir + QStringLiteral("/list_end_%1_%2.png").arg(french ? "fr" : "en").arg(width));
        }
    }
    // The French round comes last, so English is installed again on the window.
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(ViewListTest, AddedRowReloadsTheList) {
    openList();
    QTest::mouseClick(list->floatingButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* form = qobject_cast<FormRoute*>(pages.last().data());
    ASSERT_NE(form, nullptr);
    // A form without a row key creates a row, unlike the one opened by "edit", which carries the
    // key.
    EXPECT_FALSE(form->fields().rowKey.has_value());
    // The form builds its content after the page appears; its fields and save button are used only
    // once the top bar exists.
    ASSERT_TRUE(waitUntil([&] { return form->form()->state()->topBar() != nullptr; }));
    form->form()->state()->getTextController(QStringLiteral("NAME"))->setText(QStringLiteral("Axe"));
    QTest::mouseClick(form->form()->state()->button(QStringLiteral("formSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return names().size() == 4; }));
    // The list was not told to reload by the test: saving did it, and the new row takes its place
    // in the sort, where Axe comes before Bowl.
    EXPECT_EQ(names().first(), QStringLiteral("Axe"));
}

TEST_F(ViewListTest, KeysChooseARowOpenItsStripAndPressItsButtons) {
    openList();
    TableLayoutView* table = list->table();
    // Reached with Tab, the table shows at once the row the keys act on.
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return table->hasFocus(); }));
    EXPECT_EQ(table->currentRow(), 0);
    struct Step {
        const char* name;
        Qt::Key key;
        int row;
        // Empty while no strip is open; stripFocus is then -1.
        std::optional<int> openRow;
        int stripFocus;
    };
    // Rake (row 1): done, mail, edit, delete.
    const std::vector<Step> steps = {
        {"down: the second row", Qt::Key_Down, 1, std::nullopt, -1},
        {"right opens the strip on its first button", Qt::Key_Right, 1, 1, 0},
        {"right again: the next button", Qt::Key_Right, 1, 1, 1},
        {"and the next", Qt::Key_Right, 1, 1, 2},
        {"left: back one button", Qt::Key_Left, 1, 1, 1},
        {"escape closes the strip", Qt::Key_Escape, 1, std::nullopt, -1},
        {"right opens it again", Qt::Key_Right, 1, 1, 0},
        {"up closes it and moves", Qt::Key_Up, 0, std::nullopt, -1},
        {"down", Qt::Key_Down, 1, std::nullopt, -1},
        {"right", Qt::Key_Right, 1, 1, 0},
        {"right", Qt::Key_Right, 1, 1, 1},
        {"right: edit", Qt::Key_Right, 1, 1, 2},
    };
    // No settling is needed here: moving and opening the strip take effect before the key call
    // returns. The sequence ends on button 2, edit, which Enter then presses. The keys also stop
    // on button 1, the e-mail button, although that entry is disabled for Rake in its context
    // menu.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QTest::keyClick(table, step.key);
        EXPECT_EQ(table->currentRow(), step.row);
        EXPECT_EQ(table->openRow(), step.openRow);
        EXPECT_EQ(table->stripFocus(), step.stripFocus);
    }
    // Enter presses the chosen button: edit opens the row's form to edit.
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* form = qobject_cast<FormRoute*>(pages.last().data());
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->fields().editMode);
    EXPECT_EQ(form->fields().rowKey, QStringLiteral("I2"));
}

// Home, End (with or without Ctrl) and the page keys move the current row; Ctrl+F reaches the
// search; Ctrl+Z takes back a removal while its offer shows, wherever the keys are on the list.
TEST_F(ViewListTest, TheKeysReachTheEndsTheSearchAndTheUndoOfARemoval) {
    openList();
    // In Qt a widget has the focus only in an active window, and the checks below depend on where
    // the focus is.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    TableLayoutView* table = list->table();
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return table->hasFocus(); }));
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    } moves[] = {
        {"end", Qt::Key_End, Qt::NoModifier, 2},
        {"home", Qt::Key_Home, Qt::NoModifier, 0},
        {"ctrl+end", Qt::Key_End, Qt::ControlModifier, 2},
        {"ctrl+home", Qt::Key_Home, Qt::ControlModifier, 0},
        {"page down stops at the last row", Qt::Key_PageDown, Qt::NoModifier, 2},
        {"page up stops at the first", Qt::Key_PageUp, Qt::NoModifier, 0},
    };
    // Each move starts where the last one ended, so the expected row alternates between 2 and 0
    // and a key that did nothing would be noticed. With three rows a page is longer than the list,
    // and the move stops at its end.
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        QTest::keyClick(table, move.key, move.modifiers);
        EXPECT_EQ(table->currentRow(), move.row);
    }

    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(list->searchField()->hasFocus());

    swipe(0);
    tap(0, QStringLiteral("delete"));
    settle();
    ASSERT_EQ(names(), (QStringList{"Rake", "Élan spoon"}));
    // Ctrl+Z takes the removal back only while the offer shows, so the message must be there
    // before the key is sent.
    ASSERT_TRUE(waitUntil([&] { return snacks->text() == QStringLiteral("Element deleted"); }));
    // Ctrl+F had sent the keys to the search field; the table takes them back so that the undo is
    // tried from there.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return names().size() == 3; }));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("NAME")), QStringLiteral("Bowl"));
}

// A key acts only on what the user sees: a strip too wide for a narrow window scrolls to the
// button the keys chose, and a current row scrolled out of view comes back before Enter opens it.
TEST_F(ViewListTest, KeysActOnlyOnWhatIsInView) {
    window->resize(200, 800);  // the strip gets 70 % of the window: room for three buttons
    openList();
    TableLayoutView* table = list->table();
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return table->hasFocus(); }));
    QTest::keyClick(table, Qt::Key_Down);
    // The names follow the order in the strip, so the index in this list is also the expected
    // stripFocus.
    const QStringList strip = {"done", "action0", "edit", "delete"};
    // The first Right opens the strip on "done" and the next ones move along it. With room for
    // three buttons, the fourth, "delete", is in the area only if the strip has scrolled.
    for (int i = 0; i < int(strip.size()); ++i) {
        SCOPED_TRACE(strip[i].toStdString());
        QTest::keyClick(table, Qt::Key_Right);
        ASSERT_EQ(table->stripFocus(), i);
        EXPECT_TRUE(table->stripArea(1).contains(table->buttonRect(1, strip[i])));
    }
    // Three steps lead from button 3 back to button 0, which has to scroll into view again on the
    // other side.
    QTest::keyClick(table, Qt::Key_Left);
    QTest::keyClick(table, Qt::Key_Left);
    QTest::keyClick(table, Qt::Key_Left);
    EXPECT_TRUE(table->stripArea(1).contains(table->buttonRect(1, QStringLiteral("done"))));
    QTest::keyClick(table, Qt::Key_Escape);

    // Room for one row: the current one is scrolled away with the bar.
    list->parentWidget()->parentWidget()->resize(240, 48 + 48 + TableLayoutView::kHeaderHeight + 60);
    // The new size reaches the table's layout later; until then the bar has no range and moving it
    // would do nothing.
    ASSERT_TRUE(waitUntil([&] { return table->verticalScrollBar()->maximum() > 0; }));
    QTest::keyClick(table, Qt::Key_Up);
    ASSERT_EQ(table->currentRow(), 0);
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
    // The first Enter only scrolls the current row back into view.
    QTest::keyClick(table, Qt::Key_Return);
    // Some time is given to a page that would open by mistake; checking at once could miss it.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(pages.isEmpty());
    // The header covers the top of the viewport, so a row counts as visible only from below the
    // header down to the viewport's bottom.
    EXPECT_GE(table->rowRect(0).top(), TableLayoutView::kHeaderHeight);
    EXPECT_LE(table->rowRect(0).bottom(), table->viewport()->height());
    // The row is now in view, so the same key opens it.
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* form = qobject_cast<FormRoute*>(pages.last().data());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->fields().rowKey, QStringLiteral("I1"));
}

// The context menu of a row holds the buttons of its strip: same names, order and states.
TEST_F(ViewListTest, ARowsContextMenuOffersTheButtonsOfItsStrip) {
    openList();
    TableLayoutView* table = list->table();
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return table->hasFocus(); }));
    QWidget* viewport = table->viewport();
    // A simulated click does not bring a context menu event with it, so that event is sent
    // separately. The click is still made, to show that the right button does not open the row.
    auto rightClick = [&](int row) {
        const QPoint at = table->rowRect(row).center();
        QTest::mouseClick(viewport, Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
    };
    struct Case {
        const char* how;
        std::function<void()> open;
        int row;
        QList<bool> enabled;  // done, e-mail, edit, delete
        bool done;
    };
    // The order of the cases matters: the right click on Bowl makes it the current row, which the
    // menu key then uses, and Down moves from there to Rake for Shift+F10.
    const std::vector<Case> cases = {
        {"right button on Rake", [&] { rightClick(1); }, 1, {true, false, true, true}, false},
        {"right button on Bowl", [&] { rightClick(0); }, 0, {true, true, true, true}, true},
        {"menu key on the current row (Bowl)",
         [&] { QTest::keyClick(table, Qt::Key_Menu); },
         0,
         {true, true, true, true},
         true},
        {"Shift+F10 on the current row (Rake)",
         [&] {
             QTest::keyClick(table, Qt::Key_Down);
             QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier);
         },
         1,
         {true, false, true, true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.open();
        QMenu* menu = table->rowMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        // Opening the menu makes its row the current one, so keys used afterwards act on the same
        // row as the menu did.
        EXPECT_EQ(table->currentRow(), c.row);
        QStringList texts;
        QList<bool> enabled;
        for (QAction* action : menu->actions()) {
            texts.append(action->text());
            enabled.append(action->isEnabled());
        }
        EXPECT_EQ(texts, (QStringList{"Done", "Email", "Edit", "Delete"}));
        EXPECT_EQ(enabled, c.enabled);
        // The first entry is Done, and its check mark shows the row's state: set for Bowl, not for
        // Rake.
        EXPECT_EQ(menu->actions().first()->isChecked(), c.done);
        menu->close();
        // The table must have let go of the closed menu before the next case asks for it, or that
        // case could look at the old one.
        ASSERT_TRUE(waitUntil([&] { return table->rowMenu() == nullptr; }));
    }
    EXPECT_TRUE(pages.isEmpty()) << "a right click does not open the row";

    // A chosen entry acts as its button: Done marks Rake done.
    rightClick(1);
    ASSERT_NE(table->rowMenu(), nullptr);
    table->rowMenu()->actions().first()->trigger();
    settle();
    // Reading the store shows that the entry does the work of the strip's button and not merely
    // changes its own check mark.
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE")), QDate::currentDate().toString(Qt::ISODate));
}

TEST_F(ViewListTest, WideTablesScrollSidewaysFromTheHeaderAndLongParentLabelsAreShortened) {
    const QString longName = QStringLiteral("Cuisine, arts de la table et ustensiles du quotidien");
    RowValues rename;
    rename.insert_or_assign(QStringLiteral("ID"), QStringLiteral("K1"));
    rename.insert_or_assign(QStringLiteral("NAME"), longName);
    // The category is renamed before the list opens, so the badge gets the long name from the
    // start. The ID says which row to change.
    waitTask(front->modifyDatas(RowEdit::ofRow(QStringLiteral("CATEGORIES"), rename)));
    openList(QStringLiteral("K1"));
    ASSERT_TRUE(waitUntil([&] { return list->filterBadge()->toolTip() == longName; }));
    // The shortened label ends in one ellipsis character, and what precedes it must be the
    // beginning of the full name, which stays readable in the tooltip.
    EXPECT_TRUE(list->filterBadge()->text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(longName.startsWith(list->filterBadge()->text().chopped(1)));

    TableLayoutView* table = list->table();
    list->parentWidget()->parentWidget()->resize(250, 600);
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_FALSE(table->columnsFit());
    // With a range below 30 the bar would stop early, and the exact value checked after the drag
    // could not be reached.
    ASSERT_GE(table->horizontalScrollBar()->maximum(), 30);
    // The drag starts at mid-height of the header, 20 pixels from the right edge, and goes 30
    // pixels to the left; the content follows the pointer one to one, so the bar ends at 30.
    const QPoint start(table->viewport()->width() - 20, TableLayoutView::kHeaderHeight / 2);
    const QPoint end = start - QPoint(30, 0);
    QTest::mousePress(table->viewport(), Qt::LeftButton, {}, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(end), table->viewport()->mapToGlobal(QPointF(end)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &move);
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, end);
    EXPECT_EQ(table->horizontalScrollBar()->value(), 30);
    // A drag on the header is no tap on a title: the sort is unchanged; tiles no longer swipe.
    EXPECT_TRUE(list->sortAscending);
    // When the columns do not fit, a sideways drag is needed for scrolling, so it can no longer
    // open a strip.
    EXPECT_FALSE(table->swipeEnabled());
}

}  // namespace list_test
