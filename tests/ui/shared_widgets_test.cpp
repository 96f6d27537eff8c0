#include "support/test_support.h"
#include "l10n/app_localizations.h"
#include "ui/accessible_names.h"
#include "ui/clipped_scrollable.h"
#include "ui/enter_presses_buttons.h"
#include "ui/line_drag_start_listener.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "platform/async.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace shared_widgets_test {

using namespace gridlark;

namespace {

// An item that is wide and counts how often a layout measures it.
class MeasuredItem : public QWidget {
public:
    explicit MeasuredItem(int* measures) : measures_(measures) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        ++*measures_;
        return {3000, 40};
    }

private:
    int* measures_;
};

QList<QWidget*> measuredItems(int count, int* measures) {
    QList<QWidget*> items;
    for (int i = 0; i < count; ++i) items.append(new MeasuredItem(measures));
    return items;
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

}  // namespace

TEST(ClippedScrollable, ARowSizedToItsContentDoesNotMeasureTheItems) {
    int measures = 0;
    QDialog dialog;  // sizes itself to its content
    auto* row = new QHBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("Columns"));
    row->addWidget(label);
    auto* scrollable = new ClippedScrollable(measuredItems(200, &measures), QMargins(8, 4, 8, 4));
    row->addWidget(scrollable);

    measures = 0;
    const QSize rowHint = row->sizeHint();
    EXPECT_EQ(measures, 0);
    EXPECT_EQ(scrollable->sizeHint(), QSize(0, 0));
    EXPECT_EQ(scrollable->minimumSizeHint(), QSize(0, 0));
    EXPECT_LT(rowHint.width(), 3000);  // the items' width is not the row's
    EXPECT_EQ(scrollable->items().size(), 200);
}

TEST(ClippedScrollable, KeepsADraggableScrollbarTwelvePixelsWideWhileThereIsSomethingToScroll) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    int measures = 0;
    QList<QWidget*> few = measuredItems(1, &measures);
    auto* shortList = new ClippedScrollable(few);
    auto* longList = new ClippedScrollable(measuredItems(100, &measures), QMargins(0, 10, 0, 10));
    layout->addWidget(shortList);
    layout->addWidget(longList);
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Always there while there is something to scroll; no empty track over a list that fits.
    EXPECT_TRUE(longList->verticalScrollBar()->isVisible());
    EXPECT_EQ(longList->verticalScrollBar()->width(), ClippedScrollable::kScrollbarThickness);
    EXPECT_EQ(shortList->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(shortList->verticalScrollBar()->isVisible());
    // The insets frame the column: 100 items of 40 pixels and 10 pixels above and below.
    EXPECT_EQ(longList->verticalScrollBar()->maximum() + longList->viewport()->height(), 100 * 40 + 20);

    // Dragging the thumb down scrolls the items.
    QScrollBar* bar = longList->verticalScrollBar();
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    ASSERT_TRUE(thumb.isValid());
    const QPoint grab = thumb.center();
    sendMouse(bar, QEvent::MouseButtonPress, grab, Qt::LeftButton);
    sendMouse(bar, QEvent::MouseMove, grab + QPoint(0, 80), Qt::LeftButton);
    sendMouse(bar, QEvent::MouseButtonRelease, grab + QPoint(0, 80), Qt::NoButton);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(longList->widget()->y(), -bar->value());
}

namespace {

// A list of lines that records the drags its handles start.
class RecordingLines : public QWidget, public LineDragTarget {
public:
    void startLineDrag(int index, QPoint globalPos) override { started.append({index, globalPos}); }
    QList<QPair<int, QPoint>> started;
};

}  // namespace

TEST(LineDragStartListener, APressOnTheHandleStartsDraggingItsLineAtOnce) {
    RecordingLines lines;
    auto* layout = new QHBoxLayout(&lines);
    auto* icon = new QLabel(QStringLiteral("::"));
    auto* handle = new LineDragStartListener(icon, 3);
    auto* frozen = new LineDragStartListener(new QLabel(QStringLiteral("::")), 4, /*enabled=*/false);
    // A handle nested deeper in the line still finds its list.
    auto* line = new QWidget;
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->addWidget(handle);
    layout->addWidget(line);
    layout->addWidget(frozen);
    lines.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&lines));
    QList<int> signalled;
    QObject::connect(handle, &LineDragStartListener::dragStarted, [&](int index) { signalled.append(index); });

    // Pressing on the icon itself reaches the handle; no move is needed.
    QTest::mousePress(handle, Qt::LeftButton, {}, icon->geometry().center());
    ASSERT_EQ(lines.started.size(), 1);
    EXPECT_EQ(lines.started[0].first, 3);
    EXPECT_EQ(lines.started[0].second, handle->mapToGlobal(icon->geometry().center()));
    EXPECT_EQ(signalled, QList<int>{3});
    QTest::mouseRelease(handle, Qt::LeftButton);

    // Other buttons and disabled handles start nothing; a handle follows its line's new place.
    QTest::mousePress(handle, Qt::RightButton);
    QTest::mousePress(frozen, Qt::LeftButton);
    EXPECT_EQ(lines.started.size(), 1);
    handle->setIndex(0);
    QTest::mousePress(handle, Qt::LeftButton);
    ASSERT_EQ(lines.started.size(), 2);
    EXPECT_EQ(lines.started[1].first, 0);
}

TEST(PlainDragProxy, HoldsTheLineUnchangedOnAFlatTransparentSurface) {
    auto* item = new QLabel(QStringLiteral("Amount"));
    item->setFixedSize(120, 30);
    QVariantAnimation lift;
    LineDragDecorator decorate = plainDragProxy;
    std::unique_ptr<QWidget> proxy(decorate(item, 2, &lift));
    auto* plain = qobject_cast<PlainDragProxy*>(proxy.get());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->item(), item);
    EXPECT_EQ(item->parentWidget(), proxy.get());
    EXPECT_EQ(item->text(), QStringLiteral("Amount"));
    EXPECT_EQ(proxy->graphicsEffect(), nullptr);  // no shadow
    EXPECT_TRUE(proxy->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(proxy->autoFillBackground());
    EXPECT_EQ(plain->animationDuration(), std::chrono::milliseconds(200));
    proxy->adjustSize();
    EXPECT_EQ(proxy->size(), QSize(120, 30));  // no margin around the line
}

// A button without text is named for assistive tools by its tooltip, and follows it; a button's
// text and a name set on purpose stay its name.
TEST(AccessibleButtonNames, AnIconButtonIsNamedByItsTooltip) {
    installAccessibleButtonNames();
    const auto nameOf = [](QWidget* widget) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
    };
    QWidget window;
    auto* icon = new QToolButton(&window);
    icon->setToolTip(QStringLiteral("Edit"));
    auto* text = new QPushButton(QStringLiteral("Save"), &window);
    text->setToolTip(QStringLiteral("Saves the row"));
    auto* named = new QToolButton(&window);
    named->setAccessibleName(QStringLiteral("Close the panel"));
    named->setToolTip(QStringLiteral("Close"));
    auto* bare = new QToolButton(&window);
    window.show();
    struct Case {
        QWidget* button;
        QString name;
    };
    const std::vector<Case> cases = {{icon, "Edit"}, {text, "Save"}, {named, "Close the panel"}, {bare, ""}};
    for (const Case& c : cases) EXPECT_EQ(nameOf(c.button), c.name);
    // A later tooltip (a toggle's new state, the language) becomes the name as well.
    icon->setToolTip(QStringLiteral("Modifier"));
    named->setToolTip(QStringLiteral("Fermer"));
    bare->setToolTip(QStringLiteral("Ajouter"));
    EXPECT_EQ(nameOf(icon), QStringLiteral("Modifier"));
    EXPECT_EQ(nameOf(named), QStringLiteral("Close the panel"));
    EXPECT_EQ(nameOf(bare), QStringLiteral("Ajouter"));
}

// Tab passes over a page's scroll area that holds fields or buttons, forwards and backwards; a
// page of text alone keeps it as a stop, so that its keys scroll the text.
TEST(CentredScrollColumn, TabPassesOverTheScrollAreaOfAPageWithStopsOfItsOwn) {
    struct Case {
        const char* name;
        bool withField;
    };
    for (const Case c : {Case{"a page with a field", true}, Case{"a page of text", false}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* outer = new QVBoxLayout(&window);
        auto* back = new QPushButton(QStringLiteral("Back"), &window);
        auto* page = new QWidget(&window);
        outer->addWidget(back);
        outer->addWidget(page);
        const CentredColumn centred = centredScrollColumn(page, 400);
        centred.column->addWidget(new QLabel(QStringLiteral("Gérer les autorisations")));
        QLineEdit* field = nullptr;
        if (c.withField) {
            field = new QLineEdit;
            centred.column->addWidget(field);
        }
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        back->setFocus(Qt::TabFocusReason);
        QTest::keyClick(back, Qt::Key_Tab);
        QWidget* expected = c.withField ? static_cast<QWidget*>(field) : centred.scroll;
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == expected; }));
        QTest::qWait(10);
        EXPECT_EQ(QApplication::focusWidget(), expected);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == back; }));
    }
}

// A page shown by the navigator starts with the focus on its first stop, also when its content
// arrives after it is shown, and again when the page above it leaves; a page of text keeps the
// focus itself; a stop the user moved to stays chosen when the page lays out anew.
TEST(CentredScrollColumn, APageShownStartsOnItsFirstStop) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* navigator = new Navigator(&window);
    layout->addWidget(navigator);
    auto* root = new QWidget;
    navigator->setRoot(root);
    window.resize(500, 400);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    struct Page {
        QWidget* page;
        QVBoxLayout* column;
    };
    const auto pushed = [&] {
        auto* page = new QWidget;
        const CentredColumn centred = centredScrollColumn(page, 400);
        centred.column->addWidget(new QLabel(QStringLiteral("Versions de « Été »")));
        spawn([](Navigator* n, QWidget* p) -> Task<void> {
            Task<QVariant> push = n->push(p);
            co_await std::move(push);
        }(navigator, page));
        return Page{page, centred.column};
    };
    const auto focusIs = [](QWidget* expected) {
        return QTest::qWaitFor([&] { return QApplication::focusWidget() == expected; });
    };
    // The content at once: a disabled button, then the field a user types in.
    Page versions = pushed();
    auto* disabled = new QPushButton(QStringLiteral("Restaurer"));
    disabled->setEnabled(false);
    versions.column->addWidget(disabled);
    auto* name = new QLineEdit;
    auto* second = new QLineEdit;
    versions.column->addWidget(name);
    versions.column->addWidget(second);
    EXPECT_TRUE(focusIs(name));
    // The user's own stop is kept through a later layout.
    second->setFocus(Qt::TabFocusReason);
    versions.column->addWidget(new QLabel(QStringLiteral("Chargé")));
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), second);

    // Text alone: the page keeps the focus; its content arriving later takes it.
    Page later = pushed();
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), later.page);
    auto* arrived = new QPushButton(QStringLiteral("Synchroniser"));
    arrived->hide();
    later.column->addWidget(arrived);
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), later.page);
    arrived->show();
    EXPECT_TRUE(focusIs(arrived));

    // Back to the page below.
    navigator->pop();
    EXPECT_TRUE(focusIs(name));
}

// A page whose content is made anew (a state page refreshing itself every second) keeps the
// keyboard on the control of the same name, or on its first stop when that one is gone.
TEST(CentredScrollColumn, ContentMadeAnewKeepsTheFocusOnTheSameControl) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* back = new QPushButton(QStringLiteral("Back"), &window);
    layout->addWidget(back);
    auto* page = new QWidget(&window);
    layout->addWidget(page);
    const CentredColumn centred = centredScrollColumn(page, 400);
    QWidget* content = nullptr;
    const auto rebuild = [&](const QStringList& buttons) {
        const ShowWhenFilled shown{replaceContent(content, centred.column)};
        auto* v = new QVBoxLayout(content);
        v->addWidget(new QLabel(QStringLiteral("État de la synchronisation")));
        for (const QString& name : buttons) {
            auto* button = new QPushButton(name, content);
            button->setObjectName(name);
            v->addWidget(button);
        }
    };
    rebuild({"sync", "retry"});
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::qWait(10);
    content->findChild<QPushButton*>("retry")->setFocus(Qt::TabFocusReason);
    const auto focusedName = [] {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    };
    rebuild({"sync", "retry"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return focusedName() == "retry" && content->isAncestorOf(QApplication::focusWidget()); }));
    QTest::qWait(20);
    EXPECT_EQ(focusedName(), "retry");
    rebuild({"sync"});
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return focusedName() == "sync" && content->isAncestorOf(QApplication::focusWidget()); }));
    // A control outside the content keeps the focus through a rebuild.
    back->setFocus(Qt::TabFocusReason);
    rebuild({"sync"});
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), back);
}

// The eye of a password field is the stop after its field (even when the field was made a password
// after the next field existed), is named for what a press does in the window's language, shows a
// ring while focused, and Space or Enter shows and hides the password.
TEST(PasswordField, TheEyeIsReachedNamedAndPressedFromTheKeyboard) {
    installEnterPressesButtons(qApp);
    struct Case {
        const char* language;
        std::shared_ptr<const AppLocalizations> catalogue;
        QString show;
        QString hide;
    };
    const std::vector<Case> cases = {
        {"en", std::make_shared<AppLocalizationsEn>(), "Show the password", "Hide the password"},
        {"fr", std::make_shared<AppLocalizationsFr>(), QString::fromUtf8("Afficher le mot de passe"),
         "Masquer le mot de passe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        QWidget window;
        AppLocalizations::install(&window, c.catalogue);
        auto* layout = new QVBoxLayout(&window);
        auto* field = new LabeledField(QStringLiteral("Password"), QString(), &window);
        auto* next = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(next);
        field->makePassword(QStringLiteral("Password"), QStringLiteral("Password"));
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field->edit()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field->edit(), Qt::Key_Tab);
        auto* eye = qobject_cast<QToolButton*>(QApplication::focusWidget());
        ASSERT_NE(eye, nullptr);
        EXPECT_EQ(eye->parentWidget(), field->edit());
        EXPECT_EQ(eye->accessibleName(), c.show);
        const auto ring = [eye] {
            for (QWidget* child : eye->findChildren<QWidget*>())
                if (child->isVisible() && child->geometry() == eye->rect()) return true;
            return false;
        };
        EXPECT_TRUE(ring());
        QTest::keyClick(eye, Qt::Key_Space);
        EXPECT_EQ(field->edit()->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(eye->accessibleName(), c.hide);
        QTest::keyClick(eye, Qt::Key_Return);
        EXPECT_EQ(field->edit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(eye->accessibleName(), c.show);
        QTest::keyClick(eye, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
        EXPECT_FALSE(ring());
        QTest::keyClick(next, Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), eye);
    }
}

}  // namespace shared_widgets_test
