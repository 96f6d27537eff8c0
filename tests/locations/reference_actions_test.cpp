/*
 * Follows a reference to a located row from the stored cell to the screen: reading its point and
 * dot colour, finding the form to open, choosing a map, opening the page of locations and showing
 * the reference in a form field. The tests run on the offline spreadsheet of the fixture, whose
 * rows cover the good and the broken cases. Work that finishes by itself is run with waitTask.
 * Work that waits for the user is spawned, and the test then pumps events until the dialog or page
 * appears.
 */
#include "forms/elided_label.h"
#include "forms/form_route.h"
#include "locations/annotated_picture.h"
#include "locations/annotation_form_field.h"
#include "locations/annotation_page.h"
#include "locations/annotation_reference_actions.h"
#include "locations_fixture.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "utils/user_error.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace reference_actions_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

class ReferenceActionsTest : public LocationsFixture {
protected:
    // Gives the target as "sheet/key", with "-" for a form without a row key, and nothing when the
    // page is not a FormRoute. Exceptions of formRoute pass through to the caller, which the tests
    // of broken rows rely on.
    std::optional<QString> routeTarget(const QString& sheet, const QString& key) {
        RoutePage* page = waitTask(LocatedRowRouting::formRoute(front, sheet, key, Context(), false, nullptr));
        auto* form = qobject_cast<FormRoute*>(page);
        std::optional<QString> out =
            form ? std::optional<QString>(form->fields().sheet + "/" + form->fields().rowKey.value_or("-"))
                 : std::nullopt;
        // The page was built without a parent and never pushed, so nobody else deletes it. The
        // text is copied out of the form before this.
        delete page;
        return out;
    }
    // Writes a location row directly through the store.
    void writeSpot(const QString& key, const QString& plan, const QString& point) {
        RowValues values;
        values.insert_or_assign("ID", key);
        values.insert_or_assign("NAME", key);
        values.insert_or_assign("PLAN", plan);
        values.insert_or_assign("PIN", point);
        // The store takes the plan key as it is, without looking for the row, which lets a test
        // write a spot on a plan that does not exist.
        waitTask(front->createDatas(RowEdit::ofRow("SPOTS", values), {}, false));
    }
};

}  // namespace

TEST_F(ReferenceActionsTest, PointsAndDotColours) {
    struct Case {
        QString sheet, key;
        std::optional<quint32> color;  // of the dot; nothing when no point is read
    } cases[] = {{"SPOTS", "S1", 0xFF455A64},    {"SPOTS", "S4", 0xFFD32F2F},   {"SPOTS", "S2", std::nullopt},
                 {"SPOTS", "S3", std::nullopt},  {"SPOTS", "", std::nullopt},   {"SPOTS", "NOPE", std::nullopt},
                 {"ASSETS", "A1", std::nullopt}, {"MISSING", "X", std::nullopt}};
    // An empty cell, a malformed point, an empty or unknown key, a sheet without locations and an
    // unknown sheet all give no point instead of an exception, and the dot is then grey. S1 has a
    // point without a colour of its own and gets the default marker colour.
    for (const Case& c : cases) {
        const std::optional<AnnotationPoint> point =
            waitTask(AnnotationReferenceActions::pointOf(front, c.sheet, c.key));
        EXPECT_EQ(point.has_value(), c.color.has_value()) << c.sheet.toStdString() << " " << c.key.toStdString();
        EXPECT_EQ(AnnotationReferenceActions::dotColor(point).rgba(), c.color.value_or(0xFF9E9E9E));
    }
}

TEST_F(ReferenceActionsTest, LocatedRowsOpenTheFormOfTheirMap) {
    // S5 sits on the plan P2, so the form of the plan opens and not that of the spot.
    EXPECT_EQ(routeTarget("SPOTS", "S5"), std::optional<QString>("PLANS/P2"));
    EXPECT_EQ(routeTarget("SPOTS", "NOPE"), std::optional<QString>("SPOTS/NOPE")) << "an unknown row opens itself";
    EXPECT_EQ(routeTarget("ASSETS", "A1"), std::optional<QString>("ASSETS/A1")) << "not a located sheet";
    EXPECT_EQ(routeTarget("PLANS", "P1"), std::optional<QString>("PLANS/P1"));

    try {
        routeTarget("SPOTS", "S6");
        ADD_FAILURE() << "a located row without a map";
    } catch (const LocatedRowWithoutMapException& e) {
        EXPECT_EQ(e.toString(), "The record [SPOTS,S6] has no map and cannot be opened.");
        EXPECT_EQ(e.sheetLabel, "Spots") << "the message shown to the user names the sheet by its label";
    }
    writeSpot("S7", "P9", "0.5;0.5");
    try {
        routeTarget("SPOTS", "S7");
        ADD_FAILURE() << "a map row that does not exist";
    } catch (const StoreRecordException& e) {
        // The exception names the map row that was looked up, not the spot that led to it.
        EXPECT_EQ(e.sheetName, "PLANS");
        EXPECT_EQ(e.id, "P9");
    }
}

TEST_F(ReferenceActionsTest, ChoosingTheMapOfALocation) {
    // The location sits on P1 already: its map, without a dialog, though there are three.
    RowValues values;
    // The key S1 settles the answer through its own plan cell. Nothing here would answer a dialog,
    // so the call has to finish without one.
    auto key = waitTask(AnnotationReferenceActions::chooseMap(window.get(), front, true, "S1", "SPOT", "ASSETS",
                                                              Context(), values, "SPOTS"));
    EXPECT_EQ(key, std::optional<QString>("P1"));

    // Several candidates: the dialog names the map sheet and offers the creation last.
    auto chosen = std::make_shared<std::optional<std::optional<QString>>>();
    // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
    // coroutine frame, while captures would die with the temporary lambda as soon as spawn returns
    // and the task is still suspended.
    spawn([](QWidget* w, std::shared_ptr<FrontStore> store, auto out) -> Task<void> {
        RowValues values;
        const QString noKey, column = "SPOT", sheet = "ASSETS", locations = "SPOTS";
        const Context noParent;
        std::optional<QString> k = co_await AnnotationReferenceActions::chooseMap(w, store, true, noKey, column, sheet,
                                                                                  noParent, values, locations);
        *out = k;
    }(window.get(), front, chosen));
    QDialog* dialog = nullptr;
    // The dialog appears in a later turn of the event loop, so events are pumped until it is
    // visible. The assertion ends the test on a timeout, before the null pointer is used.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "mapChoiceDialog" && w->isVisible()) dialog = qobject_cast<QDialog*>(w);
        return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->windowTitle(), "Plans");
    QStringList options;
    // Every button of the dialog is collected, so one more button or another order fails the
    // comparison as well.
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) options << b->objectName() + ":" + b->text();
    EXPECT_EQ(options, QStringList({"mapOption_P1:Ground floor", "mapOption_P2:Roof", "mapOption_P3:Cellar",
                                    "createMapOption:Create Plans item"}));
    dialog->findChild<QPushButton*>("mapOption_P2")->click();
    // The click only answers the dialog; the coroutine may resume later, so its result is waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return chosen->has_value(); }));
    EXPECT_EQ(**chosen, std::optional<QString>("P2"));
}

TEST_F(ReferenceActionsTest, OpeningTheLocationsPageOfANewMapRow) {
    QByteArray bytes("picture bytes");
    spawn([](QWidget* w, std::shared_ptr<FrontStore> store, QByteArray bytes) -> Task<void> {
        const QList<SpotChange> noChanges;
        const QString column = "IMAGE", noKey, sheet = "PLANS";
        const std::optional<QByteArray> picture = bytes;
        const std::function<Task<bool>(QList<SpotChange>)> noSave;
        co_await AnnotationReferenceActions::openMapPage(w, store, true, noChanges, false, column, noKey, sheet,
                                                         picture, noSave);
    }(window.get(), front, bytes));
    // The push handler of the fixture shows the page in the test window and records it in pages,
    // which is where the test picks it up.
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* page = qobject_cast<AnnotationPage*>(pages.last().data());
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->spots().isEmpty());
    EXPECT_EQ(page->title(), "Edit the locations on this picture");
    ASSERT_TRUE(waitUntil([&] { return page->picture() != nullptr; }));
    // These bytes are no real picture, yet they must reach the picture widget unchanged. The
    // widget is made after the page, hence the wait above.
    EXPECT_EQ(page->picture()->config().bytes, std::optional<QByteArray>(bytes));
}

TEST_F(ReferenceActionsTest, ALocationReferenceShowsItsWholeLabelWhenItFitsAndShortensItOnlyWhenNot) {
    const QString label = QStringLiteral("Porte principale du hall d'entrée, côté parking");
    AnnotationReferenceFieldArgs args;
    args.store = front;
    args.sheet = QStringLiteral("ASSETS");
    args.column = QStringLiteral("SPOT");
    args.targetSheet = QStringLiteral("SPOTS");
    args.label = QStringLiteral("Spot");
    args.key = QStringLiteral("S1");
    args.keyLabel = label;
    // On the stack but with the window as parent: it is destroyed at the end of the test, before
    // the window, and takes itself off the window's list of children. The layout and the field
    // belong to it.
    QWidget holder(window.get());
    auto* layout = new QVBoxLayout(&holder);
    // Built before it has any width, as the form builds its fields.
    auto* field = new AnnotationReferenceField(args, &holder);
    layout->addWidget(field);
    auto* shown = field->findChild<ElidedLabel*>(QStringLiteral("locationLabel"));
    ASSERT_NE(shown, nullptr);
    // Wide, narrow and wide again: the last round shows that a label once shortened gets its whole
    // text back.
    for (const auto& [width, elided] : {std::pair{800, false}, std::pair{140, true}, std::pair{800, false}}) {
        SCOPED_TRACE(width);
        holder.resize(width, 260);
        holder.show();
        // Resizing only posts work to the layout, so events must run before the label has its new
        // width.
        processEventsFor(std::chrono::milliseconds(5));
        EXPECT_EQ(shown->isElided(), elided);
        EXPECT_EQ(shown->text() == label, !elided);
        EXPECT_EQ(shown->fullText(), label);
    }
}

}  // namespace reference_actions_test
