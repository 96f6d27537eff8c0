/*
 * Drives the annotation page as a user would, by taps, keys and buttons, and checks both what the
 * page holds and what reaches the store. Edits gather as pending changes, with "~" keys for spots
 * that have no row yet; a save writes them and swaps those keys for the store's own. Each test
 * opens its page through one helper, which waits until the picture is ready, since taps need it
 * laid out. Much of the page works asynchronously, so tests poll for a state instead of expecting
 * it at once.
 */
#include "locations/annotated_picture.h"
#include "locations/annotation_page.h"
#include "locations_fixture.h"
#include "store/annotations/annotation_loader.h"
#include "platform/async_mutex.h"
#include "store/async/async_store.h"
#include "store/front/front_store.h"
#include "support/store_parts.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <functional>
#include <span>
#include <QTest>
#include <gtest/gtest.h>

namespace annotation_page_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Adds to the shared fixture what page tests need: opening a page, finding its buttons by name,
// and reading its spots and the row counts.
class AnnotationPageTest : public LocationsFixture {
protected:
    // Opens the page on a plan; the page is the last of `pages`, its future in `result`.
    AnnotationPage* openPage(QString plan, bool editable, bool selectable,
                             std::optional<QList<SpotChange>> initial = {},
                             std::function<Task<bool>(QList<SpotChange>)> onSave = {},
                             std::optional<QString> selected = {}) {
        auto schema = waitTask(front->getMetadatas());
        AnnotationPage::Args args;
        args.editable = editable;
        args.selectable = selectable;
        args.map = waitTask(AnnotationLoader::loadMap(front, schema, {"PLANS", "IMAGE"}, plan));
        // Dereferenced unchecked: the fixture's schema must give SPOTS a pin column.
        args.pinColumn = *AnnotationEngine::pinColumnOf(schema->descriptors, "SPOTS");
        args.store = front;
        args.initialChanges = std::move(initial);
        args.onSave = std::move(onSave);
        args.selectedKey = std::move(selected);
        // Each page is opened as if from row A1 of ASSETS. That row refers to S1, which is why
        // removing S1 is refused in the tests below.
        args.editingRow = AnnotationPage::EditingRow{"SPOT", "A1", "ASSETS"};
        // A fresh holder for each call, so a page opened earlier cannot write its answer into the
        // slot of a later one.
        result = std::make_shared<std::optional<std::optional<QString>>>();
        // Counted before the page is shown, because a test may open several pages and the wait
        // below must see the new one.
        const qsizetype before = pages.size();
        // The lambda captures nothing and takes its data as parameters. Parameters are copied into
        // the coroutine's frame, whereas captures would live in the temporary lambda object, which
        // is gone by the time the coroutine resumes.
        spawn([](QWidget* context, AnnotationPage::Args args,
                 std::shared_ptr<std::optional<std::optional<QString>>> out) -> Task<void> {
            std::optional<QString> key = co_await AnnotationPage::show(context, std::move(args));
            *out = key;
        }(window.get(), std::move(args), result));
        // An EXPECT and not an ASSERT, since a fatal assertion returns without a value and cannot
        // be used in a function that returns a pointer.
        EXPECT_TRUE(waitUntil([&] { return pages.size() > before; }));
        auto* page = qobject_cast<AnnotationPage*>(pages.last().data());
        EXPECT_TRUE(waitUntil([&] { return page->picture() && page->picture()->isReady(); }));
        return page;
    }
    // Gives null when the page has no such button, which the tests use to check whether a button
    // is offered at all.
    QPushButton* button(AnnotationPage* page, const char* name) {
        return page->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    QStringList keys(AnnotationPage* page) {
        QStringList out;
        for (const auto& spot : page->spots()) out << spot.key + "=" + spot.label;
        return out;
    }
    // Counts the rows the store holds, so pending creations do not show up here until a save has
    // written them.
    int rows(const QString& sheet) { return int(front->getDatas(sheet)->datas.size()); }

    // The outer optional is empty until the page has closed; the inner one is the selected key, or
    // empty if the page closed without one.
    std::shared_ptr<std::optional<std::optional<QString>>> result;
};

}  // namespace

TEST_F(AnnotationPageTest, TapRulesAddSelectAndDrawPolygons) {
    // The second change has neither name nor point, yet it is still listed as a spot, with an
    // empty label.
    QList<SpotChange> initial = {{"~1", QString("Location 2"), AnnotationPoint(0.3, 0.3), false},
                                 {"~2", std::nullopt, std::nullopt, false}};
    AnnotationPage* page = openPage("P1", true, false, initial);
    EXPECT_EQ(keys(page), QStringList({"S1=Door", "S4=#S4", "~1=Location 2", "~2="}));
    EXPECT_FALSE(page->isDirty()) << "changes handed in do not make the page dirty";
    EXPECT_TRUE(button(page, "saveButton")) << "they are pending all the same";

    // Nothing is selected, so this tap adds a spot and selects it. Its key follows "~2", and its
    // label number is the four spots present plus one.
    page->onPictureTap(AnnotationPoint(0.6, 0.6));
    EXPECT_EQ(page->spots().last().key, "~3");
    EXPECT_EQ(page->spots().last().label, "Location 5");
    EXPECT_EQ(page->selectedKey(), std::optional<QString>("~3"));
    page->onPictureTap(AnnotationPoint(0.7, 0.7));
    EXPECT_FALSE(page->selectedKey()) << "a tap with a selection only deselects";
    EXPECT_EQ(page->spots().size(), 5);

    // In polygon mode taps add vertices to a draft instead of placing points. Closing it needs at
    // least three, so the first attempt leaves the draft open and a third tap completes it.
    page->toggleMode();
    page->onPictureTap(AnnotationPoint(0.1, 0.1));
    page->onPictureTap(AnnotationPoint(0.2, 0.1));
    page->closeDraft();
    EXPECT_EQ(page->spots().size(), 5) << "two vertices do not close";
    page->onPictureTap(AnnotationPoint(0.2, 0.2));
    page->closeDraft();
    ASSERT_EQ(page->spots().size(), 6);
    EXPECT_TRUE(page->spots().last().point.isPolygon());
    EXPECT_FALSE(page->draft());

    // A rectangle switched to polygon mode becomes its four corners.
    page->select(QString("S4"));
    page->toggleMode();
    page->toggleMode();
    // The two toggles before this bring the mode back to where it was, so the conversion checked
    // here comes from the single toggle that follows. The corners are 0.5 -/+ 0.1 across and 0.5
    // -/+ 0.05 down, starting at the top left.
    page->setPoint(AnnotationPoint(0.5, 0.5, 0.2, 0.1));
    page->toggleMode();
    const QList<double> corners = page->spots()[1].point.points();
    const QList<double> expected = {0.4, 0.45, 0.6, 0.45, 0.6, 0.55, 0.4, 0.55};
    ASSERT_EQ(corners.size(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(corners[i], expected[i], 1e-9);

    // A spot that exists only as pending creation leaves no entry when deleted.
    page->select(QString("~3"));
    waitTask(page->deleteSelected());
    // There is no row to delete, so creating and deleting cancel out; a leftover entry would ask
    // the store to remove a key it never had.
    for (const SpotChange& change : page->changes()) EXPECT_NE(change.id, "~3");
}

TEST_F(AnnotationPageTest, TapOnTheShownPictureAddsASpotWithADefaultName) {
    AnnotationPage* page = openPage("P3", true, true);
    AnnotatedPicture* picture = page->picture();
    // A real click, so the way from widget pixels back to picture fractions is tested too. The
    // spot is then polled for instead of being expected as soon as the click returns.
    QTest::mouseClick(picture, Qt::LeftButton, {}, picture->widgetPointOf(0.5, 0.5).toPoint());
    ASSERT_TRUE(waitUntil([&] { return page->spots().size() == 1; }));
    EXPECT_EQ(page->spots()[0].label, "Location 1");
    EXPECT_TRUE(page->isDirty());
    ASSERT_TRUE(button(page, "saveSelectButton"));
    EXPECT_TRUE(button(page, "saveSelectButton")->isEnabled());
    EXPECT_EQ(page->labelField()->text(), "Location 1");
}

TEST_F(AnnotationPageTest, TheKeysChoosePlaceAndRemoveLocations) {
    // On the ground floor: S1 at the centre, S4 a rectangle, a new location low on the left, and
    // the rooms of another sheet, which Page Down passes over as a tap passes over them.
    AnnotationPage* page = openPage("P1", true, false);
    page->onPictureTap(AnnotationPoint(0.1, 0.9));
    // The new spot is selected by the tap; clearing that lets Page Down start from no selection.
    page->select(std::nullopt);
    AnnotatedPicture* picture = page->picture();
    // Reached with Tab, as a keyboard user reaches it.
    picture->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return picture->hasFocus(); }));
    QStringList chosen;
    // Three spots and four presses, so the last press shows the wrap-round.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(picture, Qt::Key_PageDown);
        chosen << page->selectedKey().value_or("none");
    }
    QTest::keyClick(picture, Qt::Key_PageUp);
    chosen << page->selectedKey().value_or("none");
    const QStringList round = chosen.mid(0, 3);
    // Compared as a set, because the order of S1 and S4 is not settled here; only the place of
    // "~1" is checked, further down.
    EXPECT_EQ(QSet<QString>(round.cbegin(), round.cend()), QSet<QString>({"S1", "S4", "~1"}));
    EXPECT_EQ(chosen[3], chosen[0]) << "Page Down wraps round";
    EXPECT_EQ(chosen[4], chosen[2]) << "Page Up goes back";
    EXPECT_EQ(chosen[2], "~1") << "the lowest comes last";

    while (page->selectedKey() != std::optional<QString>("S4")) QTest::keyClick(picture, Qt::Key_PageDown);
    QTest::keyClick(picture, Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return !page->selectedKey(); }));
    const QList<SpotChange> changes = page->changes();
    EXPECT_TRUE(
        std::any_of(changes.cbegin(), changes.cend(), [](const SpotChange& c) { return c.id == "S4" && c.deleted; }));

    // On a plan without locations: a polygon begun with Enter, dropped with Escape (the page
    // stays); then Enter places a location at the centre and the arrows move it.
    AnnotationPage* cellar = openPage("P3", true, false);
    AnnotatedPicture* plan = cellar->picture();
    plan->setFocus(Qt::TabFocusReason);
    // Polygon mode makes Enter start a draft. Escape drops only the draft here, so the second
    // toggle is needed before Enter can place a point.
    cellar->toggleMode();
    QTest::keyClick(plan, Qt::Key_Return);
    ASSERT_TRUE(cellar->draft());
    QTest::keyClick(plan, Qt::Key_Escape);
    EXPECT_FALSE(cellar->draft());
    EXPECT_FALSE(cellar->isPopped());
    cellar->toggleMode();
    // This is the keypad's Enter, while the draft was begun with the main Return key; both have to
    // work.
    QTest::keyClick(plan, Qt::Key_Enter);
    ASSERT_EQ(cellar->spots().size(), 1);
    EXPECT_EQ(cellar->spots()[0].label, "Location 1");
    QTest::keyClick(plan, Qt::Key_Right);
    // The spot was placed at the centre, so Right must raise x above 0.5 and leave y alone.
    EXPECT_GT(cellar->spots()[0].point.x(), 0.5);
    EXPECT_DOUBLE_EQ(cellar->spots()[0].point.y(), 0.5);
}

// Tab reads the page from the top: the bar (its buttons, made anew at each change, included),
// the editing row, then the picture.
TEST_F(AnnotationPageTest, TabGoesThroughTheBarTheEditingRowAndThePicture) {
    AnnotationPage* page = openPage("P1", true, true);
    // Qt gives keyboard focus only within the active window, so without this the focus checks
    // would fail.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    page->onPictureTap(AnnotationPoint(0.2, 0.8));  // a pending change: two buttons in the bar
    // Tab skips hidden and disabled widgets, so both the new button and the label field must be
    // ready before counting steps.
    ASSERT_TRUE(waitUntil([&] {
        QWidget* last = button(page, "saveSelectButton");
        return page->labelField()->isEnabled() && last && last->isVisible();
    }));
    QWidget* help = page->findChild<QPushButton*>(QStringLiteral("helpButton"));
    help->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return help->hasFocus(); }));
    QStringList order;
    for (int i = 0; i < 7; ++i) {
        // Each key goes to the widget that has the focus at that moment, as with a real keyboard;
        // sending them all to one widget would not follow the chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(order, QStringList({"saveButton", "saveSelectButton", "labelField", "colorButton", "shapeButton",
                                  "deleteButton", "annotatedPicture"}));
}

TEST_F(AnnotationPageTest, SaveAndSelectWritesThroughTheStoreAndReturnsTheNewKey) {
    AnnotationPage* page = openPage("P3", true, true);
    page->onPictureTap(AnnotationPoint(0.25, 0.75));
    ASSERT_TRUE(waitUntil([&] { return page->labelField()->isEnabled(); }));
    page->labelField()->setText("Boiler room");
    // QLineEdit emits textEdited only for typing, not for setText, so the test emits it to make
    // the page notice the change.
    emit page->labelField()->textEdited("Boiler room");
    button(page, "saveSelectButton")->click();
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    // The first star opens the shared pointer, the second the outer optional; what remains is the
    // key, which may itself be empty.
    const std::optional<QString> key = **result;
    ASSERT_TRUE(key);
    // The caller must get the key of the stored row, because a "~" key means nothing outside the
    // page.
    EXPECT_FALSE(key->startsWith("~"));
    EXPECT_EQ(cell("SPOTS", *key, "NAME"), "Boiler room");
    // The new row also gets the key of the plan it was placed on; without that reference it would
    // not load with this plan.
    EXPECT_EQ(cell("SPOTS", *key, "PLAN"), "P3");
    EXPECT_EQ(AnnotationPoint::tryParse(cell("SPOTS", *key, "PIN")), std::optional(AnnotationPoint(0.25, 0.75)));
}

TEST_F(AnnotationPageTest, AFailedSaveKeepsThePageAndNeverCreatesTwice) {
    // S1 cannot be removed (A1 refers to it): the save fails after its two creations.
    QList<SpotChange> initial = {{"S1", std::nullopt, std::nullopt, true}};
    AnnotationPage* page = openPage("P1", true, false, initial);
    page->onPictureTap(AnnotationPoint(0.1, 0.9));
    page->onPictureTap(AnnotationPoint(0.5, 0.5));  // deselects
    page->onPictureTap(AnnotationPoint(0.9, 0.1));
    const int before = rows("SPOTS");
    EXPECT_FALSE(waitTask(page->save()));
    // The creations succeeded before the removal failed, and they are not rolled back.
    EXPECT_EQ(rows("SPOTS"), before + 2);
    EXPECT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
    // What was written is no longer pending, so only the refused removal is left to try again.
    ASSERT_EQ(page->changes().size(), 1);
    EXPECT_EQ(page->changes()[0].id, "S1");
    // The new spots must already carry their stored keys. If they kept "~" keys, the next save
    // would take them for new spots and create them a second time.
    for (const auto& spot : page->spots()) EXPECT_FALSE(spot.key.startsWith("~")) << spot.key.toStdString();

    EXPECT_FALSE(waitTask(page->save()));
    EXPECT_EQ(rows("SPOTS"), before + 2) << "a retry does not create them again";
    EXPECT_FALSE(page->isSaving());

    // Leaving now asks, since the user's edits are not all saved.
    scriptedConfirmations().nextAnswers = {false};
    // The scripted answer to the question is no, so the page has to stay open.
    page->requestBack();
    EXPECT_TRUE(waitUntil([&] { return !scriptedConfirmations().requests.isEmpty(); }));
    EXPECT_FALSE(page->isPopped());
}

TEST_F(AnnotationPageTest, DeletingAStoredSpotAsksTheStoreFirst) {
    AnnotationPage* page = openPage("P1", true, false);
    page->select(QString("S1"));
    waitTask(page->deleteSelected());
    // S1 and S4 both remain: the refusal comes at the moment of deletion, before any change is
    // recorded.
    EXPECT_EQ(page->spots().size(), 2) << "the spot stays";
    ASSERT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->text(), AppLocalizationsEn().locationsEditedRowSitsOn());
    page->select(QString("S4"));
    waitTask(page->deleteSelected());
    ASSERT_EQ(page->changes().size(), 1);
    EXPECT_TRUE(page->changes()[0].deleted);
    // S4 has an empty name, so "" shows that the row is still there; a row that is gone reads
    // "<missing>".
    EXPECT_EQ(cell("SPOTS", "S4", "NAME"), "") << "nothing is removed before the save";
}

TEST_F(AnnotationPageTest, ValidateHandsTheChangesBackAndReadOnlyPagesHaveNoBars) {
    QList<QList<SpotChange>> handed;
    bool answer = false;
    // The callback captures by reference, so both locals must outlive its calls. Changing the
    // answer between clicks lets the same page be refused first and accepted later.
    auto onSave = [&](QList<SpotChange> changes) -> Task<bool> {
        handed.append(changes);
        co_return answer;
    };
    AnnotationPage* page = openPage("P2", true, false, std::nullopt, onSave);
    page->onPictureTap(AnnotationPoint(0.5, 0.5));
    // With a save callback the page offers this button, which hands the changes over instead of
    // writing them itself.
    ASSERT_TRUE(button(page, "validateButton"));
    button(page, "validateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
    // Gives the page time to close by mistake; checking at once would pass even if it closed a
    // moment later.
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(page->isPopped()) << "refused by the form";
    answer = true;
    button(page, "validateButton")->click();
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    // Closing through validation returns no selected key.
    EXPECT_FALSE(**result);
    // The refused change is handed over again, once and not doubled, and still under its temporary
    // key since nothing was stored.
    EXPECT_EQ(handed[1].size(), 1);
    EXPECT_EQ(handed[1][0].id, "~1");

    AnnotationPage* viewer = openPage("P1", false, false, std::nullopt, {}, QString("S1"));
    EXPECT_FALSE(viewer->findChild<QWidget*>("actionBar")->isVisible());
    EXPECT_FALSE(viewer->findChild<QWidget*>("editingRow"));
    QTest::mouseClick(viewer->picture(), Qt::LeftButton, {}, viewer->picture()->widgetPointOf(0.2, 0.3).toPoint());
    // A tap may take effect late, so the test waits before concluding that a read-only page
    // ignored it.
    processEventsFor(std::chrono::milliseconds(600));
    EXPECT_EQ(viewer->selectedKey(), std::optional<QString>("S1"));
    EXPECT_TRUE(viewer->changes().isEmpty());
}

// In a window too narrow for the bar, its buttons keep their whole text and the row scrolls.
TEST_F(AnnotationPageTest, TheBarsButtonsKeepTheirWidthAndScrollInANarrowWindow) {
    // Text widths differ between languages, so the layout is checked in both.
    const std::shared_ptr<const AppLocalizations> languages[] = {std::make_shared<AppLocalizationsEn>(),
                                                                 std::make_shared<AppLocalizationsFr>()};
    for (const auto& loc : languages) {
        AppLocalizations::install(window.get(), loc);
        AnnotationPage* page = openPage("P3", true, true);
        page->onPictureTap(AnnotationPoint(0.25, 0.75));  // "Save" and "Save & select"
        page->resize(200, 600);
        processEventsFor(std::chrono::milliseconds(50));
        for (const char* name : {"saveButton", "saveSelectButton"}) {
            QPushButton* shown = button(page, name);
            ASSERT_TRUE(shown) << name;
            // A button squeezed below its size hint would cut its text.
            EXPECT_GE(shown->width(), shown->sizeHint().width()) << name;
        }
        auto* scroller = page->findChild<QScrollArea*>(QStringLiteral("actionsScroll"));
        ASSERT_TRUE(scroller);
        // A maximum above 0 means the row is wider than the visible area, so it can be scrolled.
        EXPECT_GT(scroller->horizontalScrollBar()->maximum(), 0);
        page->close();
    }
    // Puts English back on the shared window, as the other tests compare English labels.
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(AnnotationPageTest, DefaultLabelsSkipNamesInUse) {
    struct Case {
        QStringList labels;
        QString next;
    } cases[] = {{{"Location 1", "Location 2", "Kitchen"}, "Location 4"},
                 {{"Location 2"}, "Location 3"},
                 {{" Location 1 "}, "Location 2"},
                 {{}, "Location 1"}};
    for (const Case& c : cases) {
        QList<SpotChange> initial;
        for (const QString& label : c.labels)
            initial.append({"~" + QString::number(initial.size() + 1), label, AnnotationPoint(0.5, 0.5), false});
        AnnotationPage* page = openPage("P3", true, false, initial);
        EXPECT_EQ(page->newSpotLabel(), c.next) << c.labels.join(",").toStdString();
    }
}

TEST_F(AnnotationPageTest, AMoveOfALocationRemovedMeanwhileIsRefusedAndStaysPending) {
    AnnotationPage* page = openPage("P1", true, false);
    page->select(QString("S4"));
    page->setPoint(AnnotationPoint(0.2, 0.2));
    // Someone else removes the location before the page saves.
    waitTask(front->removeData("SPOTS", "S4"));
    // Counted after the removal, because the removal may itself queue an update; only what the
    // save adds should be measured.
    const qsizetype queued = waitTask(FileStore(kId).loadSheetUpdates()).size();

    EXPECT_FALSE(waitTask(page->save()));
    EXPECT_EQ(cell("SPOTS", "S4", "PIN"), "<missing>") << "no row comes back from a lone marker write";
    EXPECT_EQ(waitTask(FileStore(kId).loadSheetUpdates()).size(), queued) << "nothing is queued for the service";
    EXPECT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
    // The move is kept and not dropped, so the user can still see that it was not stored.
    ASSERT_EQ(page->changes().size(), 1);
    EXPECT_EQ(page->changes()[0].id, "S4");
}

TEST_F(AnnotationPageTest, EditsMadeWhileASaveRunsStayPendingUnderTheNewKeys) {
    AnnotationPage* page = openPage("P1", true, false);
    page->onPictureTap(AnnotationPoint(0.1, 0.9));  // ~1, selected
    page->select(std::nullopt);
    page->onPictureTap(AnnotationPoint(0.9, 0.1));  // ~2, selected
    const int before = rows("SPOTS");
    // The store's cache is busy (a synchronisation, say): the save waits for it.
    AsyncMutex::Guard busy = waitTask(test::StoreParts::sheetCache(*front->asyncStoreForTests()).lock().lock());
    // The coroutine below writes to these locals through pointers, so the test must not leave
    // before the save has ended.
    bool done = false;
    bool answer = false;
    // Started without waiting for it: the test holds the lock the save needs, so waiting here
    // would never end.
    spawn([](AnnotationPage* page, bool* done, bool* answer) -> Task<void> {
        *answer = co_await page->save();
        *done = true;
    }(page, &done, &answer));
    ASSERT_TRUE(page->isSaving()) << "the save waits for the store";
    // The delete button stays enabled during a save; the label field too.
    waitTask(page->deleteSelected());
    page->select(QString("~1"));
    page->labelField()->setText("Boiler");
    emit page->labelField()->textEdited("Boiler");
    busy.unlock();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The save reports success for what it set out to write, even though newer edits are pending
    // by now.
    EXPECT_TRUE(answer);

    // Both rows were written as they were when the save began; the page still owes the store
    // the rename of the first and the removal of the second.
    EXPECT_EQ(rows("SPOTS"), before + 2);
    ASSERT_EQ(page->spots().size(), 3);
    const QString first = page->spots().last().key;
    EXPECT_FALSE(first.startsWith("~"));
    // The selection was on "~1" and has to follow that spot to its stored key, or it would point
    // at nothing.
    EXPECT_EQ(page->selectedKey(), std::optional(first));
    const QList<SpotChange> pending = page->changes();
    ASSERT_EQ(pending.size(), 2);
    const auto byId = [&](const QString& id) {
        return std::find_if(pending.begin(), pending.end(), [&](const SpotChange& c) { return c.id == id; });
    };
    ASSERT_NE(byId(first), pending.end());
    EXPECT_EQ(byId(first)->label, std::optional<QString>("Boiler"));
    // Found by its flag, since the deleted spot is no longer on the page and its stored key cannot
    // be read there.
    const auto removal = std::find_if(pending.begin(), pending.end(), [](const SpotChange& c) { return c.deleted; });
    ASSERT_NE(removal, pending.end());
    EXPECT_FALSE(removal->id.startsWith("~"));

    EXPECT_TRUE(waitTask(page->save()));
    EXPECT_TRUE(page->changes().isEmpty());
    // Two rows were created and one is now removed, which leaves a net gain of one.
    EXPECT_EQ(rows("SPOTS"), before + 1);
    EXPECT_EQ(cell("SPOTS", first, "NAME"), "Boiler");
}

namespace {
// What a button shows of its text: a doubled "&" is one "&", a lone one marks a shortcut and is
// not drawn.
QString shownOnButton(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            // Skips the second "&" as well, so "A && B" gives "A & B" and four in a row give two.
            // The bounds check comes first, so a lone "&" at the end is dropped without reading
            // past the text.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) shown += text[++i];
            continue;
        }
        shown += text[i];
    }
    return shown;
}
}  // namespace

// Every catalogue text holding an "&" reads with its "&" where it is shown, in both languages.
// A new text with an "&" must join the table with the place where it is shown.
TEST_F(AnnotationPageTest, CatalogueTextsWithAnAmpersandShowItWhereTheyAreUsed) {
    // Pairs a message with a function that brings it on screen and returns the text as a user
    // would read it.
    struct Use {
        MessageId id;
        std::function<QString(AnnotationPage*)> shown;
    };
    const Use uses[] = {
        {MessageId::locationsSaveAndSelect,
         [this](AnnotationPage* page) {
             QPushButton* save = button(page, "saveSelectButton");
             return save ? shownOnButton(save->text()) : QString();
         }},
        {MessageId::locationsHelpSaveSelect,
         [this](AnnotationPage* page) {
             // The dialog is looked up by polling after the click. If it never appears, an empty
             // string is returned, and the comparison fails instead of the test crashing.
             if (QPushButton* help = page->findChild<QPushButton*>(QStringLiteral("helpButton"))) help->click();
             QStringList lines;
             QDialog* help = nullptr;
             waitUntil([&] { return (help = page->findChild<QDialog*>(QStringLiteral("helpDialog"))) != nullptr; });
             if (!help) return QString();
             // Label texts are taken as they are: without a buddy widget a QLabel draws "&"
             // literally, so doubling it there would show two.
             for (QLabel* label : help->findChildren<QLabel*>()) lines << label->text();
             // Closes the dialog so that it does not stay open over the page.
             help->reject();
             return lines.join(QLatin1Char('\n'));
         }},
    };
    QSet<int> covered;
    for (const Use& use : uses) covered.insert(int(use.id));
    // A row's index is taken as the number of its message id, which is what the set above holds,
    // so rows and ids must be in the same order.
    const std::span<const MessageRow> rows = messageRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // One language with an "&" is enough to require an entry, since the same place shows both
        // translations.
        const bool hasAmpersand = QString::fromUtf8(rows[i].english).contains(QLatin1Char('&')) ||
                                  QString::fromUtf8(rows[i].french).contains(QLatin1Char('&'));
        if (hasAmpersand) EXPECT_TRUE(covered.contains(int(i))) << rows[i].key << " has no use in this table";
    }

    const std::shared_ptr<const AppLocalizations> languages[] = {std::make_shared<AppLocalizationsEn>(),
                                                                 std::make_shared<AppLocalizationsFr>()};
    for (const auto& loc : languages) {
        AppLocalizations::install(window.get(), loc);
        AnnotationPage* page = openPage("P3", true, true);
        page->onPictureTap(AnnotationPoint(0.25, 0.75));  // a pending change shows "Save & select"
        for (const Use& use : uses) {
            const QString expected = loc->text(use.id);
            SCOPED_TRACE(expected.toStdString());
            // A containment check, because the help dialog returns the text of all its labels
            // joined together.
            EXPECT_TRUE(use.shown(page).contains(expected));
        }
        page->close();
    }
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

}  // namespace annotation_page_test
