// Every structure dialog as a user meets it, in English and French, over a narrow window and a
// laptop's: buttons show their whole text. Set GRIDLARK_SCREENSHOT_DIR to keep a picture of each.
#include "structure_fixtures.h"
#include "support/test_support.h"

#include "l10n/app_localizations.h"
#include "structure/column_settings_dialog.h"
#include "structure/create_empty_sheet_dialog.h"
#include "structure/sheet_editor_dialog.h"
#include "structure/structure_form_widget.h"
#include "ui/accessible_names.h"
#include "ui/clipped_scrollable.h"
#include "ui/dialog_support.h"
#include "views/editor/views_editor.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <functional>

namespace gridlark::test {
namespace dialog_pictures_test {

// Builds the structure dialogs over real windows and measures the resulting widgets: names for
// assistive tools, button widths, focus, and height and width against the scrolled content. Tables
// of looks pair a name with a function that builds one dialog on a given window, and loops run
// them over widths and languages. Each round installs its language on a new window before the
// dialog is built, then deletes the dialog before the window goes out of scope. Pictures are
// written only when the environment names a directory, which is created if needed.
void keepPicture(QWidget* widget, const QString& name) {
    const QByteArray dir = qgetenv("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
    // The whole scrolling content too, to see the sections below the fold.
    if (auto* scroll = widget->findChild<ClippedScrollable*>(); scroll && scroll->widget()) {
        QWidget* content = scroll->widget();
        // The content is resized in place to its full preferred height, because a grab covers only
        // the widget's current size. It is not set back afterwards.
        content->resize(content->width(), content->sizeHint().height());
        content->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral("_content.png"));
    }
}

// Picks an entry by its data, as a user would. Setting the index from code does not emit
// `activated`, which Qt keeps for user choices, so the signal is emitted by hand for the dialog to
// react. The data must exist in the combo: `findData` gives -1 otherwise, which clears the choice.
void choose(ChoiceField* field, const QString& data) {
    field->combo()->setCurrentIndex(field->combo()->findData(data));
    emit field->combo()->activated(field->combo()->currentIndex());
}

// Every control of the dialogs has a name for assistive tools (as the application names its icon
// buttons), and their buttons show their whole text.
TEST(StructureDialogPictures, ButtonsShowTheirWholeTextAndEveryControlIsNamedInBothLanguages) {
    // Comes before any dialog is built, so that the names are in place when the buttons are
    // checked.
    installAccessibleButtonNames();
    // A copy of the fixture's schema, since a virtual column and an action are added to it below.
    auto meta = std::make_shared<MetaDatas>(*inspectionsSchema());
    meta->descriptors.at("INSPECTIONS")
        .virtualColumns.insert_or_assign("DAYS", computed("DAYS", "NUMBER", "Days", "1"));
    meta->descriptors.at("INSPECTIONS").actions = {ActionDescriptor{ActionType::email, "TITLE"}};
    // A reference into the schema held by `meta`, also captured by the looks below: both must stay
    // in place until the last dialog has been built.
    const auto& inspections = meta->descriptors.at("INSPECTIONS");
    struct Look {
        const char* name;
        std::function<QDialog*(QWidget*)> open;
    };
    // The lambdas capture the locals by reference, which is fine as they are called only within
    // this test. An empty optional opens a column dialog for a new column, an existing descriptor
    // opens it for editing. Some looks also choose a type or tick a box, so that the dialog is
    // checked in that state and not only as first opened.
    const QList<Look> looks = {
        {"column_reference",
         [&](QWidget* w) {
             auto* d = new ColumnSettingsDialog(inspections.columns.at("ROOM"), meta, "INSPECTIONS", w);
             return d;
         }},
        {"column_string",
         [&](QWidget* w) {
             auto* d = new ColumnSettingsDialog(std::nullopt, meta, "INSPECTIONS", w);
             d->sequenceBox()->setChecked(true);
             return d;
         }},
        {"column_annotation",
         [&](QWidget* w) {
             auto* d = new ColumnSettingsDialog(std::nullopt, meta, "INSPECTIONS", w);
             choose(d->typeField(), "ANNOTATION");
             return d;
         }},
        {"virtual_date",
         [&](QWidget* w) {
             auto* d = new VirtualColumnSettingsDialog(std::nullopt, meta, "INSPECTIONS", nullptr, w);
             choose(d->typeField(), "DATE");
             d->includeTimeBox()->setChecked(true);
             return d;
         }},
        {"sheet_editor", [&](QWidget* w) { return new SheetEditor(inspections, "INSPECTIONS", meta, w); }},
        {"view_editor",
         [&](QWidget* w) {
             const FormDescriptor view{"INSPECTIONS", "Visits", "", "", {"TITLE", "ROOM"}, "", true};
             return new ViewEditor(view, meta, std::nullopt, nullptr, w);
         }},
        {"new_sheet",
         [&](QWidget* w) {
             return new CreateEmptySheetDialog([](QString) -> Task<void> { co_return; }, {"Sites"}, w);
         }},
    };
    // Two widths, two languages and seven looks make 28 dialogs. The picture's name joins the
    // three, for example `fr_420_sheet_editor`.
    for (const int width : {420, 1000})
        for (const char* language : {"en", "fr"}) {
            for (const Look& look : looks) {
                QWidget window;
                window.resize(width, 760);
                if (QLatin1String(language) == QLatin1String("fr"))
                    AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
                else
                    AppLocalizations::install(&window, std::make_shared<AppLocalizationsEn>());
                window.show();
                QDialog* dialog = look.open(&window);
                dialog->show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
                // Leaves time for pending layout and paint events, so that the sizes read below
                // are settled.
                QTest::qWait(50);
                const QString name = QString::fromLatin1(language) + QLatin1Char('_') + QString::number(width) +
                                     QLatin1Char('_') + QString::fromLatin1(look.name);
                keepPicture(dialog, name);
                // Only visible line edits, combo boxes and buttons count; check boxes and tool
                // buttons are included as they derive from QAbstractButton. Controls hidden in the
                // current state of the dialog are passed over.
                for (QWidget* control : dialog->findChildren<QWidget*>()) {
                    if (!control->isVisible() ||
                        !(qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control) ||
                          qobject_cast<QAbstractButton*>(control)))
                        continue;
                    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
                    ASSERT_TRUE(face);
                    EXPECT_FALSE(face->text(QAccessible::Name).isEmpty())
                        << name.toStdString() << " " << control->objectName().toStdString();
                }
                for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                    if (!button->isVisible()) continue;
                    // The size hint is the width the button asks for to show its text, so a
                    // narrower button would cut it.
                    EXPECT_GE(button->width(), button->sizeHint().width())
                        << name.toStdString() << " " << button->text().toStdString();
                }
                // Deleting the dialog takes it out of its parent's children, so the window does
                // not delete it again when it goes out of scope.
                delete dialog;
            }
        }
}

// Opened as the application opens them, over a narrow window and a laptop's: the focus is in the
// first field, and the dialog is as tall as its content (no empty scrolling space below the
// fields, nothing hidden while the screen has room), whole on the screen; the content is no wider
// than the dialog's scrolling area, which never scrolls sideways (a long French check box text
// used to cut every field of the sheet editor at its right edge).
TEST(StructureDialogs, OpenFocusedOnTheirFirstFieldAndAsTallAsTheirContent) {
    auto meta = std::make_shared<MetaDatas>(*inspectionsSchema());
    const auto& inspections = meta->descriptors.at("INSPECTIONS");
    // `firstField` is the object name of the widget expected to have the focus once the dialog is
    // open.
    struct Look {
        const char* name;
        std::function<QDialog*(QWidget*)> open;
        const char* firstField;
    };
    const QList<Look> looks = {
        {"new column", [&](QWidget* w) { return new ColumnSettingsDialog(std::nullopt, meta, "INSPECTIONS", w); },
         "columnLabel"},
        {"reference column",
         [&](QWidget* w) { return new ColumnSettingsDialog(inspections.columns.at("ROOM"), meta, "INSPECTIONS", w); },
         "columnLabel"},
        {"new virtual column",
         [&](QWidget* w) { return new VirtualColumnSettingsDialog(std::nullopt, meta, "INSPECTIONS", nullptr, w); },
         "columnLabel"},
        {"sheet editor", [&](QWidget* w) { return new SheetEditor(inspections, "INSPECTIONS", meta, w); },
         "sheetLabel"},
        {"new sheet",
         [&](QWidget* w) { return new CreateEmptySheetDialog([](QString) -> Task<void> { co_return; }, {"Sites"}, w); },
         "sheetLabel"},
    };
    // Runs 20 combinations: two widths, two languages and five looks. The trace below names the
    // current one in any failure message.
    for (const int width : {480, 1280})
        for (const char* language : {"en", "fr"})
            for (const Look& look : looks) {
                SCOPED_TRACE(std::string(look.name) + " " + language + " " + std::to_string(width));
                QWidget window;
                window.resize(width, 760);
                if (QLatin1String(language) == QLatin1String("fr"))
                    AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
                else
                    AppLocalizations::install(&window, std::make_shared<AppLocalizationsEn>());
                window.show();
                QDialog* dialog = look.open(&window);
                // Opens through the helper and not with a plain `show()`, as the size and place it
                // gives the dialog are part of what is checked.
                openDialogWindow(dialog);
                ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
                QTest::qWait(50);
                // Asserted before the next line reads the widget's name, which would crash on
                // null.
                ASSERT_NE(dialog->focusWidget(), nullptr);
                EXPECT_EQ(dialog->focusWidget()->objectName(), QString::fromLatin1(look.firstField));

                const QRect screen = dialog->screen()->availableGeometry();
                EXPECT_TRUE(screen.contains(dialog->geometry()));
                // A dialog without a scrolling area skips the measures below; its focus and its
                // place on the screen are still checked.
                if (auto* scroll = dialog->findChild<ClippedScrollable*>()) {
                    QWidget* content = scroll->widget();
                    const int viewport = scroll->viewport()->height();
                    // Wrapping texts make the height depend on the width, so the content is asked
                    // for its height at the viewport's actual width. Content without such a
                    // dependency gives its plain size hint.
                    const int needed = content->hasHeightForWidth()
                                           ? content->heightForWidth(scroll->viewport()->width())
                                           : content->sizeHint().height();
                    // Content may be hidden only once the dialog can grow no more. With a screen
                    // 800 high and a maximum height of 900, the limit is min(900, 752) = 752: a
                    // dialog of 752 may scroll, one of 600 must show everything.
                    const bool tallest = dialog->height() >= std::min(dialog->maximumHeight(), screen.height() - 48);
                    if (!tallest) EXPECT_LE(needed, viewport) << "content hidden though the screen has room";
                    // Up to 16 pixels of spare height are accepted: a viewport of 600 passes with
                    // content of 590 and fails with 580. When the content scrolls, the difference
                    // is negative and passes.
                    EXPECT_LE(viewport - needed, 16) << "empty space under the fields";
                    // The minimum size hint is the narrowest the content's layout can go. If that
                    // exceeds the viewport, the right edge is out of reach, since the area does
                    // not scroll sideways.
                    EXPECT_LE(content->minimumSizeHint().width(), scroll->viewport()->width())
                        << "content cut at the right";
                }
                delete dialog;
            }
}

// Long accented labels (a pair of references, the sheet a pair is pinned to) wrap or are cut in
// their box: the sheet editor over a narrow window never grows wider than its scrolling area.
TEST(StructureDialogs, TheSheetEditorWithLongLabelsFitsANarrowWindow) {
    const QString s = QStringLiteral("STRING");
    const QString sites = QStringLiteral("Sites géographiques des établissements régionaux d'Île-de-France");
    // VISITS refers to SITES directly and also to BATS, which has its own reference to SITES. This
    // gives the sheet editor the related references SITE and BAT, whose pair mode is set below.
    const auto meta = schemaOf({
        {"SITES", sheetOf(sites, {stored("NAME", s, "Nom")})},
        {"BATS",
         sheetOf("Bâtiments", {stored("NAME", s, "Nom"),
                               refColumn("SITE", "Site géographique de rattachement administratif", "SITES", true)})},
        {"VISITS",
         sheetOf("Interventions préventives sur les équipements électriques",
                 {stored("TITLE", s, "Numéro"), refColumn("SITE", "Site géographique de rattachement", "SITES"),
                  refColumn("BAT", "Bâtiment concerné par l'intervention", "BATS")})},
    });
    // Both modes are measured because pinning adds a combo box to the pair, with long sheet labels
    // to fit in.
    for (const PairMode mode : {PairMode::autoMode, PairMode::pin}) {
        SCOPED_TRACE(int(mode));
        QWidget window;
        window.resize(480, 760);
        AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
        window.show();
        auto* dialog = new SheetEditor(meta->descriptors.at("VISITS"), "VISITS", meta, &window);
        openDialogWindow(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        // Run to its end before the mode is set, so that the section's computed state is there
        // when the dialog is rebuilt.
        waitTask(dialog->_computeSectionState());
        // The mode is set on the state behind the widgets, so `rebuild()` has to follow for the
        // dialog to show it.
        dialog->state().setPairMode("SITE", "BAT", mode);
        dialog->rebuild();
        QTest::qWait(50);
        // The level choice exists only for a pinned pair; this confirms that the rebuild took the
        // mode into account before the width is measured.
        EXPECT_EQ(dialog->findChildren<QComboBox*>(QStringLiteral("pinLevel")).size(), mode == PairMode::pin ? 1 : 0);
        auto* scroll = dialog->findChild<ClippedScrollable*>();
        ASSERT_TRUE(scroll);
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width())
            << "content cut at the right";
        delete dialog;
    }
}

// The ordered-pair switch of the sheet editor: its text, which wraps, names the box for assistive
// tools, and a click on it ticks and unticks the box as a click on the box does.
TEST(StructureDialogs, ThePairSwitchTextNamesAndTicksItsBox) {
    auto meta = std::make_shared<MetaDatas>(*inspectionsSchema());
    QWidget window;
    window.resize(480, 760);
    AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
    window.show();
    auto* dialog = new SheetEditor(meta->descriptors.at("INSPECTIONS"), "INSPECTIONS", meta, &window);
    openDialogWindow(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // `findChild` gives one box of this name, and the test takes it to belong to the first shown
    // pair, whose state is read below. Keep that in mind when adding pairs to the fixture's
    // schema.
    auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("pairOrdered"));
    ASSERT_TRUE(box);
    // The box and its text are separate widgets held by a WrappingCheckBox, reached here as the
    // parent of the box.
    auto* line = qobject_cast<WrappingCheckBox*>(box->parentWidget());
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->text()->text().startsWith(QStringLiteral("Ordonné : ")));
    EXPECT_EQ(box->accessibleName(), line->text()->text());
    const QList<ReferencePair> pairs = dialog->state().shownPairs();
    // Must not be empty, as `first()` is called on it next.
    ASSERT_FALSE(pairs.isEmpty());
    const bool before = dialog->state().isPairOrdered(pairs.first().first, pairs.first().second);
    // The starting value is read, not assumed, and two clicks cover both directions: from false,
    // the first must give true and the second false again.
    for (const bool expected : {!before, before}) {
        // The box is built again on each change: look it up each time.
        line = qobject_cast<WrappingCheckBox*>(
            dialog->findChild<QCheckBox*>(QStringLiteral("pairOrdered"))->parentWidget());
        // Clicks the centre of the text, not the box, so the change can only come from the text
        // passing the click on.
        QTest::mouseClick(line->text(), Qt::LeftButton, {}, line->text()->rect().center());
        // Lets the dialog build its widgets again before the next round looks up the box.
        processEventsFor(std::chrono::milliseconds(20));
        EXPECT_EQ(dialog->state().isPairOrdered(pairs.first().first, pairs.first().second), expected);
    }
    delete dialog;
}

}  // namespace
}  // namespace gridlark::test
