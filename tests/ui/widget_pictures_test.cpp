// The shared widgets as a user meets them, in English and French, in a narrow, a medium and a
// wide window. Set GRIDLARK_SCREENSHOT_DIR to keep a picture of each case.
#include "l10n/app_localizations.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"
#include "ui/confirm_dialog.h"
#include "ui/error_page.h"
#include "app/main_window.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace widget_pictures_test {

using namespace gridlark;
using namespace std::chrono_literals;

namespace {

// Does nothing when the variable is unset or empty, so a plain run writes no files and makes the
// same checks. The results of mkpath and save are not looked at: a picture that can't be written
// fails no test.
void keepPicture(const QImage& image, const QString& name) {
    const QByteArray dir = qgetenv("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Looks among the parent's children up to 50 times, 10 ms apart, so for about half a second. qWait
// keeps the event loop running meanwhile, which the dialog needs in order to come up. Returns null
// when the time runs out, so the caller has to check the result before using it.
QDialog* shownConfirmation(QWidget* parent) {
    for (int i = 0; i < 50; ++i) {
        if (auto* box = parent->findChild<QDialog*>(QStringLiteral("confirmDialog")); box && box->isVisible())
            return box;
        QTest::qWait(10);
    }
    return nullptr;
}

}  // namespace

TEST(WidgetPictures, SnackBarsReadAndFitEveryWidth) {
    for (const char* language : {"en", "fr"}) {
        for (const int width : {360, 640, 1280}) {
            // Labels failures and ends the picture's file name: French at 360 gives fr_360, so the
            // undo bar is kept as snack_undo_fr_360.png.
            const QString look = QString::fromLatin1(language) + QLatin1Char('_') + QString::number(width);
            SCOPED_TRACE(look.toStdString());
            MainWindow window{QString::fromLatin1(language)};
            window.resize(width, 480);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            const std::unique_ptr<AppLocalizations> l = lookupAppLocalizations(QString::fromLatin1(language));
            struct Shown {
                const char* name;
                std::function<void(SnackBarHost*)> show;
            };
            // The lambdas hold l by reference, which works because they run inside this iteration,
            // while l is alive. The success text is the same French word in both languages.
            const Shown shown[] = {
                {"success", [](SnackBarHost* h) { h->showSuccess(QStringLiteral("Enregistré")); }},
                {"failure", [&](SnackBarHost* h) { h->showFailure(l->rowNoLongerMatchesServer()); }},
                {"undo",
                 [&](SnackBarHost* h) {
                     h->showMessage(l->elementDeleted(), SnackBarKind::plain, 20s, SnackBarAction{l->undo(), [] {}});
                 }},
            };
            for (const Shown& s : shown) {
                s.show(window.snackBarHost());
                // Lets pending layout and show events run first; the geometry read below could
                // otherwise date from before the new text.
                QApplication::processEvents();
                SnackBarHost* host = window.snackBarHost();
                EXPECT_TRUE(window.rect().contains(host->geometry()));
                // The whole text shows: wrapped, never cut.
                auto* text = host->findChild<QLabel*>(QStringLiteral("snackBarText"));
                // heightForWidth gives the height the wrapped text needs at the label's present
                // width. A text that needs two lines in a label one line high fails here.
                EXPECT_GE(text->height(), text->heightForWidth(text->width()));
                keepPicture(window.grab().toImage(),
                            QStringLiteral("snack_%1_%2").arg(QString::fromLatin1(s.name), look));
            }
        }
    }
}

TEST(WidgetPictures, TheDestructiveConfirmationAndTheErrorPage) {
    for (const char* language : {"en", "fr"}) {
        for (const int width : {360, 640}) {
            const QString look = QString::fromLatin1(language) + QLatin1Char('_') + QString::number(width);
            SCOPED_TRACE(look.toStdString());
            // Going through QByteArray compares the characters; == on two const char pointers
            // would compare addresses.
            const bool french = QByteArray(language) == "fr";
            QWidget parent;
            parent.resize(width, 400);
            parent.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
            ConfirmRequest request{
                french ? QStringLiteral("Supprimer la vue") : QStringLiteral("Delete view"),
                french ? QStringLiteral("Êtes-vous sûr de vouloir supprimer la vue \"Clients actifs\" ?")
                       : QStringLiteral("Are you sure you want to delete the view \"Active clients\"?"),
                french ? QStringLiteral("Supprimer") : QStringLiteral("Delete"),
                french ? QStringLiteral("Annuler") : QStringLiteral("Cancel"), true};
            // The order matters: the task stays pending while the dialog is found, measured and
            // answered, and is awaited after that. Awaiting it first would wait for an answer that
            // nobody gives.
            Task<bool> answer = confirm(&parent, request);
            QDialog* box = shownConfirmation(&parent);
            ASSERT_NE(box, nullptr);
            // The limit is 360 in both passes, since the dialog has to be able to shrink to the
            // narrowest window.
            EXPECT_LE(box->minimumSizeHint().width(), 360);
            keepPicture(box->grab().toImage(), QStringLiteral("confirm_") + look);
            QTest::keyClick(box, Qt::Key_Escape);
            EXPECT_FALSE(waitTask(std::move(answer)));

            // The page is built without a parent, so the unique_ptr deletes it at the end of the
            // pass. make_exception_ptr wraps the exception without throwing it.
            std::unique_ptr<QWidget> page(
                buildErrorPage(std::make_exception_ptr(StoreSheetException("CLI", QStringLiteral("Clients")))));
            if (french) AppLocalizations::install(page.get(), std::make_shared<AppLocalizationsFr>());
            page->resize(width, 300);
            page->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
            keepPicture(page->grab().toImage(), QStringLiteral("error_page_") + look);
        }
    }
}

// The app bar's buttons are white icons on the bar's colour. Under the pointer and pressed, the
// toolkit's light raised panel used to hide the icon (a white square); and a disabled undo looked
// like an enabled one.
TEST(WidgetPictures, AppBarButtonsKeepTheirWhiteIconReadableAndLookDisabledWhenTheyAre) {
    MainWindow window{QStringLiteral("en")};
    auto* page = new QWidget;
    // A white glyph drawn once, as the grid's undo and redo icons are.
    QPixmap glyph(22, 22);
    glyph.fill(Qt::transparent);
    {
        // The painter has to be finished before the pixmap is copied into an icon, hence the inner
        // scope.
        QPainter painter(&glyph);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(3, 3, 16, 16));
    }
    // The object name matters: the button is looked up further down as this name plus Button, so
    // enabledAction is found as enabledActionButton.
    auto addAction = [&](const char* name, bool enabled) {
        auto* action = new QAction(QIcon(glyph), QString::fromLatin1(name), page);
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        page->addAction(action);
    };
    addAction("enabledAction", true);
    addAction("disabledAction", false);
    window.setPage(page);
    window.show();
    QToolButton* enabled = nullptr;
    QToolButton* disabled = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            enabled = window.findChild<QToolButton*>(QStringLiteral("enabledActionButton"));
            disabled = window.findChild<QToolButton*>(QStringLiteral("disabledActionButton"));
            return enabled && disabled && enabled->isVisible() && disabled->isVisible();
        },
        20000));
    // The lightest pixel (the icon's white) and the lightness beside the icon, at the left edge.
    struct Look {
        int icon = 0;
        int beside = 0;
    };
    // grab paints the button afresh in its present state, so a state set just before shows in the
    // image with no wait for a repaint. Lightness runs from 0 for black to 255 for white.
    auto look = [](QToolButton* button) {
        const QImage image = button->grab().toImage();
        Look seen;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) seen.icon = std::max(seen.icon, image.pixelColor(x, y).lightness());
        seen.beside = image.pixelColor(3, image.height() / 2).lightness();
        return seen;
    };
    const Look normal = look(enabled);
    EXPECT_GT(normal.icon, 230);
    EXPECT_LT(normal.beside, 200);
    const struct {
        const char* state;
        bool hover;
        bool down;
    } states[] = {
        {"under the pointer", true, false}, {"pressed", false, true}, {"pressed under the pointer", true, true}};
    for (const auto& state : states) {
        SCOPED_TRACE(state.state);
        // Sets the flags the style reads when it paints, so the result does not depend on where
        // the real mouse pointer is.
        enabled->setAttribute(Qt::WA_UnderMouse, state.hover);
        enabled->setDown(state.down);
        const Look seen = look(enabled);
        keepPicture(
            window.grab().toImage(),
            QStringLiteral("appbar_") + QString::fromLatin1(state.state).replace(QLatin1Char(' '), QLatin1Char('_')));
        EXPECT_GT(seen.icon, 230);    // the white icon is still drawn...
        EXPECT_LT(seen.beside, 200);  // ...on the bar's colour, not on a light panel
    }
    enabled->setAttribute(Qt::WA_UnderMouse, false);
    enabled->setDown(false);
    const Look faded = look(disabled);
    // With a normal icon at 255 the disabled one must stay below 215, so a barely visible fading
    // is not enough.
    EXPECT_LT(faded.icon, normal.icon - 40);
    EXPECT_GT(faded.icon, faded.beside);  // faded, still visible
}

}  // namespace widget_pictures_test
