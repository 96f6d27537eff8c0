/*
 * Drives real form pages and checks both what they show and what they write to the store. The
 * first tests cover the caret on focus, reference labels and the moment at which a page shows its
 * body. The others replace the location seams with plain frames that record how they were built,
 * so a test can call the recorded callbacks as the field would and count how often the form builds
 * a new field. The last two make the saving of location changes fail once and check that the next
 * save continues from there.
 */
#include "forms_fixture.h"

#include "forms/elided_label.h"
#include "forms/form.h"
#include "forms/form_route.h"
#include "forms/location_seams.h"
#include "forms/reference_text.h"
#include "store/front/front_store.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace form_fields_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Opens the form page of a row of `sheet` and waits until its fields are shown.
FormRoute* openRowForm(FormsFixture& fixture, QWidget* window, std::shared_ptr<FrontStore> front, const QString& sheet,
                       std::optional<QString> key, bool edit) {
    // Without a key the page is for a new row. The page becomes a child of the window, which owns
    // it from then on.
    auto* page = new FormRoute(FormRoute::Fields{front, {}, sheet, key, edit, nullptr, std::nullopt, false});
    page->setParent(window);
    page->resize(800, 700);
    page->show();
    // The top bar is taken as the sign that the row has been loaded. The wait ends after 600
    // rounds of 5 ms, about 3 seconds, and the page is returned even then, so callers have to
    // check that the widgets they look for exist.
    for (int i = 0; i < 600 && !page->form()->state()->topBar(); ++i) processEventsFor(std::chrono::milliseconds(5));
    (void)fixture;
    return page;
}

// What a field receives when it gains the keyboard focus by Tab.
void tabInto(QWidget* editor) {
    // The event goes straight to the editor, so the test does not depend on whether the window is
    // active. The Tab reason tells the field that the focus did not come from a mouse click, which
    // would place the caret itself.
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(editor, &in);
}
void tabOutOf(QWidget* editor) {
    // Needed between two calls of tabInto, so that the second one is a return to the field.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(editor, &out);
}

}  // namespace

class FormFieldsTest : public FormsFixture {};

TEST_F(FormFieldsTest, FocusPlacesTheCaretByWhatTheFieldRemembers) {
    struct Case {
        const char* name;
        // Done to the NAME field ("Bowl") before it gains the focus.
        std::function<void(QLineEdit*, TextController*)> before;
        // Empty when the focus leaves the caret where it was.
        QList<int> placements;  // the caret moves the focus makes
        int caret;
        QString selected;
    };
    // Bowl has four characters, so 4 is its end. A caret inside the text, or a selection such as 1
    // to 3, is left alone and no move is recorded. A caret remembered at the end gives two moves,
    // 3 and then 4. After the text is replaced or cleared the remembered place no longer counts,
    // and the caret goes to the new end: 3 for Cup, 0 for an empty field.
    const std::vector<Case> cases = {
        {"never placed: at the end, nothing selected", [](QLineEdit*, TextController*) {}, {4}, 4, QString()},
        {"inside the text: where it was",
         [](QLineEdit* edit, TextController*) { edit->setCursorPosition(2); },
         {},
         2,
         QString()},
        {"a selection inside the text is kept",
         [](QLineEdit* edit, TextController*) { edit->setSelection(1, 2); },
         {},
         3,
         QStringLiteral("ow")},
        {"at the end: one before, then the end",
         [](QLineEdit* edit, TextController*) {
             // QLineEdit reports a caret only when it moves, and after loading it may stand at 4
             // already. Going through 1 makes the move to the end a real change that the field can
             // remember.
             edit->setCursorPosition(1);
             edit->setCursorPosition(4);
         },
         {3, 4},
         4,
         QString()},
        {"text replaced from outside: at the end of the new text",
         [](QLineEdit* edit, TextController* controller) {
             // The caret is first put inside the text, so the case shows that a text set through
             // the controller makes the field forget position 1.
             edit->setCursorPosition(1);
             controller->setText(QStringLiteral("Cup"));
         },
         {3},
         3,
         QString()},
        {"emptied by the clear button: at 0",
         [](QLineEdit* edit, TextController*) {
             // As above, a remembered place inside the text must not survive the clearing.
             edit->setCursorPosition(2);
             QTest::mouseClick(
                 edit->parentWidget()->parentWidget()->findChild<QToolButton*>(QStringLiteral("clear_NAME")),
                 Qt::LeftButton);
         },
         {0},
         0,
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a page of its own, so that no remembered caret carries over from the case
        // before.
        FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("ITEMS"), QStringLiteral("I1"), true);
        MyCustomFormState* state = page->form()->state();
        auto* edit = page->findChild<QLineEdit*>(QStringLiteral("edit_NAME"));
        // Also catches a page whose fields did not appear within the wait of openRowForm.
        ASSERT_NE(edit, nullptr);
        TextController* controller = state->getTextController(QStringLiteral("NAME"));
        c.before(edit, controller);
        tabInto(edit);
        // The final caret alone could not tell a direct move to 4 from the moves 3 and 4, so the
        // recorded moves are compared as well.
        EXPECT_EQ(state->focusNodes.at(QStringLiteral("NAME"))->lastPlacements, c.placements);
        EXPECT_EQ(edit->cursorPosition(), c.caret);
        EXPECT_EQ(edit->selectedText(), c.selected);
        // The controller has to follow the editor. For a selection the extent is its moving end,
        // which is 3 for the selected ow.
        EXPECT_EQ(controller->extentOffset(), c.caret);
        // The page is closed and its events are run before the next case opens another page in the
        // same window.
        page->pop();
        processEventsFor(std::chrono::milliseconds(5));
    }
}

TEST_F(FormFieldsTest, ParagraphFieldsFollowTheSameCaretRule) {
    FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("ITEMS"), QStringLiteral("I1"), true);
    MyCustomFormState* state = page->form()->state();
    auto* notes = page->findChild<QPlainTextEdit*>(QStringLiteral("edit_NOTES"));
    ASSERT_NE(notes, nullptr);
    tabInto(notes);
    // The field was never placed, so the caret goes to the end, position 9.
    EXPECT_EQ(notes->textCursor().position(), int(QStringLiteral("Blue bowl").size()));
    QTextCursor cursor = notes->textCursor();
    cursor.setPosition(4);
    notes->setTextCursor(cursor);
    // The test moved the caret in the editor alone; the controller must have learned of it by
    // itself.
    EXPECT_EQ(state->getTextController(QStringLiteral("NOTES"))->baseOffset(), 4);
    tabOutOf(notes);
    tabInto(notes);
    // Position 4 lies inside the nine characters, so the return to the field leaves it alone.
    EXPECT_EQ(notes->textCursor().position(), 4);
}

TEST_F(FormFieldsTest, LongReferenceLabelsEndWithAnEllipsisAndShowTheWholeLabelAsTooltip) {
    const QString label = QStringLiteral("Très longue catégorie de l'inventaire du magasin principal de Lyon");
    QWidget holder(window.get());
    auto* layout = new QVBoxLayout(&holder);
    auto* text =
        new ReferenceText(label, QStringLiteral("K1"), QStringLiteral("CATEGORIES"), front, {}, nullptr, &holder);
    layout->addWidget(text);
    struct Case {
        int width;
        bool elided;
    };
    // Narrow, wide and narrow again: the label has to give its full text back when there is room
    // and shorten it anew afterwards. That works only if the whole label is kept apart from the
    // text shown.
    for (const Case& c : {Case{180, true}, Case{1600, false}, Case{150, true}}) {
        SCOPED_TRACE(c.width);
        holder.resize(c.width, 60);
        holder.show();
        processEventsFor(std::chrono::milliseconds(5));
        EXPECT_EQ(text->label()->isElided(), c.elided);
        EXPECT_EQ(text->label()->text().endsWith(QChar(0x2026)), c.elided);
        // The tooltip must go again once the whole label fits, or it would merely repeat what is
        // on screen.
        EXPECT_EQ(text->label()->toolTip(), c.elided ? label : QString());
        // Ending with an ellipsis does not prove that the text fits, so its width is measured
        // against the label.
        EXPECT_LE(text->label()->fontMetrics().horizontalAdvance(text->label()->text()), text->label()->width());
        EXPECT_EQ(text->labelText(), label);
        // The button has to keep its room at each width; the label is what gives way.
        EXPECT_TRUE(text->goButton()->isVisible());
    }
}

TEST_F(FormFieldsTest, FollowingAReferenceToAVanishedRowWarnsInOrangeAndOpensNothing) {
    QWidget holder(window.get());
    auto* layout = new QVBoxLayout(&holder);
    // The label is passed in, so the field can show Attic and its button although there is no row
    // K9 to read it from. The missing row comes to light when the reference is followed.
    auto* text = new ReferenceText(QStringLiteral("Attic"), QStringLiteral("K9"), QStringLiteral("CATEGORIES"), front,
                                   {}, nullptr, &holder);
    layout->addWidget(text);
    holder.show();
    ASSERT_TRUE(text->goButton()->isVisible());
    text->goButton()->click();
    // The click returns before the row has been looked up, so the warning has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->text(), QStringLiteral("Referenced item not found"));
    EXPECT_EQ(snacks->kind(), SnackBarKind::warning);
    EXPECT_TRUE(pages.isEmpty());
}

TEST_F(FormFieldsTest, FormPageShowsItsBodyOnlyOnceItsTitleIsKnown) {
    // Built here instead of through openRowForm, which runs the event loop until the form is
    // loaded and would miss the state before that.
    auto* page = new FormRoute(FormRoute::Fields{
        front, {}, QStringLiteral("ITEMS"), QStringLiteral("I2"), false, nullptr, std::nullopt, false});
    page->setParent(window.get());
    page->resize(800, 700);
    page->show();
    // Before the title is known the page is an empty box.
    EXPECT_TRUE(page->title().isEmpty());
    EXPECT_FALSE(page->form()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !page->title().isEmpty(); }));
    EXPECT_EQ(page->title(), QStringLiteral("Rake"));
    EXPECT_TRUE(page->form()->isVisible());
    page->pop();
    processEventsFor(std::chrono::milliseconds(5));
}

// ---- location fields -------------------------------------------------------------------------------

namespace {

// Stands for the location fields: remembers what each one was built with.
struct BuiltLocationField {
    // Becomes null when the form deletes the frame, so fields that were replaced can stay in the
    // list and still be asked about.
    QPointer<FormFieldFrame> widget;
    // Exactly one of annotation and reference is set, depending on the seam that made the field.
    // fieldsOf relies on this when it reads the column from the other one.
    std::optional<AnnotationFieldArgs> annotation;
    std::optional<AnnotationReferenceFieldArgs> reference;
};

}  // namespace

// Runs the forms with both kinds of location field replaced by plain frames. Each frame the form
// asks for is appended to built and stays listed after it is replaced, so the number of entries
// for a column tells how often its field was built.
class LocationFieldsInFormTest : public FormsFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }
    void SetUp() override {
        // The seams are shared by the whole program. The present ones are kept for TearDown, and
        // the empty set makes sure that nothing an earlier test put there remains.
        saved = locationSeams();
        locationSeams() = LocationSeams{};
        locationSeams().annotationField = [this](AnnotationFieldArgs args, QWidget* parent) -> QWidget* {
            auto* frame = new FormFieldFrame(args.label, args.editable, parent);
            frame->setObjectName(QStringLiteral("location_") + args.column);
            // The frame takes over the form's validator, so it takes part in validation when the
            // form is saved.
            frame->validator = args.validator;
            built.append({frame, args, std::nullopt});
            return frame;
        };
        locationSeams().annotationReferenceField = [this](AnnotationReferenceFieldArgs args,
                                                          QWidget* parent) -> QWidget* {
            auto* frame = new FormFieldFrame(args.label, args.editable, parent);
            frame->setObjectName(QStringLiteral("locationReference_") + args.column);
            built.append({frame, std::nullopt, args});
            return frame;
        };
        // Comes last, so that whatever the base sets up finds the replaced seams in place.
        FormsFixture::SetUp();
    }
    void TearDown() override {
        // The reverse order of SetUp: the replaced seams stay until the base has been torn down.
        FormsFixture::TearDown();
        locationSeams() = saved;
    }
    // The fields of a column made so far, oldest first.
    QList<BuiltLocationField> fieldsOf(const QString& column) const {
        QList<BuiltLocationField> out;
        for (const BuiltLocationField& b : built) {
            const QString c = b.annotation ? b.annotation->column : b.reference->column;
            if (c == column) out.append(b);
        }
        return out;
    }
    // The field of a column that the form shows now.
    std::optional<BuiltLocationField> shown(const QString& column) {
        // Lets the form finish removing or hiding a field it has just replaced.
        processEventsFor(std::chrono::milliseconds(5));
        std::optional<BuiltLocationField> out;
        // The loop goes on after a match, and as the list runs from oldest to newest, the newest
        // field shown is the one returned. isHidden is asked because it tells of the frame itself,
        // whether or not its window is on screen.
        for (const BuiltLocationField& b : fieldsOf(column))
            if (b.widget && !b.widget->isHidden()) out = b;
        return out;
    }

    LocationSeams saved;
    QList<BuiltLocationField> built;
};

TEST_F(LocationFieldsInFormTest, AnnotationFieldIsBuiltAnewWhenItsMapReferenceOrTheReturnCounterChanges) {
    FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("SPOTS"), QStringLiteral("S1"), true);
    MyCustomFormState* state = page->form()->state();
    const QString pin = QStringLiteral("PIN");
    ASSERT_EQ(fieldsOf(pin).size(), 1);
    EXPECT_EQ(fieldsOf(pin).first().annotation->referenceKey, QStringLiteral("P1"));
    EXPECT_EQ(fieldsOf(pin).first().annotation->referenceLabel, QStringLiteral("Plan"));
    EXPECT_EQ(fieldsOf(pin).first().annotation->initialValue, QStringLiteral("0.5;0.5"));

    struct Step {
        const char* name;
        std::function<void()> act;
        int fields;  // fields of PIN made so far
        QString referenceKey;
        // Differs from value once the user has placed a location: the form's value changes while
        // the field stays as it was built.
        QString fieldValue;  // what the field shown was built with
        QString value;       // the form's value
        int refreshCount;
    };
    // The steps build on one another and must stay in this order. The count starts at 1 and
    // becomes 2 with plan P2; choosing P2 again or placing a location in the field adds none. The
    // return makes 3, and that field is built with 0.3;0.4, the value the form held by then.
    // Clearing the plan makes 4 and drops the location, while the refresh count stays at 1 because
    // only a return raises it.
    const std::vector<Step> steps = {
        {"another plan: the location goes and a new field shows the new map",
         [&] { state->applySelection(QStringLiteral("PLAN"), QStringLiteral("P2"), QStringLiteral("Roof")); }, 2,
         QStringLiteral("P2"), QString(), QString(), 0},
        {"the same plan chosen again: nothing new",
         [&] { state->applySelection(QStringLiteral("PLAN"), QStringLiteral("P2"), QStringLiteral("Roof")); }, 2,
         QStringLiteral("P2"), QString(), QString(), 0},
        {"the field places the location itself: it keeps showing it",
         [&] { shown(pin)->annotation->onChanged(QStringLiteral("0.3;0.4")); }, 2, QStringLiteral("P2"), QString(),
         QStringLiteral("0.3;0.4"), 0},
        {"back from a page above the form: the map reloads", [&] { state->returnedToPage(); }, 3, QStringLiteral("P2"),
         QStringLiteral("0.3;0.4"), QStringLiteral("0.3;0.4"), 1},
        {"the plan cleared: a field without map", [&] { state->clearReference(QStringLiteral("PLAN")); }, 4, QString(),
         QString(), QString(), 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(fieldsOf(pin).size(), step.fields);
        const auto current = shown(pin);
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(current->annotation->referenceKey, step.referenceKey);
        EXPECT_EQ(current->annotation->initialValue, step.fieldValue);
        EXPECT_EQ(current->annotation->refreshCount, step.refreshCount);
        EXPECT_EQ(state->values.at(pin).rawValue(), step.value);
        // Only the newest field is shown and validated.
        int visible = 0;
        // A replaced field may be deleted already, which leaves a null pointer, or still exist but
        // be hidden; both add 0.
        for (const BuiltLocationField& b : fieldsOf(pin)) visible += b.widget && !b.widget->isHidden();
        EXPECT_EQ(visible, 1);
        // The form's own entry for the column has to move to the new field too, not just the
        // widget on screen.
        EXPECT_EQ(state->fieldOf(pin), current->widget.data());
    }
    // The new field takes part in validation: a stored value is written once saved.
    QTest::mouseClick(state->button(QStringLiteral("formSave")), Qt::LeftButton);
    // The click only starts the save. The emptied PLAN cell shows that the row has been written,
    // and the PIN cell is read after that.
    ASSERT_TRUE(waitUntil(
        [&] { return cell(QStringLiteral("SPOTS"), QStringLiteral("S1"), QStringLiteral("PLAN")).isEmpty(); }));
    EXPECT_EQ(cell(QStringLiteral("SPOTS"), QStringLiteral("S1"), pin), QString());
}

TEST_F(LocationFieldsInFormTest, LocationReferenceFieldIsBuiltAnewOnlyForChangesMadeOutsideIt) {
    FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("ASSETS"), QStringLiteral("A1"), true);
    MyCustomFormState* state = page->form()->state();
    const QString spot = QStringLiteral("SPOT");
    ASSERT_EQ(fieldsOf(spot).size(), 1);
    EXPECT_EQ(fieldsOf(spot).first().reference->key, QStringLiteral("S1"));
    EXPECT_EQ(fieldsOf(spot).first().reference->keyLabel, QStringLiteral("Door"));

    // Here the field reports a choice of its own. It shows S5 already, so the form takes the value
    // over and builds nothing.
    fieldsOf(spot).first().reference->onSelected(QStringLiteral("S5"), QStringLiteral("Roof hatch"));
    EXPECT_EQ(fieldsOf(spot).size(), 1);
    EXPECT_EQ(state->values.at(spot).rawValue(), QStringLiteral("S5"));

    // This choice comes from outside, and the field on screen was built for another row, so it has
    // to be replaced.
    state->applySelection(spot, QStringLiteral("S2"), QStringLiteral("Window"));
    ASSERT_EQ(fieldsOf(spot).size(), 2);
    EXPECT_EQ(shown(spot)->reference->key, QStringLiteral("S2"));
    EXPECT_EQ(shown(spot)->reference->keyLabel, QStringLiteral("Window"));

    state->returnedToPage();
    ASSERT_EQ(fieldsOf(spot).size(), 3);
    // The count is 1 although this is the third field: the rebuild for S2 did not raise it, the
    // return did.
    EXPECT_EQ(shown(spot)->reference->refreshCount, 1);
    EXPECT_EQ(state->fieldOf(spot), shown(spot)->widget.data());

    // Cleared from within the field, so the value goes and the number of fields stays at 3.
    shown(spot)->reference->onCleared();
    EXPECT_EQ(fieldsOf(spot).size(), 3);
    EXPECT_EQ(state->values.at(spot).rawValue(), QString());
}

// A save of location changes that fails part-way is tried again with what the first attempt
// wrote, so the store creates no location twice; a save that succeeds starts afresh.
TEST_F(LocationFieldsInFormTest, ARetriedSpotSaveCarriesWhatTheFailedAttemptWrote) {
    FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("PLANS"), QStringLiteral("P1"), true);
    MyCustomFormState* state = page->form()->state();
    // The column is taken from the first entry below, which needs the map to hold one.
    ASSERT_FALSE(state->picturePins.empty());
    const QString column = state->picturePins.begin()->first;
    // Keeps the pointers themselves, so that the test can tell the same progress object from an
    // equal copy.
    QList<std::shared_ptr<SpotSaveProgress>> seen;
    // Captured by reference, so one seam can fail the first save and let the second through.
    bool fail = true;
    locationSeams().saveSpots = [&](std::shared_ptr<FrontStore>, PinColumn, QString, QList<SpotChange> changes,
                                    std::shared_ptr<SpotSaveProgress> progress) -> Task<void> {
        seen.append(progress);
        // The first change, a creation, is written; then the service goes away.
        if (!progress->done.contains(changes.first().id)) {
            // The change with the id ~1 creates a location, and S9 is the key it gets. On the
            // retry ~1 is already in done, so this block is skipped and no second location is
            // made.
            progress->created.insert_or_assign(changes.first().id, QStringLiteral("S9"));
            progress->done.insert(changes.first().id);
        }
        if (fail) throw std::runtime_error("the service went away");
        co_return;
    };
    // Two changes are needed for a save that stops half-way. They are put in directly, in place of
    // edits made on the map: ~1 is a new location and S1 one that exists.
    state->pendingSpots.insert_or_assign(
        column, QList<SpotChange>{SpotChange{QStringLiteral("~1"), QStringLiteral("New"), std::nullopt},
                                  SpotChange{QStringLiteral("S1"), QStringLiteral("Moved"), std::nullopt}});
    // The failure has to be handled inside save(): waitTask would throw it again here and end the
    // test.
    waitTask(state->save());
    ASSERT_EQ(seen.size(), 1);
    // The row is written, the failure shown, and the page stays open with its location changes.
    EXPECT_EQ(cell(QStringLiteral("PLANS"), QStringLiteral("P1"), QStringLiteral("NAME")),
              QStringLiteral("Ground floor"));
    EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
    EXPECT_FALSE(page->isPopped());
    // Both changes stay pending, even the one already written; the progress object is what tells
    // them apart on the next attempt.
    EXPECT_EQ(state->pendingSpots.at(column).size(), 2);
    EXPECT_TRUE(state->hasUnsavedChanges());

    fail = false;
    waitTask(state->save());
    ASSERT_EQ(seen.size(), 2);
    // Shared pointers compare by address, so this asks for the very same object and not for one
    // with equal contents.
    EXPECT_EQ(seen[1], seen[0]) << "the retry starts from what the first attempt wrote";
    EXPECT_EQ(seen[1]->created.at(QStringLiteral("~1")), QStringLiteral("S9"));
    EXPECT_TRUE(page->isPopped());
    EXPECT_TRUE(state->pendingSpots.empty());
}

// A new row whose location changes fail is created once: the page stays open on the created
// row with its changes, the next save writes that row and closes the page. Both ways of saving
// a new row do so: the save button and saving before a linked view.
TEST_F(LocationFieldsInFormTest, ANewRowWhoseSpotsFailStaysOpenOnTheCreatedRow) {
    for (const bool beforeView : {false, true}) {
        SCOPED_TRACE(beforeView ? "saved before a linked view" : "saved by the save button");
        FormRoute* page = openRowForm(*this, window.get(), front, QStringLiteral("PLANS"), std::nullopt, true);
        MyCustomFormState* state = page->form()->state();
        ASSERT_FALSE(state->picturePins.empty());
        ASSERT_TRUE(state->isNewRow());
        const QString column = state->picturePins.begin()->first;
        // Counted before the first save. The sum must be one more after the failure and still one
        // more after the retry, which shows that the row was created once.
        const qsizetype rowsBefore = front->getDatas(QStringLiteral("PLANS"))->datas.size();
        QStringList mapKeys;
        bool fail = true;
        locationSeams().saveSpots = [&](std::shared_ptr<FrontStore>, PinColumn, QString mapRowKey, QList<SpotChange>,
                                        std::shared_ptr<SpotSaveProgress>) -> Task<void> {
            // The test learns the key of the created row here, since the row has none before it is
            // saved.
            mapKeys.append(mapRowKey);
            if (fail) throw std::runtime_error("the service went away");
            co_return;
        };
        state->getTextController(QStringLiteral("NAME"))->setText(QStringLiteral("Attic"));
        state->pendingSpots.insert_or_assign(
            column, QList<SpotChange>{SpotChange{QStringLiteral("~1"), QStringLiteral("New"), std::nullopt}});
        if (beforeView) {
            // The answer has to be queued before the call, because the call itself asks the
            // question.
            scriptedConfirmations().nextAnswers.push_back(true);
            waitTask(state->_saveThenReopenForm(QStringLiteral("Save first?")));
        } else {
            waitTask(state->save());
        }
        ASSERT_EQ(mapKeys.size(), 1);
        const QString key = mapKeys.first();
        EXPECT_EQ(front->getDatas(QStringLiteral("PLANS"))->datas.size(), rowsBefore + 1);
        EXPECT_EQ(cell(QStringLiteral("PLANS"), key, QStringLiteral("NAME")), QStringLiteral("Attic"));
        EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
        EXPECT_FALSE(page->isPopped());
        // The page must now stand for the created row; if it still counted as new, the next save
        // would add another one.
        EXPECT_FALSE(state->isNewRow());
        EXPECT_EQ(state->rowKeyText(), key);
        EXPECT_EQ(state->pendingSpots.at(column).size(), 1);

        fail = false;
        // The changed name shows that the second save writes the row again as well, and does not
        // just finish the locations.
        state->getTextController(QStringLiteral("NAME"))->setText(QStringLiteral("Attic 2"));
        waitTask(state->save());
        ASSERT_EQ(mapKeys.size(), 2);
        // The retry must hand over the same key, or the locations would land on another map row.
        EXPECT_EQ(mapKeys[1], key);
        EXPECT_EQ(front->getDatas(QStringLiteral("PLANS"))->datas.size(), rowsBefore + 1) << "no second row";
        EXPECT_EQ(cell(QStringLiteral("PLANS"), key, QStringLiteral("NAME")), QStringLiteral("Attic 2"));
        EXPECT_TRUE(page->isPopped());
        EXPECT_TRUE(state->pendingSpots.empty());
    }
}

}  // namespace form_fields_test
