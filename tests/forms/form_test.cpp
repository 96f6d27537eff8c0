#include "forms_fixture.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/form.h"
#include "forms/form_route.h"
#include "forms/image_drop_zone.h"
#include "forms/reference_dialog.h"
#include "forms/reference_suggestion_field.h"
#include "forms/reference_text.h"
#include "forms/view_image_widget.h"
#include "store/front/front_store.h"
#include "ui/cancel_remove_controller.h"
#include "views/forms_views_pages.h"
#include "views/list_route.h"
#include "support/pictures.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QFrame>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace form_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

const QString kItems = QStringLiteral("ITEMS");

}  // namespace

class RowFormWidgetTest : public FormsFixture {
protected:
    // Opens the form page of a row (none: a new row) and waits until its fields are shown.
    FormRoute* openForm(std::optional<QString> key, bool edit, QPointer<CancelRemoveController> cancel = nullptr,
                        Context context = {}) {
        auto* page = new FormRoute(FormRoute::Fields{front, context, kItems, key, edit, cancel, std::nullopt, false});
        route = page;
        result.reset();
        spawn([](FormsFixture*, RowFormWidgetTest* self, FormRoute* page) -> Task<void> {
            QVariant r = co_await awaitPopped(page);
            self->result = r;
        }(this, this, page));
        page->setParent(window.get());
        page->resize(800, 700);
        page->show();
        EXPECT_TRUE(waitUntil([&] { return page->form()->state()->topBar() != nullptr; }));
        return page;
    }
    MyCustomFormState* state() { return route->form()->state(); }
    // Reopens the spreadsheet with `marker` of its stored schema followed by `added`.
    void addToSchema(const QByteArray& marker, const QByteArray& added) {
        front->asyncStoreForTests()->stop();
        QFile meta(folder() + QStringLiteral("/_SHEET_META_DATAS"));
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
        QByteArray schema = meta.readAll();
        meta.close();
        ASSERT_EQ(schema.count(marker), 1) << marker.toStdString();
        schema.replace(marker, marker + added);
        ASSERT_TRUE(meta.open(QIODevice::WriteOnly | QIODevice::Truncate));
        meta.write(schema);
        meta.close();
        open();
    }
    void type(const QString& column, const QString& text) {
        QWidget* editor = route->findChild<QWidget*>(QStringLiteral("edit_") + column);
        ASSERT_NE(editor, nullptr) << column.toStdString();
        if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            line->selectAll();
            line->del();
            line->insert(text);  // as typed, accents included
        } else if (auto* para = qobject_cast<QPlainTextEdit*>(editor)) {
            para->setPlainText(text);
        }
    }
    QString errorOf(const QString& column) { return state()->fieldOf(column)->errorText(); }
    void press(const QString& button) {
        QToolButton* b = state()->button(button);
        ASSERT_NE(b, nullptr) << button.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }

    QPointer<FormRoute> route;
    std::optional<QVariant> result;
};

TEST_F(RowFormWidgetTest, NewRowOfEveryColumnTypeIsSavedWithItsFiles) {
    FormRoute* page = openForm(std::nullopt, true);
    // The key column has no field; the sequence is proposed at loading.
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("field_ID")), nullptr);
    EXPECT_EQ(state()->getTextController(QStringLiteral("CODE"))->text(), QStringLiteral("ITM-004"));
    type(QStringLiteral("NAME"), QStringLiteral("Grand bol émaillé"));
    type(QStringLiteral("NOTES"), QStringLiteral("Two\nlines"));
    type(QStringLiteral("PRICE"), QStringLiteral("1,234.5"));
    type(QStringLiteral("DUE"), QStringLiteral("12/31/2024"));
    state()->applySelection(QStringLiteral("CATEGORY"), QStringLiteral("K2"), QStringLiteral("Garden"));
    picker->nextAnswers.push_back(
        PickedFormFile{QStringLiteral("photo.png"), pngOf(8, 8, Qt::red, QImage::Format_ARGB32)});
    picker->nextAnswers.push_back(PickedFormFile{QStringLiteral("manual.txt"), QByteArray("read me")});
    QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("picturePick")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->nextAnswers.size() == 1; }));
    QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("documentPick")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return picker->nextAnswers.empty(); }));
    EXPECT_TRUE(state()->hasUnsavedChanges());

    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QVariant(true));
    const auto datas = front->getDatas(kItems);
    ASSERT_EQ(datas->datas.size(), 4);
    const SheetRow& row = datas->datas.last();
    auto raw = [&](const char* c) { return row.at(QString::fromUtf8(c)).rawValue(); };
    EXPECT_EQ(raw("NAME"), QStringLiteral("Grand bol émaillé"));
    EXPECT_EQ(raw("NOTES"), QStringLiteral("Two\nlines"));
    EXPECT_EQ(raw("PRICE"), QStringLiteral("1,234.5"));
    EXPECT_EQ(raw("DUE"), QStringLiteral("2024-12-31"));
    EXPECT_EQ(raw("CATEGORY"), QStringLiteral("K2"));
    EXPECT_EQ(raw("CODE"), QStringLiteral("ITM-004"));
    EXPECT_FALSE(raw("PHOTO").isEmpty());
    EXPECT_FALSE(raw("MANUAL").isEmpty());
    EXPECT_NE(raw("PHOTO"), raw("MANUAL"));
}

// Every input of a form in edit mode is named, for assistive tools, by its field's label (the
// label above it named nothing), whatever the column's type.
TEST_F(RowFormWidgetTest, EveryInputIsNamedByItsFieldsLabel) {
    openForm(QStringLiteral("I1"), true);
    for (const QString& column :
         {QStringLiteral("NAME"), QStringLiteral("NOTES"), QStringLiteral("PRICE"), QStringLiteral("DUE")}) {
        SCOPED_TRACE(column.toStdString());
        QWidget* editor = route->findChild<QWidget*>(QStringLiteral("edit_") + column);
        ASSERT_NE(editor, nullptr);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(editor);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->text(QAccessible::Name), state()->fieldOf(column)->labelText());
        EXPECT_FALSE(face->text(QAccessible::Name).isEmpty());
    }
}

TEST_F(RowFormWidgetTest, ExistingRowOpensReadOnlyAndSavesItsEdits) {
    FormRoute* page = openForm(QStringLiteral("I1"), false);
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("edit_NAME")), nullptr);
    auto* shown = page->findChild<QLabel*>(QStringLiteral("readOnly_PRICE"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QStringLiteral("12.50"));
    EXPECT_FALSE(state()->hasUnsavedChanges());
    EXPECT_EQ(state()->button(QStringLiteral("formSave")), nullptr);
    press(QStringLiteral("formEdit"));
    ASSERT_NE(page->findChild<QLineEdit*>(QStringLiteral("edit_NAME")), nullptr);
    EXPECT_FALSE(state()->hasUnsavedChanges());
    type(QStringLiteral("PRICE"), QStringLiteral("13"));
    type(QStringLiteral("NOTES"), QString());
    state()->clearReference(QStringLiteral("CATEGORY"));
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QVariant(true));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("PRICE")), QStringLiteral("13"));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("NOTES")), QString());
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("CATEGORY")), QString());
    // An unchanged sequence value is sent as it was.
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("CODE")), QStringLiteral("ITM-001"));
}

// Tab goes round a read form through its buttons and its scroll area (whose keys scroll the
// fields), and each stop shows the focus: the card round the scroll area takes a highlighted
// edge without moving the fields.
TEST_F(RowFormWidgetTest, TabStopsOfAReadFormAreButtonsAndTheScrolledCard) {
    FormRoute* page = openForm(QStringLiteral("I1"), false);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QToolButton* edit = state()->button(QStringLiteral("formEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return edit->hasFocus(); }));
    auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("formScroll"));
    auto* card = page->findChild<QFrame*>(QStringLiteral("formCard"));
    ASSERT_TRUE(scroll && card);
    const QPoint fieldsAt = scroll->viewport()->mapTo(window.get(), QPoint());
    // The card's left edge, half way down.
    const auto edge = [card] {
        const QImage picture = card->grab().toImage();
        return picture.pixelColor(0, picture.height() / 2);
    };
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    // Looked at once the layouts took the edit button's focus, as each stop below is.
    EXPECT_TRUE(waitUntil([&] { return edge() != highlight; })) << "the card's edge is marked without the focus";
    QStringList stops;
    bool scrollVisited = false;
    // Round to the edit button again (the top bar may have built it anew meanwhile).
    for (int i = 0; i < 12 && (stops.isEmpty() || QApplication::focusWidget()->objectName() != "formEdit"); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        stops << QString::fromLatin1(focused->metaObject()->className()) + QLatin1Char('#') + focused->objectName();
        if (focused == scroll) {
            QApplication::processEvents();  // the layouts take their new margins
            scrollVisited = true;
            EXPECT_EQ(edge(), highlight) << "no mark of the focus";
            EXPECT_EQ(scroll->viewport()->mapTo(window.get(), QPoint()), fieldsAt);
        }
    }
    EXPECT_TRUE(scrollVisited) << stops.join(QLatin1Char(' ')).toStdString();
    for (const QString& stop : std::as_const(stops))
        EXPECT_TRUE(stop.startsWith(QLatin1String("QToolButton#")) || stop == QLatin1String("QScrollArea#formScroll"))
            << stop.toStdString();
    QApplication::processEvents();
    EXPECT_NE(edge(), highlight) << "the edge goes with the focus";
}

// Ctrl+S saves the form being edited, from any of its fields.
TEST_F(RowFormWidgetTest, CtrlSSavesTheFormBeingEdited) {
    FormRoute* page = openForm(QStringLiteral("I1"), true);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    type(QStringLiteral("PRICE"), QStringLiteral("14"));
    auto* name = page->findChild<QLineEdit*>(QStringLiteral("edit_NAME"));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    QTest::keyClick(name, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QVariant(true));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("PRICE")), QStringLiteral("14"));
}

// A form taken down with its window (closing the application on an open form) while one of its
// fields holds the focus: the field gives the focus up after the form's state has gone.
TEST_F(RowFormWidgetTest, AFormDestroyedWhileAFieldHoldsTheFocusGoesQuietly) {
    for (const bool edit : {true, false}) {
        SCOPED_TRACE(edit);
        FormRoute* page = openForm(QStringLiteral("I1"), edit);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QWidget* field = edit ? page->findChild<QWidget*>(QStringLiteral("edit_NAME"))
                              : page->findChild<QWidget*>(QStringLiteral("formScroll"));
        ASSERT_NE(field, nullptr);
        field->setFocus();
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
        delete page;
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_EQ(route, nullptr);
    }
}

TEST_F(RowFormWidgetTest, ValidationMessagesStopTheSaveAndKeepTheTypedRow) {
    struct Case {
        const char* name;
        const char* column;
        const char* typed;
        const char* message;
        const char* fieldTextAfter;  // the field's text once validated
    };
    const std::vector<Case> cases = {
        {"mandatory text left empty", "NAME", "", "This field is required", ""},
        {"number that does not read", "PRICE", "twelve", "Incorrect number format", "twelve"},
        {"date that does not read", "DUE", "someday", "Incorrect date format", "someday"},
        {"date of a year out of range", "DUE", "01/01/300000",
         "Date out of range: the year must lie between -271820 and 275759", "01/01/300000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openForm(QStringLiteral("I1"), true);
        type(QString::fromUtf8(c.column), QString::fromUtf8(c.typed));
        press(QStringLiteral("formSave"));
        ASSERT_TRUE(waitUntil([&] { return !errorOf(QString::fromUtf8(c.column)).isEmpty(); }));
        EXPECT_EQ(errorOf(QString::fromUtf8(c.column)), QString::fromUtf8(c.message));
        EXPECT_EQ(state()->getTextController(QString::fromUtf8(c.column))->text(), QString::fromUtf8(c.fieldTextAfter));
        EXPECT_EQ(snacks->text(), QStringLiteral("Some fields are not valid"));
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("NAME")), QStringLiteral("Bowl"));
        // An optional empty number is not checked.
        EXPECT_EQ(errorOf(QStringLiteral("NOTES")), QString());
        route->pop();
        processEventsFor(std::chrono::milliseconds(10));
    }
}

// A sheet holding a column of a type this version has no field for (written by a newer one): the
// form shows no field for it, keeps its value, and does not count it as a change of the user's.
TEST_F(RowFormWidgetTest, AColumnOfAnUnknownTypeIsKeptAndIsNoUnsavedChange) {
    // After the last column of the items, which come last: the stored rows keep their places.
    addToSchema(R"(["","","LABEL","Done"],["","","TYPE","DATE"])",
                R"(,["","COLUMN"],["","","NAME","RATING"],["","","LABEL","Rating"],["","","TYPE","STARS"])");
    RowValues rated{{QStringLiteral("ID"), QStringLiteral("I1")}, {QStringLiteral("RATING"), QStringLiteral("4")}};
    waitTask(front->modifyDatas(RowEdit::ofRow(kItems, rated)));

    FormRoute* page = openForm(QStringLiteral("I1"), true);
    ASSERT_TRUE(state()->columns.contains(QStringLiteral("RATING")));
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("field_RATING")), nullptr);
    EXPECT_FALSE(state()->hasUnsavedChanges());
    type(QStringLiteral("PRICE"), QStringLiteral("13"));
    EXPECT_TRUE(state()->hasUnsavedChanges());
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("PRICE")), QStringLiteral("13"));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("RATING")), QStringLiteral("4"));
}

TEST_F(RowFormWidgetTest, UniqueConflictLandsOnItsFieldUntilTheNextSave) {
    openForm(std::nullopt, true);
    type(QStringLiteral("NAME"), QStringLiteral("Rake"));
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return !errorOf(QStringLiteral("NAME")).isEmpty(); }));
    EXPECT_EQ(errorOf(QStringLiteral("NAME")), QStringLiteral("Already used — must be unique"));
    EXPECT_EQ(errorOf(QStringLiteral("PRICE")), QString());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(front->getDatas(kItems)->datas.size(), 3);
    EXPECT_EQ(state()->getTextController(QStringLiteral("NAME"))->text(), QStringLiteral("Rake"));
    // A new attempt asks the store again: with another name it passes.
    type(QStringLiteral("NAME"), QStringLiteral("Hoe"));
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(front->getDatas(kItems)->datas.size(), 4);
}

// A referenced row removed while the form is open: the next save stops at the field, without
// asking the store, and keeps what was typed.
TEST_F(RowFormWidgetTest, AReferenceToARowRemovedMeanwhileStopsTheSave) {
    openForm(QStringLiteral("I2"), true);
    type(QStringLiteral("PRICE"), QStringLiteral("31"));
    waitTask(front->removeData(QStringLiteral("CATEGORIES"), QStringLiteral("K2")));
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return !errorOf(QStringLiteral("CATEGORY")).isEmpty(); }));
    EXPECT_EQ(errorOf(QStringLiteral("CATEGORY")), QStringLiteral("Referenced item does not exist"));
    EXPECT_EQ(snacks->text(), QStringLiteral("Some fields are not valid"));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("PRICE")), QStringLiteral("30"));
    EXPECT_EQ(state()->getTextController(QStringLiteral("PRICE"))->text(), QStringLiteral("31"));
}

// A new row must be saved before its actions or its linked views can be used: the form asks
// with the reason, and once the row is created the page gives way to the new row's form, open
// for editing; refused, nothing is written.
TEST_F(RowFormWidgetTest, ANewRowIsSavedBeforeItsActionsAndViewsAndReopened) {
    struct Case {
        const char* name;
        QString sheet;
        bool answer;
        QString message;
    };
    const std::vector<Case> cases = {
        {"an action", kItems, true,
         QStringLiteral("The item must be saved before accessing the actions. Do you want to save now?")},
        {"the done button", kItems, false,
         QStringLiteral("The item must be saved before accessing the actions. Do you want to save now?")},
        {"a linked view", QStringLiteral("CATEGORIES"), true,
         QStringLiteral("The item must be saved before accessing the view. Do you want to save now?")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* page =
            new FormRoute(FormRoute::Fields{front, {}, c.sheet, std::nullopt, true, nullptr, std::nullopt, false});
        std::optional<QVariant> closed;
        spawn([](FormRoute* page, std::optional<QVariant>* closed) -> Task<void> {
            *closed = co_await awaitPopped(page);
        }(page, &closed));
        page->setParent(window.get());
        page->show();
        ASSERT_TRUE(waitUntil([&] { return page->form()->state()->topBar() != nullptr; }));
        MyCustomFormState* form = page->form()->state();
        form->getTextController(QStringLiteral("NAME"))->setText(QStringLiteral("Fresh ") + QString::fromUtf8(c.name));
        const qsizetype rows = front->getDatas(c.sheet)->datas.size();
        const qsizetype pagesBefore = pages.size();
        scriptedConfirmations().requests.clear();
        scriptedConfirmations().nextAnswers.push_back(c.answer);
        if (c.sheet == kItems)
            QTest::mouseClick(form->button(c.answer ? QStringLiteral("formAction0") : QStringLiteral("formDone")),
                              Qt::LeftButton);
        else
            spawn(form->_navigateToView(0));
        ASSERT_TRUE(waitUntil([&] { return scriptedConfirmations().nextAnswers.empty(); }));
        ASSERT_EQ(scriptedConfirmations().requests.size(), 1);
        EXPECT_EQ(scriptedConfirmations().requests.first().title, QStringLiteral("Save"));
        EXPECT_EQ(scriptedConfirmations().requests.first().message, c.message);
        EXPECT_EQ(scriptedConfirmations().requests.first().confirmLabel, QStringLiteral("Save"));
        if (!c.answer) {
            processEventsFor(std::chrono::milliseconds(50));
            EXPECT_EQ(front->getDatas(c.sheet)->datas.size(), rows);
            EXPECT_FALSE(closed.has_value());
            page->pop();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return closed.has_value() && pages.size() > pagesBefore; }));
        EXPECT_FALSE(closed->isValid());
        ASSERT_EQ(front->getDatas(c.sheet)->datas.size(), rows + 1);
        const QString key = front->getDatas(c.sheet)->datas.last().at(QStringLiteral("ID")).rawValue();
        EXPECT_EQ(snacks->text(), QStringLiteral("The item has been created"));
        auto* reopened = qobject_cast<FormRoute*>(pages.last().data());
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->fields().sheet, c.sheet);
        EXPECT_EQ(reopened->fields().rowKey, std::optional<QString>(key));
        EXPECT_TRUE(reopened->fields().editMode);
        EXPECT_EQ(reopened->fields().parentContext, (Context{c.sheet, key}));
        EXPECT_FALSE(reopened->fields().returnKey);
        reopened->pop();
    }
}

TEST_F(RowFormWidgetTest, LeavingAsksOnlyAboutRealUnsavedChanges) {
    struct Case {
        const char* name;
        bool edit;
        const char* typed;  // nothing: no change
        std::optional<bool> answer;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"no change closes at once", true, nullptr, std::nullopt, true},
        {"a change asks, and cancel keeps the page", true, "Bowl 2", false, false},
        {"a change asks, and discard closes", true, "Bowl 2", true, true},
        {"read-only never asks", false, nullptr, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedConfirmations().requests.clear();
        FormRoute* page = openForm(QStringLiteral("I1"), c.edit);
        if (c.typed) type(QStringLiteral("NAME"), QString::fromUtf8(c.typed));
        if (c.answer) scriptedConfirmations().nextAnswers.push_back(*c.answer);
        QTest::keyClick(page, Qt::Key_Escape);
        processEventsFor(std::chrono::milliseconds(30));
        EXPECT_EQ(result.has_value(), c.closes);
        EXPECT_EQ(scriptedConfirmations().requests.size(), c.answer ? 1 : 0);
        if (route) route->pop();
        processEventsFor(std::chrono::milliseconds(10));
    }
}

TEST_F(RowFormWidgetTest, UnloadableStoredPictureIsNoUnsavedChange) {
    setStoredFileLoader([](std::shared_ptr<FrontStore>, QString, bool, bool) -> Task<std::optional<QByteArray>> {
        co_return std::nullopt;
    });
    FormRoute* page = openForm(QStringLiteral("I3"), true);
    auto* field = page->findChild<CustomImageFormField*>(QStringLiteral("field_PHOTO"));
    ASSERT_NE(field, nullptr);
    waitTask(field->pictureLoaded());
    ASSERT_TRUE(field->value()->bytes.has_value());  // the placeholder is shown
    EXPECT_EQ(field->value()->value, QStringLiteral("404"));
    EXPECT_FALSE(state()->hasUnsavedChanges());
    // Clearing is a change, and saving removes the picture.
    QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("pictureClear")), Qt::LeftButton);
    EXPECT_TRUE(state()->hasUnsavedChanges());
    press(QStringLiteral("formSave"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(cell(kItems, QStringLiteral("I3"), QStringLiteral("PHOTO")), QString());
    setStoredFileLoader({});
}

// A picked file is read from its path; one that cannot be read shows a failure and leaves the
// field as it was (it used to be dropped without a word).
TEST_F(RowFormWidgetTest, PickedFilesAreReadFromTheirPathOrRefusedWithAFailure) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString readable = dir.filePath(QStringLiteral("manual.txt"));
    {
        QFile file(readable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("read me");
    }
    FormRoute* page = openForm(std::nullopt, true);
    auto* picture = page->findChild<CustomImageFormField*>(QStringLiteral("field_PHOTO"));
    auto* document = page->findChild<CustomFileFormField*>();
    ASSERT_NE(picture, nullptr);
    ASSERT_NE(document, nullptr);
    using Value = const std::optional<CustomFileState>&;
    struct Case {
        const char* field;
        const char* missing;  // no file has this name in the folder
        std::function<Task<void>()> pick;
        std::function<Value()> value;
    };
    const std::vector<Case> cases = {
        {"picture", "gone.png", [picture] { return picture->pick(); },
         [picture]() -> Value { return picture->value(); }},
        {"document", "gone.pdf", [document] { return document->chooseFile(); },
         [document]() -> Value { return document->value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        snacks->hideCurrent();
        ASSERT_TRUE(waitUntil([&] { return !snacks->isShowing(); }));
        picker->nextAnswers.push_back(PickedFormFile{dir.filePath(QString::fromLatin1(c.missing)), std::nullopt});
        waitTask(c.pick());
        ASSERT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
        EXPECT_EQ(snacks->text(), QStringLiteral("The document can not be loaded"));
        EXPECT_EQ(snacks->kind(), SnackBarKind::failure);
        EXPECT_FALSE(c.value() && c.value()->modified);

        picker->nextAnswers.push_back(PickedFormFile{readable, std::nullopt});
        waitTask(c.pick());
        ASSERT_TRUE(c.value().has_value());
        EXPECT_TRUE(c.value()->modified);
        EXPECT_EQ(c.value()->bytes, QByteArray("read me"));
    }
}

TEST_F(RowFormWidgetTest, PictureLargerThanTheLimitIsRefused) {
    FormRoute* page = openForm(std::nullopt, true);
    auto* field = page->findChild<CustomImageFormField*>(QStringLiteral("field_PHOTO"));
    ASSERT_NE(field, nullptr);
    const int before = fileSizeDialogCount();
    field->dropBytes(QByteArray(maxSizeInBytes + 1, 'x'));
    EXPECT_EQ(fileSizeDialogCount(), before + 1);
    EXPECT_FALSE(field->value()->modified);
    field->dropBytes(pngOf(8, 8, Qt::blue, QImage::Format_ARGB32));
    field->dropBytes(pngOf(8, 8, Qt::green, QImage::Format_ARGB32));
    EXPECT_EQ(field->value()->bytes, pngOf(8, 8, Qt::green, QImage::Format_ARGB32));
    // Each new picture builds the field again: its strip shows each button once.
    processEventsFor(std::chrono::milliseconds(10));
    const auto shown = [field](const char* name) {
        int count = 0;
        for (QToolButton* b : field->findChildren<QToolButton*>(QString::fromLatin1(name)))
            if (!b->isHidden()) ++count;
        return count;
    };
    EXPECT_EQ(shown("picturePick"), 1);
    EXPECT_EQ(shown("pictureClear"), 1);
}

// In edit mode the picture sits in the drop zone: whatever its shape it shows whole, in its own
// proportions, inside the zone's frame (a wide plan used to lose its right part).
TEST_F(RowFormWidgetTest, APictureShowsWholeInsideTheDropZone) {
    FormRoute* page = openForm(std::nullopt, true);
    auto* field = page->findChild<CustomImageFormField*>(QStringLiteral("field_PHOTO"));
    ASSERT_NE(field, nullptr);
    const QList<QSize> shapes = {{400, 100}, {100, 400}, {300, 300}, {40, 30}, {1200, 760}};
    for (const QSize shape : shapes) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(shape.width()).arg(shape.height()).toStdString());
        field->dropBytes(pngOf(shape.width(), shape.height()));
        processEventsFor(std::chrono::milliseconds(10));
        ImageDropZone* zone = field->dropZone();
        QLabel* label = field->pictureLabel();
        ASSERT_TRUE(zone && label);
        zone->layout()->activate();
        const QSize pixmap = label->pixmap().size();
        // Whole: the label holds the pixmap and the zone's frame holds the label, margins kept.
        EXPECT_TRUE(label->contentsRect().size().expandedTo(pixmap) == label->contentsRect().size())
            << pixmap.width() << " x " << pixmap.height() << " in " << label->width() << " x " << label->height();
        EXPECT_TRUE(zone->contentsRect().contains(label->geometry()));
        // As large as the room allows, in the picture's proportions.
        const QSize room = ImageDropZone::childRoom(zone->height());
        EXPECT_TRUE(pixmap.width() == room.width() || pixmap.height() == room.height());
        // Within a pixel's rounding either way.
        EXPECT_LE(std::abs(pixmap.width() * shape.height() - pixmap.height() * shape.width()),
                  std::max(shape.width(), shape.height()));
    }
}

// Read only, a picture stands in a box of a fixed height; a wide one is made smaller to the
// width it is given rather than widening the form past the window (it took every field's right
// end, buttons included, out of sight).
TEST_F(RowFormWidgetTest, AWidePictureShownReadOnlyFitsTheWidthItIsGiven) {
    const QByteArray wide = pngOf(2400, 200);
    struct Case {
        const char* name;
        std::function<QWidget*(QWidget*)> make;
        int height;
    };
    const std::vector<Case> cases = {
        {"the picture field of a form read",
         [&](QWidget* parent) -> QWidget* {
             CustomImageFormField::Options options;
             options.showIcons = false;
             return new CustomImageFormField({}, front, CustomFileState(false, QStringLiteral("m1"), wide),
                                             QStringLiteral("Photo"), options, parent);
         },
         120},
        {"a thumbnail of a computed picture",
         [&](QWidget* parent) -> QWidget* {
             return new ViewImageWidget(front, 100, CustomFileState(false, QStringLiteral("m1"), wide), true, parent);
         },
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget holder(window.get());
        auto* column = new QVBoxLayout(&holder);
        QWidget* shown = c.make(&holder);
        column->addWidget(shown);
        holder.resize(300, 400);
        holder.show();
        column->activate();
        processEventsFor(std::chrono::milliseconds(10));
        EXPECT_LE(holder.minimumSizeHint().width(), 300);
        EXPECT_LE(shown->geometry().right(), holder.contentsRect().right());
        QLabel* picture = nullptr;
        for (QLabel* label : shown->findChildren<QLabel*>())
            if (!label->pixmap().isNull()) picture = label;
        ASSERT_NE(picture, nullptr);
        const QSize pixmap = picture->pixmap().size();
        EXPECT_LE(pixmap.width(), picture->contentsRect().width());
        EXPECT_LE(pixmap.height(), c.height);
        // In the picture's proportions, not shrunk to a sliver.
        EXPECT_NEAR(pixmap.width(), pixmap.height() * 12, 12);
        EXPECT_GE(pixmap.width(), 200);
    }
}

// A read row whose text holds a word longer than the line (an address, a code, with or without a
// link) keeps the form inside its window: the reference's "go to" button stays in sight. So does
// a long column label, read or edited.
TEST_F(RowFormWidgetTest, ALongWordReadOnlyKeepsTheFormInsideItsWindow) {
    const QString longWord(300, QLatin1Char('W'));
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("NAME"), longWord},
        {QStringLiteral("NOTES"), QStringLiteral("see https://example.org/") + longWord},
        {QStringLiteral("MAIL"), longWord + QStringLiteral("@example.org")},
    };
    // Opens I2 in a narrow page and gives the form's scroll area once its fields fit in it.
    auto openNarrow = [this](bool edit) -> QScrollArea* {
        FormRoute* page = openForm(QStringLiteral("I2"), edit);
        page->resize(400, 700);
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("formScroll"));
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(scroll && scroll->widget()->width() <= scroll->viewport()->width());
        return scroll;
    };
    for (const auto& [column, text] : cases) {
        SCOPED_TRACE(column.toStdString());
        RowValues written{{QStringLiteral("ID"), QStringLiteral("I2")}, {column, text}};
        waitTask(front->modifyDatas(RowEdit::ofRow(kItems, written)));
        QScrollArea* scroll = openNarrow(false);
        ASSERT_NE(scroll, nullptr);
        FormRoute* page = route;
        auto* goTo = page->findChild<QToolButton*>(QStringLiteral("referenceGoTo"));
        ASSERT_NE(goTo, nullptr);
        const QRect place(goTo->mapTo(scroll->viewport(), QPoint(0, 0)), goTo->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(place.topRight()));
        page->pop();
        RowValues restored{{QStringLiteral("ID"), QStringLiteral("I2")}, {column, QString()}};
        waitTask(front->modifyDatas(RowEdit::ofRow(kItems, restored)));
    }
    // A long column label, read or edited: it wraps within its field.
    addToSchema(R"(["","","LABEL","Mail"])", R"(,["","","LABEL","The address to write to about this item when )"
                                             R"(it runs out, kept by the person in charge of the shop's stock"])");
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit);
        openNarrow(edit);
        route->pop();
    }
}

// The buttons of a row with many actions do not fit a narrow window: the row keeps its right
// end in sight, so that save and delete can still be reached.
TEST_F(RowFormWidgetTest, ManyActionsKeepSaveAndDeleteInSight) {
    addToSchema(R"(["","ACTION","email:MAIL"])", R"(,["","ACTION","phoneCall:MAIL"],["","ACTION","sms:MAIL"],)"
                                                 R"(["","ACTION","mapAddress:MAIL"],["","ACTION","sms:NAME"])");
    for (const int width : {900, 360, 300}) {
        SCOPED_TRACE(width);
        FormRoute* page = openForm(QStringLiteral("I1"), true);
        ASSERT_EQ(state()->actions.size(), 5);
        page->resize(width, 600);
        processEventsFor(std::chrono::milliseconds(20));
        for (const char* name : {"formSave", "formDelete"}) {
            QToolButton* b = state()->button(QString::fromLatin1(name));
            ASSERT_NE(b, nullptr);
            const QRect place(b->mapTo(page, QPoint(0, 0)), b->size());
            EXPECT_TRUE(page->rect().contains(place)) << name;
            EXPECT_FALSE(b->visibleRegion().isEmpty()) << name;
        }
        page->pop();
    }
}

// An existing row shows the sheet's form virtual columns under its fields, in their listed
// order: a label (the code when it has none) and the value as its column formats it, the label
// of a referenced row, nothing for a failed computation; a listed column the sheet no longer
// defines is left out, and a new row shows no panel at all.
TEST_F(RowFormWidgetTest, VirtualPanelShowsTheListedComputedValuesOfAnExistingRow) {
    addToSchema(R"(["","DONE_COLUMN","DONE"])", R"(,["","FORM_VIRTUAL_COLUMNS","CAT,GONE,TWICE,BROKEN"])");
    addToSchema(R"(["","","LABEL","Done"],["","","TYPE","DATE"])",
                R"(,["","V_COLUMN"],["","","NAME","TWICE"],["","","LABEL","Twice the price"],)"
                R"(["","","TYPE","NUMBER"],["","","NUMBER_FORMAT","#,##0.00"],["","","EXPRESSION","PRICE * 2"],)"
                R"(["","V_COLUMN"],["","","NAME","CAT"],["","","TYPE","REFERENCE"],)"
                R"(["","","REFERENCE","CATEGORIES"],["","","EXPRESSION","CATEGORY"],)"
                R"(["","V_COLUMN"],["","","NAME","BROKEN"],["","","LABEL","Broken"],["","","TYPE","STRING"],)"
                R"x(["","","EXPRESSION","NOPE(1)"])x");
    FormRoute* page = openForm(QStringLiteral("I1"), false);
    QWidget* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        panel = page->findChild<QWidget*>(QStringLiteral("virtualPanel"));
        auto* twice = page->findChild<QLabel*>(QStringLiteral("virtual_TWICE"));
        return panel && twice && !twice->text().isEmpty();
    }));
    QStringList lines;
    for (QWidget* line : panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QList<QLabel*> parts = line->findChildren<QLabel*>();
        QStringList texts;
        for (QLabel* label : parts) texts.append(label->text());
        if (texts.isEmpty()) continue;
        lines.append(texts.join(QStringLiteral(" = ")));
        // The label takes two fifths of the line, the value three.
        ASSERT_EQ(parts.size(), 2);
        EXPECT_NEAR(parts[0]->width() * 3.0, parts[1]->width() * 2.0, 12.0) << texts.join(" = ").toStdString();
    }
    EXPECT_EQ(lines, (QStringList{QStringLiteral("CAT = Kitchen"), QStringLiteral("Twice the price = 25.00"),
                                  QStringLiteral("Broken = ")}));
    page->pop();

    FormRoute* fresh = openForm(std::nullopt, true);
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(fresh->findChild<QWidget*>(QStringLiteral("virtualPanel")), nullptr);
}

TEST_F(RowFormWidgetTest, DoneButtonWritesTodayOrClearsTheDoneColumn) {
    openForm(QStringLiteral("I1"), false);
    ASSERT_TRUE(state()->button(QStringLiteral("formDone"))->property("done").toBool());
    press(QStringLiteral("formDone"));
    ASSERT_TRUE(waitUntil([&] { return cell(kItems, QStringLiteral("I1"), QStringLiteral("DONE")).isEmpty(); }));
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(state()->button(QStringLiteral("formDone"))->property("done").toBool());
    press(QStringLiteral("formDone"));
    ASSERT_TRUE(waitUntil([&] { return !cell(kItems, QStringLiteral("I1"), QStringLiteral("DONE")).isEmpty(); }));
    EXPECT_EQ(cell(kItems, QStringLiteral("I1"), QStringLiteral("DONE")), QDate::currentDate().toString(Qt::ISODate));
    EXPECT_FALSE(state()->hasUnsavedChanges());
}

// The done button on a row that is not done: read only it writes at once, editing it fills the
// field and the save writes it; a date with time gets the minute too, and a done text that is
// no date counts as not done.
TEST_F(RowFormWidgetTest, DoneButtonWritesTheDateInTheDoneColumnsOwnForm) {
    struct Case {
        const char* name;
        bool withTime;
        bool edit;
        QString stored;
        QString pattern;
    };
    const std::vector<Case> cases = {
        {"read only, a text that is no date", false, false, QStringLiteral("soon"),
         QStringLiteral(R"(\d{4}-\d\d-\d\d)")},
        {"editing", false, true, QString(), QStringLiteral(R"(\d{4}-\d\d-\d\d)")},
        {"read only, with time", true, false, QString(), QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")},
        {"editing, with time", true, true, QString(), QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")},
    };
    bool timeAdded = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withTime && !timeAdded) {
            addToSchema(R"(["","","LABEL","Done"],["","","TYPE","DATE"])", R"(,["","","INCLUDE_TIME","TRUE"])");
            timeAdded = true;
        }
        RowValues row{{QStringLiteral("ID"), QStringLiteral("I2")}, {QStringLiteral("DONE"), c.stored}};
        waitTask(front->modifyDatas(RowEdit::ofRow(kItems, row)));
        openForm(QStringLiteral("I2"), c.edit);
        EXPECT_FALSE(state()->button(QStringLiteral("formDone"))->property("done").toBool());
        press(QStringLiteral("formDone"));
        const QRegularExpression written(QStringLiteral("^") + c.pattern + QStringLiteral("$"));
        if (c.edit) {
            processEventsFor(std::chrono::milliseconds(20));
            EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE")), c.stored);
            EXPECT_TRUE(state()->button(QStringLiteral("formDone"))->property("done").toBool());
            EXPECT_TRUE(state()->hasUnsavedChanges());
            press(QStringLiteral("formSave"));
            ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        }
        ASSERT_TRUE(waitUntil([&] {
            return written.match(cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE"))).hasMatch();
        })) << cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE")).toStdString();
        EXPECT_TRUE(cell(kItems, QStringLiteral("I2"), QStringLiteral("DONE"))
                        .startsWith(QDate::currentDate().toString(Qt::ISODate)));
        if (!c.edit) {
            processEventsFor(std::chrono::milliseconds(20));
            EXPECT_TRUE(state()->button(QStringLiteral("formDone"))->property("done").toBool());
            route->pop();
        }
    }
}

TEST_F(RowFormWidgetTest, UsersWithoutTheEditRightSeeNoEditingButtons) {
    editRight = false;
    openForm(QStringLiteral("I1"), false);
    for (const char* name : {"formDone", "formEdit", "formDelete", "formSave"})
        EXPECT_EQ(state()->button(QString::fromUtf8(name)), nullptr) << name;
    route->pop();
    openForm(std::nullopt, true);
    EXPECT_NE(state()->button(QStringLiteral("formSave")), nullptr);
}

TEST_F(RowFormWidgetTest, DeleteOffersUndoOnTheOpenerOrConfirmsWithoutIt) {
    auto* opener = new CancelRemoveController(front, {}, window.get());
    opener->attach(window.get());
    openForm(QStringLiteral("I2"), false, opener);
    press(QStringLiteral("formDelete"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(scriptedConfirmations().requests.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return snacks->text() == QStringLiteral("Element deleted"); }));
    waitTask(opener->undo());
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("NAME")), QStringLiteral("Rake"));

    // Without an undo window the form asks first; refusing keeps the row.
    openForm(QStringLiteral("I2"), false);
    scriptedConfirmations().nextAnswers.push_back(false);
    press(QStringLiteral("formDelete"));
    processEventsFor(std::chrono::milliseconds(30));
    EXPECT_EQ(scriptedConfirmations().requests.size(), 1);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(cell(kItems, QStringLiteral("I2"), QStringLiteral("NAME")), QStringLiteral("Rake"));
}

TEST_F(RowFormWidgetTest, LinkedViewOpensTheListOfTheRowsOfThisRow) {
    // The list page comes from the views, which the application registers at start-up.
    registerFormsAndViewsPages();
    auto* page = new FormRoute(FormRoute::Fields{
        front, {}, QStringLiteral("CATEGORIES"), QStringLiteral("K1"), false, nullptr, std::nullopt, false});
    page->setParent(window.get());
    page->show();
    ASSERT_TRUE(waitUntil([&] { return page->form()->state()->topBar() != nullptr; }));
    auto* menuButton = page->findChild<QToolButton*>(QStringLiteral("linkedViews"));
    ASSERT_NE(menuButton, nullptr);
    // An icon without a tooltip: assistive tools read its name.
    QAccessibleInterface* named = QAccessible::queryAccessibleInterface(menuButton);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->text(QAccessible::Name), QStringLiteral("Linked views"));
    ASSERT_EQ(menuButton->menu()->actions().size(), 1);
    EXPECT_EQ(menuButton->menu()->actions().first()->text(), QStringLiteral("Items of the category"));
    menuButton->menu()->actions().first()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* list = qobject_cast<ListRoute*>(pages.last().data());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->title(), QStringLiteral("Items of the category"));
    const int before = page->form()->state()->refreshCount;
    list->pop();
    ASSERT_TRUE(waitUntil([&] { return page->form()->state()->refreshCount == before + 1; }));
}

TEST_F(RowFormWidgetTest, ReferenceSearchFiltersAndCreatesTheReferencedRow) {
    openForm(QStringLiteral("I2"), true);
    spawn(state()->searchReference(QStringLiteral("CATEGORY")));
    ReferenceDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<ReferenceDialog*>()) != nullptr; }));
    waitTask(dialog->field()->loaded());
    EXPECT_EQ(dialog->field()->shownLabels(), (QStringList{"Garden", "Kitchen"}));
    // Upper case and blanks around the search are ignored.
    dialog->field()->searchField()->setText(QStringLiteral("  KIT "));
    EXPECT_EQ(dialog->field()->shownLabels(), QStringList{"Kitchen"});
    dialog->field()->searchField()->setText(QStringLiteral("zzz"));
    EXPECT_EQ(dialog->field()->emptyText(), QStringLiteral("No results found"));
    ASSERT_TRUE(waitUntil([&] { return dialog->field()->createButton()->isVisible(); }));
    EXPECT_EQ(dialog->field()->createButton()->text(), QStringLiteral("Create Categories item"));
    QTest::mouseClick(dialog->field()->createButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    auto* created = qobject_cast<FormRoute*>(pages.last().data());
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->fields().returnKey);
    ASSERT_TRUE(waitUntil([&] { return created->form()->state()->topBar() != nullptr; }));
    created->form()->state()->getTextController(QStringLiteral("NAME"))->setText(QStringLiteral("Attic"));
    QTest::mouseClick(created->form()->state()->button(QStringLiteral("formSave")), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return state()->referenceLabels.at(QStringLiteral("CATEGORY")) == QStringLiteral("Attic"); }));
    const QString newKey = state()->values.at(QStringLiteral("CATEGORY")).rawValue();
    EXPECT_EQ(cell(QStringLiteral("CATEGORIES"), newKey, QStringLiteral("NAME")), QStringLiteral("Attic"));
    EXPECT_TRUE(state()->hasUnsavedChanges());
}

// With nothing to offer (here the rows could not be read), the list says why: nothing at all
// while the search is empty, nothing found once anything is typed, blanks included.
TEST_F(RowFormWidgetTest, AnEmptySuggestionListSaysWhetherASearchFoundNothing) {
    ReferenceSuggestionField::Fields fields;
    fields.store = front;
    fields.targetSheet = QStringLiteral("NO_SUCH_SHEET");
    auto* field = new ReferenceSuggestionField(fields, window.get());
    field->show();
    waitTask(field->loaded());
    auto* shown = field->findChild<QLabel*>(QStringLiteral("suggestionEmpty"));
    ASSERT_NE(shown, nullptr);
    const struct {
        QString typed;
        QString text;
    } steps[] = {{QString(), QStringLiteral("No items available")},
                 {QStringLiteral("   "), QStringLiteral("No results found")},
                 {QStringLiteral("kit"), QStringLiteral("No results found")},
                 {QString(), QStringLiteral("No items available")}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed.toStdString());
        field->searchField()->setText(step.typed);
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(shown->text(), step.text);
    }
}

// The create entry names the target sheet: a long sheet label is shortened to the field's width
// (whole in the tooltip) instead of widening the dialog past the window.
TEST_F(RowFormWidgetTest, TheCreateEntryOfALongSheetLabelKeepsToTheFieldsWidth) {
    const QString longLabel =
        QStringLiteral("Categories of the things the shop sells, as the buyers of the year set them");
    addToSchema(R"(["","LABEL","Categories"])", R"(,["","LABEL","Categories of the things the shop sells, as the )"
                                                R"(buyers of the year set them"])");
    ReferenceSuggestionField::Fields fields;
    fields.store = front;
    fields.targetSheet = QStringLiteral("CATEGORIES");
    fields.onCreate = [] {};
    QWidget holder(window.get());
    auto* column = new QVBoxLayout(&holder);
    auto* field = new ReferenceSuggestionField(fields, &holder);
    column->addWidget(field);
    holder.resize(300, 400);
    holder.show();
    ASSERT_TRUE(waitUntil([&] { return field->createButton()->isVisible(); }));
    processEventsFor(std::chrono::milliseconds(10));
    EXPECT_LE(holder.minimumSizeHint().width(), 300);
    EXPECT_LE(field->createButton()->geometry().right(), field->width());
    EXPECT_EQ(field->createButton()->toolTip(), QStringLiteral("Create ") + longLabel + QStringLiteral(" item"));
    EXPECT_TRUE(field->createButton()->text().endsWith(QChar(0x2026)));
}

// The suggestion rows as a user meets them: each kept suggestion drawn in its place, one row
// height apart across the whole width, found again under the pointer and chosen by a click; from
// the search, Down enters the rows, End and Home reach the last and the first, Tab leaves without
// moving, and Enter chooses the current row.
TEST_F(RowFormWidgetTest, SuggestionRowsShowAndChooseWhatTheSearchKept) {
    std::optional<FormSuggestionItem> chosen;
    ReferenceSuggestionField::Fields fields;
    fields.store = front;
    fields.targetSheet = kItems;
    fields.onSelected = [&chosen](FormSuggestionItem item) { chosen = item; };
    auto* field = new ReferenceSuggestionField(fields, window.get());
    field->resize(400, 400);
    field->show();
    waitTask(field->loaded());
    const QList<FormSuggestionItem> all = waitTask(front->getSuggestions(kItems));
    ASSERT_EQ(all.size(), 3);
    QAbstractItemView* rows = field->list();
    for (const QString& typed : {QString(), QStringLiteral("o"), QString::fromUtf8(" ÉLAN"), QStringLiteral("zzz")}) {
        SCOPED_TRACE(typed.toStdString());
        field->searchField()->setText(typed);
        processEventsFor(std::chrono::milliseconds(5));
        QList<FormSuggestionItem> expected;
        QStringList labels;
        for (const FormSuggestionItem& item : all) {
            if (!item.label.toLower().contains(typed.trimmed().toLower())) continue;
            expected.append(item);
            labels.append(item.label);
        }
        EXPECT_EQ(field->shownLabels(), labels);
        ASSERT_EQ(rows->model()->rowCount(), expected.size());
        for (int r = 0; r < expected.size(); ++r) {
            const QModelIndex index = rows->model()->index(r, 0);
            EXPECT_EQ(index.data(Qt::UserRole).toString(), expected[r].id);
            const QRect place = rows->visualRect(index);
            EXPECT_EQ(place, QRect(0, r * 44, rows->viewport()->width(), 44));
            EXPECT_EQ(rows->indexAt(place.center()).row(), r);
        }
        if (expected.isEmpty()) continue;
        chosen.reset();
        const QRect last = rows->visualRect(rows->model()->index(int(expected.size()) - 1, 0));
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, last.center());
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->id, expected.last().id);
    }

    field->searchField()->clear();
    processEventsFor(std::chrono::milliseconds(5));
    ASSERT_EQ(rows->model()->rowCount(), 3);
    QTest::keyClick(field->searchField(), Qt::Key_Down);
    EXPECT_EQ(rows->currentIndex().row(), 0);
    QTest::keyClick(rows, Qt::Key_End);
    EXPECT_EQ(rows->currentIndex().row(), 2);
    QTest::keyClick(rows, Qt::Key_Home);
    EXPECT_EQ(rows->currentIndex().row(), 0);
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Tab);
    EXPECT_EQ(rows->currentIndex().row(), 1);
    chosen.reset();
    QTest::keyClick(rows, Qt::Key_Return);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->id, all[1].id);
}

}  // namespace form_test
