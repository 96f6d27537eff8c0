/*
 * Checks how a removal can be taken back from a snack bar or the undo key, and what the store is
 * told when the offer ends. A fake store and the screen's reload write to one shared log, so the
 * tests can compare the order of calls across both. The controller must be attached to a screen
 * before show() does anything; after that an undo, the store's expiry or finalize() ends what
 * show() began. A manual clock replaces real waiting, and each test makes it before the screen so
 * that the screen's timers run on it.
 */
#include "foundation/fake_home_screen.h"
#include "manual_clock.h"
#include "utils/user_error.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"
#include "ui/cancel_remove_controller.h"
#include "app/main_window.h"
#include "ui/snack_bar_host.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <exception>

namespace cancel_remove_controller_test {

using namespace gridlark;
using namespace std::chrono_literals;
using gridlark::test::FakeHomeScreen;
using gridlark::test::ScopedManualClock;

namespace {

// The store's removal window as the offer sees it; records what it is asked.
class FakeCancelRemoveStore : public CancelRemoveStore {
public:
    // Keeps the callback instead of starting a timer; the test decides through expire() when the
    // window closes.
    void setCancelRemoveExpiredCallback(std::function<void()> callback) override {
        ++callbacksSet;
        expiry = std::move(callback);
    }
    Task<void> cancelLastRemove() override {
        log.push_back(QStringLiteral("cancel"));
        // Waits only if a test asks for it, to keep an undo pending while something else happens.
        if (delay.count() > 0) co_await sleepFor(delay);
        // Cleared before the failure is thrown, so a failed cancel also closes the window and a
        // later expire() calls nothing.
        expiry = nullptr;
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    void resetCancelRemoveState() override {
        log.push_back(QStringLiteral("reset"));
        expiry = nullptr;
    }
    // The store's window closes on its own.
    void expire() {
        // Emptied before the call, so the callback runs at most once and may itself set a new one.
        if (auto callback = std::exchange(expiry, nullptr)) callback();
    }

    std::function<void()> expiry;
    int callbacksSet = 0;
    // The calls in their order. Screen::reload adds to the same list, which is how "cancel" is
    // shown to come before "reload".
    QStringList log;
    std::exception_ptr failure;
    std::chrono::milliseconds delay{0};
};

// A shown window with its page and a controller that is not attached yet; each test attaches it
// itself. The reload callback holds `this`, so a Screen must stay where it was made.
struct Screen {
    explicit Screen(const QString& language = QStringLiteral("en"))
        : window(language), store(std::make_shared<FakeCancelRemoveStore>()) {
        page = new QWidget;
        window.setPage(page);
        window.show();
        // EXPECT and not ASSERT, because the latter returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        controller = std::make_unique<CancelRemoveController>(store, [this] { return reload(); });
    }
    Task<void> reload() {
        store->log.push_back(QStringLiteral("reload"));
        co_return;
    }
    SnackBarHost* bar() { return window.snackBarHost(); }
    // A hidden bar gives an empty text even if its label still holds the last message, so
    // comparing with QString() means that nothing is shown.
    QString shownText() {
        return bar()->isVisible() ? bar()->findChild<QLabel*>(QStringLiteral("snackBarText"))->text() : QString();
    }

    // Members are destroyed from the last to the first: the controller goes while the window and
    // the store still exist.
    MainWindow window;
    QWidget* page;
    std::shared_ptr<FakeCancelRemoveStore> store;
    std::unique_ptr<CancelRemoveController> controller;
};

}  // namespace

TEST(CancelRemoveController, OffersUndoInTheWindowLanguageOnlyOnceAttached) {
    const std::pair<QString, std::pair<QString, QString>> cases[] = {
        {"en", {"Element deleted", "Undo"}},
        {"fr", {"Élément supprimé", "Annuler"}},
    };
    for (const auto& [language, texts] : cases) {
        SCOPED_TRACE(language.toStdString());
        ScopedManualClock clock;
        Screen screen(language);
        // Another message is on the bar beforehand, so a show() that wrongly took effect would be
        // seen replacing it.
        screen.bar()->showSuccess(QStringLiteral("Saved"));

        // Not attached yet: nothing shown, nothing handed to the store.
        screen.controller->show(screen.page);
        EXPECT_FALSE(screen.controller->active());
        EXPECT_EQ(screen.store->callbacksSet, 0);
        EXPECT_EQ(screen.shownText(), QStringLiteral("Saved"));

        screen.controller->attach(screen.page);
        screen.controller->show(screen.page);
        EXPECT_TRUE(screen.controller->active());
        EXPECT_EQ(screen.store->callbacksSet, 1);
        EXPECT_EQ(screen.shownText(), texts.first);
        EXPECT_EQ(screen.bar()->kind(), SnackBarKind::plain);
        EXPECT_EQ(screen.bar()->actionButton()->text(), texts.second);
        // Making the offer neither cancels nor sends the removal.
        EXPECT_TRUE(screen.store->log.isEmpty());
    }
}

TEST(CancelRemoveController, UndoTakesTheRemovalBackThenReloads) {
    ScopedManualClock clock;
    Screen screen;
    screen.controller->attach(screen.page);
    screen.controller->show(screen.page);
    QTest::mouseClick(screen.bar()->actionButton(), Qt::LeftButton);
    // Moves no time, but lets the work already due run, here the undo that the click started.
    clock.advance(0ms);
    EXPECT_EQ(screen.store->log, (QStringList{"cancel", "reload"}));
    EXPECT_EQ(screen.shownText(), QString());
    // The store's own expiry or a later finalize ends the offer, not the button.
    EXPECT_TRUE(screen.controller->active());
    screen.controller->finalize();
    EXPECT_FALSE(screen.controller->active());
}

// The screen's undo key takes the removal back while the offer shows, wherever the keys are on the
// screen, and only once; before an offer and after it, the key goes on to whatever else answers it.
TEST(CancelRemoveController, TheUndoKeyOfTheScreenTakesTheRemovalBackWhileTheOfferShows) {
    ScopedManualClock clock;
    Screen screen;
    // A button inside the page holds the focus, so the key has to work from a widget below the one
    // the controller was attached to.
    auto* inner = new QPushButton(QStringLiteral("Row"), screen.page);
    inner->show();
    screen.window.activateWindow();
    // Key shortcuts depend on the active window, so the test stops here if the window cannot
    // become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen.window));
    inner->setFocus();
    screen.controller->attach(screen.page);
    // Attached but with no offer made: the key must not reach the store.
    QTest::keyClick(inner, Qt::Key_Z, Qt::ControlModifier);
    clock.advance(0ms);
    EXPECT_TRUE(screen.store->log.isEmpty());

    screen.controller->show(screen.page);
    QTest::keyClick(inner, Qt::Key_Z, Qt::ControlModifier);
    clock.advance(0ms);
    EXPECT_EQ(screen.store->log, (QStringList{"cancel", "reload"}));
    EXPECT_EQ(screen.shownText(), QString());
    // The bar is hidden after the first undo, so a second press adds nothing to the log.
    QTest::keyClick(inner, Qt::Key_Z, Qt::ControlModifier);
    clock.advance(0ms);
    EXPECT_EQ(screen.store->log, (QStringList{"cancel", "reload"}));

    // Once the store's window has closed, the key does nothing here.
    screen.controller->show(screen.page);
    screen.store->expire();
    QTest::keyClick(inner, Qt::Key_Z, Qt::ControlModifier);
    clock.advance(0ms);
    EXPECT_EQ(screen.store->log, (QStringList{"cancel", "reload"}));
}

TEST(CancelRemoveController, AFailedUndoShowsTheTranslatedErrorInRedForThreeSeconds) {
    ScopedManualClock clock;
    // The home screen is French while the window is English. The error below comes out in French,
    // so its language is taken from the app and not from the window.
    FakeHomeScreen home(std::make_shared<AppLocalizationsFr>());
    // Messages as users read them, not the raw texts test mode gives.
    UserError::setRawMessages(false);
    // Puts the test mode's raw messages back however the test ends, since the setting is shared
    // with the tests that follow.
    struct Restore {
        ~Restore() { UserError::setRawMessages(true); }
    } restore;
    Screen screen;
    screen.store->failure = std::make_exception_ptr(StoreRecordException(QStringLiteral("TASKS"), QStringLiteral("7")));
    screen.controller->attach(screen.page);
    screen.controller->show(screen.page);
    QTest::mouseClick(screen.bar()->actionButton(), Qt::LeftButton);
    clock.advance(0ms);

    EXPECT_EQ(screen.store->log, QStringList{"cancel"});  // no reload: the list stays as the store has it
    EXPECT_EQ(screen.shownText(), QStringLiteral("L'enregistrement [TASKS,7] est introuvable"));
    EXPECT_EQ(screen.bar()->kind(), SnackBarKind::failure);
    // The error is still there at 2999 ms and gone at 3000 ms.
    clock.advance(2999ms);
    EXPECT_TRUE(screen.bar()->isVisible());
    clock.advance(1ms);
    EXPECT_FALSE(screen.bar()->isVisible());
}

TEST(CancelRemoveController, TheStoreWindowClosingEndsTheOfferAtThatMoment) {
    ScopedManualClock clock;
    Screen screen;
    screen.controller->attach(screen.page);
    screen.controller->show(screen.page);
    // Ten seconds is well within the offer's own twenty, so it is the store's expiry that hides it
    // below, not its timer.
    clock.advance(10s);
    EXPECT_EQ(screen.shownText(), QStringLiteral("Element deleted"));
    screen.store->expire();
    EXPECT_EQ(screen.shownText(), QString());
    EXPECT_FALSE(screen.controller->active());

    // Once inactive, finalize leaves the store alone.
    screen.controller->finalize();
    EXPECT_TRUE(screen.store->log.isEmpty());
}

// The bar's time and the removal's are separate. At 20000 ms the text goes, yet the controller
// stays active until finalize() tells the store to reset.
TEST(CancelRemoveController, TheOfferLastsTwentySecondsWhileTheRemovalStaysHeldBack) {
    ScopedManualClock clock;
    Screen screen;
    screen.controller->attach(screen.page);
    screen.controller->show(screen.page);
    clock.advance(19999ms);
    EXPECT_EQ(screen.shownText(), QStringLiteral("Element deleted"));
    clock.advance(1ms);
    EXPECT_EQ(screen.shownText(), QString());
    EXPECT_TRUE(screen.controller->active());

    // Leaving the screen lets the removal go.
    screen.controller->finalize();
    EXPECT_EQ(screen.store->log, QStringList{"reset"});
    EXPECT_FALSE(screen.controller->active());
}

TEST(CancelRemoveController, FinalizeSendsTheRemovalAndHidesTheOffer) {
    ScopedManualClock clock;
    Screen screen;
    screen.controller->finalize();  // inactive: the store is not touched
    EXPECT_TRUE(screen.store->log.isEmpty());

    screen.controller->attach(screen.page);
    screen.controller->show(screen.page);
    screen.controller->finalize();
    EXPECT_EQ(screen.store->log, QStringList{"reset"});
    EXPECT_EQ(screen.shownText(), QString());
    EXPECT_FALSE(screen.controller->active());

    // A second removal opens a new offer, and the store's late expiry of it still ends it.
    screen.controller->show(screen.page);
    EXPECT_TRUE(screen.controller->active());
    screen.store->expire();
    EXPECT_FALSE(screen.controller->active());
    // Still the single "reset" of the first offer: an offer that expires sends nothing more to the
    // store.
    EXPECT_EQ(screen.store->log, QStringList{"reset"});
}

TEST(CancelRemoveController, AnUndoOrExpiryOutlivingItsScreenDoesNotTouchIt) {
    ScopedManualClock clock;
    auto store = std::make_shared<FakeCancelRemoveStore>();
    auto window = std::make_unique<MainWindow>(QStringLiteral("en"));
    // The window is the parent and so deletes the controller with itself, which is why this test
    // does not use Screen, whose unique_ptr would own it. The reload callback is left empty.
    auto* controller = new CancelRemoveController(store, {}, window.get());
    controller->attach(window.get());
    controller->show(window.get());
    // A copy, because cancelLastRemove clears the store's own. It stands for an expiry that
    // arrives after the screen has gone.
    const std::function<void()> lateExpiry = store->expiry;
    store->failure = std::make_exception_ptr(StoreRecordException(QStringLiteral("TASKS"), QStringLiteral("7")));
    // Keeps the undo waiting for a second, long enough to destroy the window before the failure
    // comes.
    store->delay = 1s;
    Task<void> undo = controller->undo();
    window.reset();  // the screen and its controller go while the store answers
    clock.advance(1s);
    // The store's failure arrives with no screen left to show it and must end inside the undo, not
    // reach the one waiting for it.
    EXPECT_NO_THROW(gridlark::waitTask(std::move(undo), 1s));
    lateExpiry();
    // Neither a reload nor a reset follows: destroying the controller does not send the removal by
    // itself.
    EXPECT_EQ(store->log, QStringList{"cancel"});
}

}  // namespace cancel_remove_controller_test
