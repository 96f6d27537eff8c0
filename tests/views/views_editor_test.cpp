/*
 * Exercises the editing of views at three levels: the list of cards, the dialog for one view, and
 * the page that writes lists into the schema. Dialog and confirmation answers are queued
 * beforehand, so an editing step runs to its end without a person; an answer must be queued before
 * the step that takes it. The card editor hands its complete list to a save callback, which the
 * fixture collects in `saved`. The page instead passes an edit to a schema access, whose results
 * the last test collects. Layout tests let the event loop run before they measure.
 */
#include "forms_fixture_link.h"

#include "store/front/front_store.h"
#include "ui/accessible_names.h"
#include "ui/plain_text_labels.h"
#include "views/editor/views_editor.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTest>
#include <memory>

namespace views_editor_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// The fields in order are sheet, label, reference column, condition, columns, sort column and
// whether the sort is ascending. This one shows NAME and leaves the reference, condition and sort
// empty.
FormDescriptor view(const char* label, const char* sheet = "ITEMS") {
    return FormDescriptor{
        QString::fromUtf8(sheet), QString::fromUtf8(label), {}, {}, {QStringLiteral("NAME")}, {}, true};
}

// The flag is a pointer so that one access can be switched between failing and working after it
// has been handed over. A failing write throws before the append and leaves no entry. Both
// pointers must stay valid until the task has finished; the schema is taken by value, so the task
// owns it.
Task<void> record(QList<MetaDatas>* written, const bool* fail, MetaDatas schema) {
    if (*fail) throw std::runtime_error("the service refused");
    written->append(std::move(schema));
    co_return;
}

Task<void> keep(QList<QList<FormDescriptor>>* saved, QList<FormDescriptor> list) {
    saved->append(std::move(list));
    co_return;
}

QStringList labels(const QList<FormDescriptor>& views) {
    QStringList out;
    for (const FormDescriptor& v : views) out.append(v.label);
    return out;
}

}  // namespace

class ViewsEditorTest : public FormsFixture {
protected:
    void SetUp() override {
        FormsFixture::SetUp();
        // The schema comes from `front`, so the base set-up has to run first. The queue of dialog
        // answers is static: an answer left over from another test would be taken by the first
        // dialog here.
        meta = waitTask(front->getMetadatas());
        ViewsEditor::scriptedDialogAnswers().clear();
    }
    // The window is the editor's parent and deletes it, so callers must not. The callback refers
    // to the fixture's `saved`, to which each reported list is appended.
    ViewsEditor* editor(QList<FormDescriptor> views) {
        auto* e = new ViewsEditor(
            views, [this](QList<FormDescriptor> list) { return keep(&saved, std::move(list)); }, meta, std::nullopt,
            front, window.get());
        e->show();
        return e;
    }
    std::shared_ptr<const MetaDatas> meta;
    QList<QList<FormDescriptor>> saved;
};

TEST_F(ViewsEditorTest, EveryChangeReportsTheWholeList) {
    ViewsEditor* e = editor({view("A"), view("B"), view("C")});
    ViewsEditor::scriptedDialogAnswers().push_back(view("D"));
    waitTask(e->_addView());
    ViewsEditor::scriptedDialogAnswers().push_back(view("B2"));
    waitTask(e->_updateView(1));
    ViewsEditor::scriptedDialogAnswers().push_back(std::nullopt);  // cancelled: nothing changes
    waitTask(e->_updateView(0));
    // The target is a gap between cards, counted before the card is taken out: with four cards, 4
    // is the gap after the last. A, B2, C, D becomes B2, C, D, A, and moving 3 to 0 restores the
    // first order.
    waitTask(e->_reorderView(0, 4));  // the first card dropped at the end
    waitTask(e->_reorderView(3, 0));  // and back to the top
    scriptedConfirmations().nextAnswers.push_back(false);
    waitTask(e->_removeView(1));
    scriptedConfirmations().nextAnswers.push_back(true);
    waitTask(e->_removeView(1));
    const QList<QStringList> expected = {
        {"A", "B", "C", "D"}, {"A", "B2", "C", "D"}, {"B2", "C", "D", "A"}, {"A", "B2", "C", "D"}, {"A", "C", "D"}};
    // Seven steps give five lists, since the cancelled dialog and the refused deletion report
    // nothing. An extra save for either would shift the lists after it.
    ASSERT_EQ(saved.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) EXPECT_EQ(labels(saved[i]), expected[i]) << i;
    ASSERT_EQ(scriptedConfirmations().requests.size(), 2);
    EXPECT_EQ(scriptedConfirmations().requests.first().title, QStringLiteral("Delete view"));
    EXPECT_EQ(scriptedConfirmations().requests.first().message,
              QStringLiteral("Are you sure you want to delete the view \"B2\"?"));
    EXPECT_FALSE(e->saving());
    EXPECT_TRUE(e->addButton()->isEnabled());
}

// A view named as markup by whoever wrote the schema shows on its card as written, whole or
// shortened, as the application lays out every label: not as a heading, nor as a picture read
// from this machine.
TEST_F(ViewsEditorTest, AViewsNameWrittenAsMarkupShowsAsWritten) {
    installPlainTextLabels();
    const QString name = QStringLiteral("<h1>x</h1><img src=\"file:///etc/passwd\">");
    ViewsEditor* e = editor({view(name.toUtf8().constData())});
    int showing = 0;
    // Labels may get their text or format after the editor is shown, so the search is repeated
    // every 10 ms, for about 3 seconds at most, until one matches.
    for (int i = 0; i < 300 && showing == 0; ++i) {
        for (QLabel* label : e->findChildren<QLabel*>()) {
            // A shortened label may have lost part of the name, so it is also recognised by a tool
            // tip that holds the whole name.
            if (!label->text().startsWith(QStringLiteral("<h1>")) && label->toolTip() != name) continue;
            ++showing;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        if (showing == 0) QTest::qWait(10);
    }
    // Without this the test would pass when no label was found, as the format check sits inside
    // the search.
    EXPECT_GT(showing, 0);
}

TEST_F(ViewsEditorTest, ExpandedCardTellsThePartsOfTheView) {
    // As the application names its icon buttons.
    installAccessibleButtonNames();
    FormDescriptor v{QStringLiteral("ITEMS"),
                     QStringLiteral("Cheap"),
                     QStringLiteral("CATEGORY"),
                     QStringLiteral("PRICE < 10"),
                     {QStringLiteral("NAME"), QStringLiteral("PRICE")},
                     QStringLiteral("PRICE"),
                     false};
    ViewsEditor* e = editor({v});
    // The details are worded with column labels, not codes: CATEGORY reads "Category". The
    // condition is checked for its prefix and its column label, which leaves the wording of the
    // comparison free.
    const QStringList details = e->detailsOf(0);
    ASSERT_EQ(details.size(), 4);
    EXPECT_EQ(details[0], QStringLiteral("Reference column: Category"));
    EXPECT_TRUE(details[1].startsWith(QStringLiteral("Condition: "))) << details[1].toStdString();
    EXPECT_TRUE(details[1].contains(QStringLiteral("Price"))) << details[1].toStdString();
    EXPECT_EQ(details[2], QStringLiteral("Columns to display: Name, Price"));
    EXPECT_EQ(details[3], QStringLiteral("Sort: Price (Descending)"));
    // Each of the card's icon buttons says what it does, to the eye and to assistive tools.
    const QList<QToolButton*> buttons = e->findChildren<QToolButton*>(QRegularExpression(QStringLiteral("View$")));
    ASSERT_EQ(buttons.size(), 3);
    for (QToolButton* button : buttons) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(button->toolTip().isEmpty());
        QAccessibleInterface* named = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(named);
        EXPECT_FALSE(named->text(QAccessible::Name).isEmpty());
    }
}

TEST_F(ViewsEditorTest, ViewDialogValidatesAndBuildsTheView) {
    struct Case {
        const char* name;
        // With a parent sheet the view belongs to that sheet's form and needs a reference column;
        // without one it is a main view and needs none.
        std::optional<QString> parent;
        const char* label;
        const char* sheet;  // "" for none
        std::optional<QString> refPath;
        QStringList errors;  // label, sheet, reference path
    };
    const std::vector<Case> cases = {
        {"nothing given",
         std::nullopt,
         "  ",
         "",
         std::nullopt,
         {"Please enter a view label", "Please select a view sheet", ""}},
        {"form view without its path",
         QStringLiteral("CATEGORIES"),
         "Mine",
         "ITEMS",
         std::nullopt,
         {"", "", "Please select a reference column"}},
        {"main view complete", std::nullopt, " Mine ", "ITEMS", std::nullopt, {"", "", ""}},
        {"form view complete", QStringLiteral("CATEGORIES"), "Mine", "ITEMS", QStringLiteral("CATEGORY"), {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewEditor dialog(std::nullopt, meta, c.parent, front, window.get());
        dialog.labelField()->setText(QString::fromUtf8(c.label));
        // An empty name stands for never having chosen a sheet, so the change handler is not
        // called at all.
        if (*c.sheet) dialog._onViewSheetNameChanged(QString::fromUtf8(c.sheet));
        if (c.refPath) {
            // Checked first because findData gives -1 for a path that is not offered, which would
            // silently select nothing.
            ASSERT_TRUE(dialog._getAvailableRefPaths().contains(*c.refPath));
            dialog.refPathField()->setCurrentIndex(dialog.refPathField()->findData(*c.refPath));
            // Setting the index from code does not emit `activated`, which Qt keeps for a choice
            // made by the user, so it is emitted by hand to let the dialog take the choice.
            emit dialog.refPathField()->activated(dialog.refPathField()->currentIndex());
        }
        const bool saved = dialog._save();
        EXPECT_EQ(saved, c.errors == QStringList({"", "", ""}));
        EXPECT_EQ(dialog.errorOf(QStringLiteral("label")), c.errors[0]);
        EXPECT_EQ(dialog.errorOf(QStringLiteral("sheet")), c.errors[1]);
        EXPECT_EQ(dialog.errorOf(QStringLiteral("ref")), c.errors[2]);
        if (saved) {
            // A view may be saved without columns and without condition.
            const FormDescriptor expected{QStringLiteral("ITEMS"),
                                          QStringLiteral("Mine"),
                                          c.refPath.value_or(QString()),
                                          QString(),
                                          {},
                                          QString(),
                                          true};
            EXPECT_EQ(dialog.result(), expected);
        }
    }
}

TEST_F(ViewsEditorTest, ViewDialogDropsChoicesTheSchemaNoLongerHas) {
    // GONE is not a column of ITEMS and ID is its key, so neither can be chosen; the sheet itself
    // still exists and stays selected.
    const FormDescriptor stale{QStringLiteral("ITEMS"),
                               QStringLiteral("Old"),
                               QStringLiteral("GONE"),
                               QString(),
                               {QStringLiteral("NAME")},
                               QStringLiteral("ID"),
                               false};
    ViewEditor dialog(stale, meta, QStringLiteral("CATEGORIES"), front, window.get());
    EXPECT_EQ(dialog.chosenSheet(), QStringLiteral("ITEMS"));
    EXPECT_FALSE(dialog.chosenRefPath().has_value());
    EXPECT_FALSE(dialog.chosenSortColumn().has_value());  // the key column is never offered
    EXPECT_EQ(dialog.sortColumnField()->currentText(), QStringLiteral("None"));
    // Dropping GONE leaves the reference column empty, and with a parent sheet that alone is
    // enough to refuse the save.
    EXPECT_FALSE(dialog._save());
    // Another sheet empties the columns and the sort column.
    dialog._onViewSheetNameChanged(QStringLiteral("CATEGORIES"));
    EXPECT_TRUE(dialog.chosenColumns().isEmpty());
    EXPECT_FALSE(dialog._getAvailableColumns().contains(QStringLiteral("ID")));
    dialog._onColumnsChanged({QStringLiteral("NAME")});
    EXPECT_EQ(dialog.chosenColumns(), QStringList{QStringLiteral("NAME")});
}

TEST_F(ViewsEditorTest, TheBoxOfCardsIsAsTallAsItsCardsUpTo300Pixels) {
    ViewsEditor* e = editor({view("A"), view("B")});
    processEventsFor(std::chrono::milliseconds(20));
    auto* scroll = e->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const int closed = scroll->height();
    EXPECT_EQ(closed, scroll->widget()->sizeHint().height()) << "every card shows without scrolling";
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    // An opened card makes the box taller instead of scrolling inside it.
    e->findChildren<QToolButton*>(QStringLiteral("expandView")).first()->click();
    // The height is awaited rather than read straight after the click, because the card may take
    // several turns of the event loop to open.
    ASSERT_TRUE(waitUntil([&] { return scroll->height() > closed; }, 15000));
    // The expected height follows the content until 300 and stays there: content of 220 would give
    // 220, content of 450 would give 300.
    EXPECT_EQ(scroll->height(), std::min(300, scroll->widget()->sizeHint().height()));

    ViewsEditor* many = editor({view("1"), view("2"), view("3"), view("4"), view("5"), view("6"), view("7"), view("8"),
                                view("9"), view("10")});
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(many->findChild<QScrollArea*>()->height(), 300);
}

// A long view label (or sheet label) gives way in its card: the card's buttons stay inside the
// box of a narrow editor.
TEST_F(ViewsEditorTest, LongViewAndSheetLabelsAreShortenedInANarrowPage) {
    const QString longLabel = QString(120, QLatin1Char('L'));
    ViewsEditor* e = editor({view(longLabel.toUtf8().constData()), view("Short")});
    e->resize(360, 400);
    processEventsFor(std::chrono::milliseconds(20));
    auto* scroll = e->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The content must not be wider than the visible part, otherwise the buttons at a card's right
    // end could be scrolled out of sight.
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
    for (const char* name : {"expandView", "editView", "deleteView"}) {
        for (QToolButton* b : e->findChildren<QToolButton*>(QString::fromLatin1(name))) {
            // The button's position is relative to its own parent, so it is mapped to the viewport
            // before the two rectangles are compared.
            const QRect place(b->mapTo(scroll->viewport(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(place)) << name;
        }
    }

    // The page's tiles of sheets with long labels: the page does not scroll sideways.
    auto longSheets = std::make_shared<MetaDatas>(meta->clone());
    for (const QString& code : {QStringLiteral("CATEGORIES"), QStringLiteral("ITEMS")})
        longSheets->descriptors.at(code).label += QStringLiteral(" ") + longLabel;
    EditViewsPage page(longSheets, front, std::nullopt, window.get());
    page.resize(360, 700);
    page.show();
    processEventsFor(std::chrono::milliseconds(20));
    for (QScrollArea* area : page.findChildren<QScrollArea*>()) {
        // Hidden areas are skipped, since a widget that has not been shown may not have been laid
        // out and its width would tell nothing.
        if (area->isVisible()) EXPECT_LE(area->widget()->width(), area->viewport()->width());
    }
}

// Not a check: pictures of the views page for a person to look at, when GRIDLARK_SCREENSHOT_DIR is set.
TEST_F(ViewsEditorTest, PicturesOfThePageInBothLanguages) {
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "GRIDLARK_SCREENSHOT_DIR not set";
    for (const bool french : {false, true}) {
        // Installed before the page is built, so that the page creates its texts in French. The
        // page is destroyed at the end of each round, before the next language is set.
        if (french) AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsFr>());
        auto page = std::make_unique<EditViewsPage>(meta, front, std::nullopt, window.get());
        page->show();
        page->openSheetTile(QStringLiteral("CATEGORIES"));
        for (QToolButton* expand : page->findChildren<QToolButton*>(QStringLiteral("expandView"))) expand->click();
        for (const int width : {1280, 480}) {
            page->resize(width, 800);
            processEventsFor(std::chrono::milliseconds(50));
            // Two languages at two widths give four files, such as views_page_fr_480.png.
            page->grab().save(dir + QStringLiteral("/views_page_%1_%2.png").arg(french ? "fr" : "en").arg(width));
        }
    }
    // Puts English back on the window once the French round is over.
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(ViewsEditorTest, ViewDialogTitlesTheConditionOnce) {
    ViewEditor dialog(view("A"), meta, std::nullopt, front, window.get());
    int titles = 0;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Condition")) ++titles;
    EXPECT_EQ(titles, 1);
}

TEST_F(ViewsEditorTest, PageSavesItsListOntoTheSchemaReadJustBefore) {
    // Meanwhile someone renamed a sheet: the save keeps that.
    auto latest = std::make_shared<MetaDatas>(meta->clone());
    latest->descriptors.at(QStringLiteral("CATEGORIES")).label = QStringLiteral("Rooms");
    QList<MetaDatas> written;
    bool failWrites = false;
    SchemaAccess access;
    // Stands in for reading and writing the schema: the edit is applied to `latest` and its result
    // goes to `written`. The result is not stored back, so the second save starts again from the
    // renamed schema rather than from what the first one wrote.
    access.edit = [latest, &written, &failWrites](SchemaAccess::Edit edit) {
        std::optional<MetaDatas> schema = edit(*latest);
        return record(&written, &failWrites, std::move(*schema));
    };
    // Owned here and gone before `written` and `failWrites`, which its schema access refers to:
    // left to the window, it would outlive them until the fixture's tear-down.
    auto owned = std::make_unique<EditViewsPage>(meta, front, access, window.get());
    EditViewsPage* page = owned.get();
    page->show();
    EXPECT_EQ(page->sheetSubtitle(QStringLiteral("CATEGORIES")), QStringLiteral("1 view"));
    EXPECT_EQ(page->sheetSubtitle(QStringLiteral("ITEMS")), QStringLiteral("0 views"));

    failWrites = true;
    // A refused write reaches the caller as an exception and also stays on the page as a message,
    // while the page still counts as unchanged. The later successful saves clear that message.
    EXPECT_THROW(waitTask(page->_saveMainViews({view("X")})), std::runtime_error);
    EXPECT_FALSE(page->changed());
    ASSERT_TRUE(page->errorMessage().has_value());

    failWrites = false;
    waitTask(page->_saveMainViews({view("X"), view("Y")}));
    ViewsEditor* tile = page->openSheetTile(QStringLiteral("ITEMS"));
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->views().isEmpty());
    waitTask(page->_saveFormViews(QStringLiteral("ITEMS"), {view("Z")}));
    // Two and not three, because the refused write threw before it was recorded.
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(labels(written[0].forms), (QStringList{"X", "Y"}));
    EXPECT_EQ(written[0].descriptors.at(QStringLiteral("CATEGORIES")).label, QStringLiteral("Rooms"));
    EXPECT_EQ(labels(written[1].descriptors.at(QStringLiteral("ITEMS")).formDescriptors), QStringList{"Z"});
    // Saving the views of ITEMS must leave those of the other sheet as they were, and CATEGORIES
    // still has its one view.
    EXPECT_EQ(labels(written[1].descriptors.at(QStringLiteral("CATEGORIES")).formDescriptors),
              QStringList{"Items of the category"});
    EXPECT_FALSE(page->errorMessage().has_value());
    EXPECT_TRUE(page->changed());
    EXPECT_EQ(page->sheetSubtitle(QStringLiteral("ITEMS")), QStringLiteral("1 view"));
    // Reopening the tile starts from the last list saved.
    EXPECT_EQ(labels(page->openSheetTile(QStringLiteral("ITEMS"))->views()), QStringList{"Z"});
}

}  // namespace views_editor_test
