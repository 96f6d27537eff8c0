// The home screen against the real local service: accounts reached through the mailed links,
// records the service refuses or never receives, a spreadsheet taken away on the service, and
// both languages.
#include "live_home.h"

#include "store/back/impl/cloud/deep_link_handler.h"
#include "platform/secret_store.h"
#include "store/files/file_store.h"
#include "shell/app_state_route.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"

#include <QDir>
#include <QLabel>
#include <QTest>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace live_account_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// The link of the newest mail the service wrote to `address`.
QUrl mailedLink(const TestServer& server, const QString& address) {
    // The match stops at the first blank or line end after the scheme, so the link is taken
    // without the text that follows it in the mail.
    static const QRegularExpression link(QStringLiteral("gridlark://\\S+"));
    const QStringList mails = server.mails();
    // Read from the end of the list, so when an address has had several mails the last one listed
    // wins. The line feed in the prefix makes the address match whole, not as the start of a
    // longer one.
    for (auto it = mails.rbegin(); it != mails.rend(); ++it)
        if (it->startsWith(QStringLiteral("To: ") + address + QLatin1Char('\n')))
            return QUrl(link.match(*it).captured());
    // An empty URL stands for no mail to that address. Callers check it with isEmpty() before they
    // hand it to the link handler.
    return {};
}

// The keys are the column names of the BUILDINGS table that the tests edit through RowEdit::ofRow.
RowValues building(const char* id, const QString& name) {
    RowValues values;
    values[QStringLiteral("ID")] = QString::fromLatin1(id);
    values[QStringLiteral("NAME")] = name;
    return values;
}

// Fixture shared by the tests below. It adds stores on disk, a replaceable keyring and helpers
// that drive the dialog or ask the service directly. Helpers holding an ASSERT return void, as
// GoogleTest requires, and a failure there ends the helper but not the test that called it.
class LiveAccount : public LiveHome {
protected:
    // The store maker is static state, so it is set before a test opens a spreadsheet and has to
    // be emptied again in TearDown, or it would carry over into the next test.
    void SetUp() override {
        LiveHome::SetUp();
        // Folders on disk as in the application, so that what a close deletes can be seen.
        FirstRouteState::filesStoreMakerForTests() = [](QString id) -> std::shared_ptr<AbstractFilesStore> {
            return std::make_shared<FileStore>(id);
        };
    }
    // The base is torn down first, while the store maker and the keyring of the test are still in
    // place. The keyring is put back only if memoryKeyring() replaced it.
    void TearDown() override {
        LiveHome::TearDown();
        FirstRouteState::filesStoreMakerForTests() = {};
        if (keyring_) SecretStore::setCurrent(nullptr);
    }

    // A keyring in memory whose failures a test sets, in place of the session's until the end.
    MemorySecretStore& memoryKeyring() {
        // Called before start(), so that the window already runs on this keyring. The fixture
        // keeps a share of it, which keeps the returned reference valid across a second start() in
        // the same test.
        keyring_ = std::make_shared<MemorySecretStore>();
        SecretStore::setCurrent(keyring_);
        return *keyring_;
    }
    // The warning the window's bar shows, once it shows one.
    QString warningShown() {
        SnackBarHost* bar = SnackBarHost::of(home);
        // The placeholder equals no expected message, so a bar that never shows makes the caller's
        // comparison fail with a readable value.
        if (!bar || !eventually([bar] { return bar->isShowing(); })) return QStringLiteral("(none)");
        EXPECT_EQ(bar->kind(), SnackBarKind::warning);
        return bar->text();
    }

    // The visible button of the dialog with that name, clicked.
    void click(const char* name) {
        ASSERT_NE(dialog(), nullptr);
        // Several buttons may carry the same name, so the first visible one is taken. The loop is
        // left right after the click, because the click may change or close the dialog whose
        // children are being listed.
        for (auto* b : dialog()->findChildren<QPushButton*>(QString::fromLatin1(name)))
            if (b->isVisible()) {
                b->click();
                return;
            }
        FAIL() << "no visible " << name;
    }
    // Replaces the whole text of the field. Unlike typing, setText() emits textChanged but not
    // textEdited.
    void fill(const char* name, const QString& text) {
        ASSERT_NE(dialog(), nullptr);
        auto* edit = dialog()->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(edit, nullptr) << name;
        edit->setText(text);
    }
    // Waits until the dialog exists, so the click() and fill() that follow can rely on it.
    void openDialog() {
        home->findChild<QPushButton*>(QStringLiteral("signinButton"))->click();
        ASSERT_TRUE(eventually([this] { return dialog() != nullptr; }));
    }
    // Waits until the dialog is idle with an error, then compares without regard to case, so
    // "LOGIN FAILED" passes for "Login failed". It returns a bool so that a test can stop on it
    // with ASSERT_TRUE.
    bool refusedWith(const QString& text) {
        const bool refused = eventually([&] { return dialog() && !dialog()->busy() && dialog()->errorMessage(); });
        EXPECT_TRUE(refused);
        if (!refused) return false;
        EXPECT_EQ(dialog()->errorMessage()->compare(text, Qt::CaseInsensitive), 0)
            << dialog()->errorMessage()->toStdString();
        return dialog()->errorMessage()->compare(text, Qt::CaseInsensitive) == 0;
    }
    // Signed in means three things together: the state says so, the account is present and the
    // dialog has gone. The address is compared once after that wait, and the short circuit keeps a
    // missing account from being read.
    bool signedInAs(const QString& email) {
        return eventually([&] { return home->state().signedIn && home->state().account && !dialog(); }) &&
               home->state().account->email == email;
    }

    // Each store's folder is expected directly under the application data, named by the
    // spreadsheet id.
    QString folderOf(const QString& id) const { return appData.path() + QLatin1Char('/') + id; }
    // Number of local updates still waiting to be sent, read from the store's asynchronous side.
    int unsent(const std::shared_ptr<FrontStore>& store) {
        return waitTask(store->asyncStoreForTests()->pendingUpdatesCount());
    }

    // Whether any sheet of the spreadsheet, as the service holds it, contains `text`.
    bool serviceHolds(qint64 spreadsheetId, const QString& text) {
        // Signs in on its own as the demo user and bypasses the window, so the answer shows what
        // the service holds and not what the local store believes. The spreadsheet must be one
        // that user can read.
        const auto owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        const auto infos = nlohmann::json::parse(
            server.request("GET", "spreadsheets/" + std::to_string(spreadsheetId), owner.token).body);
        for (const auto& entry : infos.at("sheets")) {
            const nlohmann::json body{{"sheetId", entry.at("id")}};
            const auto reply = server.request("POST", "sheets/sync", owner.token, body.dump());
            // A plain search in the raw JSON reply, so the text should have no characters that
            // JSON escapes, such as quotation marks.
            if (QString::fromStdString(reply.body).contains(text)) return true;
        }
        return false;
    }

    // The home screen's error dialog on screen now, if any.
    static QMessageBox* visibleErrorDialog() {
        // Looks once, without waiting, which lets it be used inside a polling condition. Other
        // message boxes are passed over by their object name.
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w);
                b && b->isVisible() && b->objectName() == QLatin1String("homeErrorDialog"))
                box = b;
        return box;
    }

    // The home screen's dialog for a spreadsheet the service no longer gives, once shown.
    QMessageBox* errorDialog() {
        QMessageBox* box = nullptr;
        // The result of the wait is dropped on purpose: on a timeout box is still null, and the
        // callers assert on that.
        eventually([&] { return (box = visibleErrorDialog()) != nullptr; });
        return box;
    }

private:
    // Null until memoryKeyring() is called, which is how TearDown knows whether there is anything
    // to undo.
    std::shared_ptr<MemorySecretStore> keyring_;
};

}  // namespace

TEST_F(LiveAccount, AnUnverifiedAddressIsRefusedUntilItsMailedLinkSetsThePasswordAndSignsIn) {
    const QString address = QStringLiteral("newcomer@example.org");
    start();
    openDialog();
    click("authToSignUp");
    // The leading blanks are part of the test: the mail is later looked up under the address
    // without them.
    fill("authEmail", QStringLiteral("  ") + address);
    click("authMain");
    // The mail is looked for only after the service has answered the request, otherwise the list
    // could still lack it.
    ASSERT_TRUE(eventually([this] { return dialog() && dialog()->successMessage() && !dialog()->busy(); }));
    const QUrl link = mailedLink(server, address);
    ASSERT_FALSE(link.isEmpty());

    // Before the address is verified there is no account to sign in to.
    click("authBack");
    signInThroughTheDialog(address, QStringLiteral("newcomer-password"));
    ASSERT_TRUE(refusedWith(QStringLiteral("Login failed")));
    EXPECT_FALSE(home->state().signedIn);
    // Closed here so that the dialog awaited next can only be the one the link opens.
    dialog()->reject();

    // The link from the mail verifies the address and asks for the first password.
    DeepLinkHandler::instance()._handleUri(link);
    ASSERT_TRUE(
        eventually([this] { return dialog() && dialog()->mode() == AuthMode::setPassword && !dialog()->busy(); }));
    fill("authPassword", QStringLiteral("newcomer-password"));
    // One letter is missing on purpose. The mismatch is checked right after the click, without a
    // wait, and the error is expected under the confirmation field.
    fill("authConfirm", QStringLiteral("newcomer-pasword"));
    click("authMain");
    EXPECT_EQ(
        qobject_cast<LabeledField*>(dialog()->findChild<QLineEdit*>(QStringLiteral("authConfirm"))->parentWidget())
            ->error(),
        QStringLiteral("Passwords do not match"));
    fill("authConfirm", QStringLiteral("newcomer-password"));
    click("authMain");
    ASSERT_TRUE(signedInAs(address));

    // The link is spent: opened again it is refused in the dialog, which offers the way back.
    DeepLinkHandler::instance()._handleUri(link);
    // The dialog comes up although the user is signed in, and it stays in the verification mode
    // with its error until the way back is taken.
    ASSERT_TRUE(eventually([this] { return dialog() && !dialog()->busy() && dialog()->errorMessage(); }));
    EXPECT_EQ(dialog()->mode(), AuthMode::verifyEmail);
    click("authBack");
    EXPECT_EQ(dialog()->mode(), AuthMode::signIn);
}

// A keyring that reads but cannot write: the sign-in holds and its dialog closes, and then the
// window says, in its language and with the dialog's own words for a failing keyring, that the
// next start will ask again. Nothing is stored anywhere instead.
TEST_F(LiveAccount, ASessionTheKeyringCannotKeepIsSaidInTheWindowOnceTheDialogCloses) {
    MemorySecretStore& keyring = memoryKeyring();
    start(QStringLiteral("fr"));
    openDialog();
    EXPECT_FALSE(dialog()->errorMessage().has_value());
    // Set only after the dialog has opened without an error, so the failure falls on storing the
    // session and not on reading the keyring.
    keyring.writeFailure = QStringLiteral("the keyring is read-only");
    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account && !dialog(); }));
    const QString shown = warningShown();
    // The literal beginning proves the language, and the comparison below proves that the whole
    // text is the dialog's own wording for a failing keyring.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Le trousseau du système ne répond pas"))) << shown.toStdString();
    EXPECT_EQ(shown, AppLocalizations::of(home)->authKeyringUnavailable());
    EXPECT_TRUE(home->state().account->isAuthorized());
    EXPECT_TRUE(keyring.entries.isEmpty());
}

// A keyring that refuses to delete the session at sign-out: the window says so once, in its
// language, and the next start is a signed-out one instead of one holding a revoked token.
TEST_F(LiveAccount, ASignOutTheKeyringCannotRecordIsSaidAndTheNextStartIsSignedOut) {
    MemorySecretStore& keyring = memoryKeyring();
    start(QStringLiteral("fr"));
    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(eventually([this] { return home->state().signedIn && home->state().account && !dialog(); }));
    // There has to be a stored session first, or the sign-out would have nothing it could fail to
    // delete.
    ASSERT_FALSE(keyring.entries.isEmpty());
    keyring.writeFailure = QStringLiteral("the keyring is read-only");
    // The sign-out still reports success: the keyring's failure is told in the bar and does not
    // undo it.
    ASSERT_TRUE(waitTask(home->state().handleSignOut()));
    const QString shown = warningShown();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Vous êtes déconnecté."))) << shown.toStdString();
    EXPECT_EQ(shown, AppLocalizations::of(home)->signOutSessionNotForgotten());
    // The old entry is still in the keyring, so the second start below really meets a leftover
    // session.
    EXPECT_FALSE(keyring.entries.isEmpty());

    // The first window goes before the second start, while the same keyring with its entry and its
    // write failure stays in place.
    window.reset();
    start(QStringLiteral("fr"));
    ASSERT_TRUE(eventually([this] { return !home->state().loading; }));
    // That something does not happen cannot be polled for, so a late sign-in gets a moment to show
    // itself before the checks.
    QTest::qWait(100);
    EXPECT_FALSE(home->state().signedIn);
    EXPECT_FALSE(home->state().account);
    EXPECT_FALSE(home->state().signinRequired);
}

TEST_F(LiveAccount, AForgottenPasswordIsResetThroughTheMailedLinkAndTheOldOneNoLongerWorks) {
    const ServerSession walker = server.createUser(QStringLiteral("walker"), QStringLiteral("old-password"));
    start();
    openDialog();
    // The identifier typed for the sign-in comes along when it is an address.
    fill("authEmail", walker.email);
    click("authForgot");
    ASSERT_EQ(dialog()->findChild<QLineEdit*>(QStringLiteral("authEmail"))->text(), walker.email);
    click("authMain");
    ASSERT_TRUE(eventually([this] { return dialog() && dialog()->successMessage() && !dialog()->busy(); }));
    const QUrl link = mailedLink(server, walker.email);
    ASSERT_FALSE(link.isEmpty());
    // The request's dialog is closed first, so the reset mode awaited below belongs to the dialog
    // opened by the link.
    dialog()->reject();

    DeepLinkHandler::instance()._handleUri(link);
    ASSERT_TRUE(
        eventually([this] { return dialog() && dialog()->mode() == AuthMode::resetPassword && !dialog()->busy(); }));
    fill("authPassword", QStringLiteral("new-password"));
    fill("authConfirm", QStringLiteral("new-password"));
    click("authMain");
    ASSERT_TRUE(signedInAs(walker.email));
    // Asked of the service directly, because the window being signed in says nothing about the old
    // password. The new one is tried as well, to show that the 401 comes from the password and not
    // from the account.
    EXPECT_EQ(server.request("POST", "auth/login", {}, R"({"username":"walker","password":"old-password"})").status,
              401);
    EXPECT_EQ(server.request("POST", "auth/login", {}, R"({"username":"walker","password":"new-password"})").status,
              200);
}

TEST_F(LiveAccount, ClosingWithRecordsTheServiceNeverGotSaysHowManyAndDeletesOnlyOnConfirmation) {
    signInAsDemo();
    openThroughTheChooser(kDemo);
    auto store = home->state().currentStore;
    // Copied before closing, since the folder is still looked up by this id once no store is
    // current.
    const QString id = StoresMgr::instance().getCurrentStore()->spreadSheetId;
    // The fault is in place before the edit, so the record cannot slip through to the service and
    // stays counted as unsent.
    server.injectFault("PUT", "rows$", 1000, 500);
    waitTask(
        store->modifyDatas(RowEdit::ofRow(QStringLiteral("BUILDINGS"), building("B1", QStringLiteral("Never sent")))));
    // The count is read and not assumed, and the confirmation must then name the same number: with
    // 1 left, its message ends in "Unsent updates: 1".
    const int left = unsent(store);
    ASSERT_GT(left, 0);

    // A refusal must change nothing: the store stays current, its folder stays on disk and the
    // count stays the same.
    scriptedConfirmations().nextAnswers = {false};
    waitTask(home->state().closeCurrentSpreadsheet());
    ASSERT_EQ(scriptedConfirmations().requests.size(), 1);
    EXPECT_EQ(scriptedConfirmations().requests[0].title, QStringLiteral("Warning"));
    EXPECT_TRUE(scriptedConfirmations().requests[0].message.endsWith(QStringLiteral("Unsent updates: %1").arg(left)));
    EXPECT_EQ(home->state().currentStore, store);
    EXPECT_TRUE(QDir(folderOf(id)).exists());
    EXPECT_EQ(unsent(store), left);

    scriptedConfirmations().nextAnswers = {true};
    waitTask(home->state().closeCurrentSpreadsheet());
    // The deletion of the folder is polled for, and the checks on the store manager and the open
    // stores follow it.
    ASSERT_TRUE(eventually([&] { return !QDir(folderOf(id)).exists(); }));
    EXPECT_FALSE(StoresMgr::instance().getCurrentStore().has_value());
    EXPECT_FALSE(home->state().frontStores.contains(id));
}

TEST_F(LiveAccount, ARecordTheServiceRefusedIsRetriedOrSkippedFromTheSynchronisationPage) {
    signInAsDemo();
    openThroughTheChooser(kDemo);
    auto store = home->state().currentStore;
    auto async = store->asyncStoreForTests();
    const qint64 id = StoresMgr::instance().getCurrentStore()->spreadSheetId.toLongLong();
    auto* page = new AppStateRoute(store, home->state().account, &home->state());
    // The window and the page are passed as parameters and not captured: parameters are copied
    // into the coroutine's frame, while captures would go with the temporary lambda at the end of
    // this statement. The push is not waited for, so the test can go on to use the page.
    spawn([](Navigator* n, QWidget* p) -> Task<void> { co_await n->push(p); }(window->navigator(), page));

    // One way out of a refusal: the button to press, the record to edit, and whether its name must
    // be found on the service afterwards.
    struct Case {
        const char* button;
        const char* row;
        QString name;
        bool reachesTheService;
    };
    // Both cases share one store and one page. The first ends with nothing unsent, so the second
    // starts from an empty queue.
    const Case cases[] = {{"retryRecord", "B1", QStringLiteral("Retried head office"), true},
                          {"skipRecord", "B2", QStringLiteral("Skipped warehouse"), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The order matters: the fault comes before the edit so that the record is refused, and it
        // is cleared once the error is recorded, so that a retry can succeed.
        server.injectFault("PUT", "rows$", 1, 500);
        waitTask(store->modifyDatas(RowEdit::ofRow(QStringLiteral("BUILDINGS"), building(c.row, c.name))));
        ASSERT_TRUE(eventually([&] { return async->errorState().error; }));
        server.clearFaults();
        // Loaded again because the record was refused after the page had been created.
        waitTask(page->load());
        QPushButton* button = nullptr;
        // The button is looked up anew at each try, so a pointer from before the page refreshed
        // its contents is not kept.
        ASSERT_TRUE(eventually([&] {
            button = page->findChild<QPushButton*>(QString::fromLatin1(c.button));
            return button && button->isVisible();
        }));
        // The refused record is shown with its values.
        bool shown = false;
        for (auto* label : page->findChildren<QLabel*>())
            shown = shown || (label->isVisible() && label->text() == c.name);
        EXPECT_TRUE(shown);

        button->click();
        // The queue empties in both cases, whether the record was sent or dropped. Only the
        // question to the service below tells the two apart.
        ASSERT_TRUE(eventually([&] { return !page->busy() && page->loaded() && unsent(store) == 0; }));
        EXPECT_FALSE(async->errorState().error);
        EXPECT_EQ(serviceHolds(id, c.name), c.reachesTheService);
    }
}

TEST_F(LiveAccount, ASpreadsheetGoneOrForbiddenOnRefreshIsClosedAfterItsDialogKeepingUnsentRecordsUntilConfirmed) {
    const ServerSession owner = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const ServerSession guest = server.createUser(QStringLiteral("guest"));
    const qint64 demoId = spreadsheetIdNamed(server, owner, kDemo);
    const qint64 doomedId = server.createSpreadsheet(owner, QStringLiteral("Doomed"));
    // The guest needs the right to edit both spreadsheets: one will be deleted under it, the other
    // will have that right withdrawn.
    for (const qint64 id : {demoId, doomedId})
        ASSERT_EQ(server
                      .request("POST", "spreadsheets/" + std::to_string(id) + "/permissions", owner.token,
                               R"({"username":"guest","permissionType":"EDIT"})")
                      .status,
                  200);
    start();
    signInThroughTheDialog(QStringLiteral("guest"), guest.password);
    ASSERT_TRUE(signedInAs(guest.email));
    openThroughTheChooser(kDemo);
    // Opened before Doomed, so Doomed is the current one when it disappears and this store is the
    // one expected to take its place.
    auto demo = home->state().currentStore;
    openThroughTheChooser(QStringLiteral("Doomed"));
    answerFirstSheetDialog();

    // Deleted by its owner: the next refresh finds it gone.
    ASSERT_EQ(server.request("DELETE", "spreadsheets/" + std::to_string(doomedId), owner.token).status / 100, 2);
    waitTask(FirstRouteState::checkAndRefreshAllStores());
    QMessageBox* box = errorDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Spreadsheet not found"));
    EXPECT_EQ(box->text(), QStringLiteral("Spreadsheet Doomed no longer exists."));
    box->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
    // Its own passes, still sending while it closes, may find it gone again: that is the news
    // the user just answered, so no second dialog comes for it (one is dismissed if it does, so
    // that the next step does not read it).
    bool reportedAgain = false;
    // A repeated dialog is noted and dismissed, and the try counts as failed so that the state is
    // looked at afresh. The wait ends once no dialog is pending, the first spreadsheet is current
    // again and the doomed one has no store left.
    ASSERT_TRUE(eventually([&] {
        if (QMessageBox* again = visibleErrorDialog()) {
            reportedAgain = true;
            again->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
            return false;
        }
        return !FirstRouteState::errorDialogPending && home->state().currentStore == demo &&
               !FirstRouteState::getSpreadsheetStore(QString::number(doomedId));
    }));
    EXPECT_FALSE(reportedAgain);
    EXPECT_FALSE(QDir(folderOf(QString::number(doomedId))).exists());

    // Its right taken back while a record waits: the record is counted and kept until confirmed.
    server.injectFault("PUT", "rows$", 1000, 500);
    waitTask(demo->modifyDatas(
        RowEdit::ofRow(QStringLiteral("BUILDINGS"), building("B3", QStringLiteral("Kept until confirmed")))));
    ASSERT_EQ(
        server.request("DELETE", "spreadsheets/" + std::to_string(demoId) + "/permissions/guest", owner.token).status,
        204);
    // Declining the first time leaves the spreadsheet open, so the second refresh meets the same
    // refusal by the service and asks again, this time with a yes.
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        // Clears the requests of the round before, so the count of one below is about this round
        // alone.
        scriptedConfirmations() = {};
        scriptedConfirmations().nextAnswers = {confirmed};
        waitTask(FirstRouteState::checkAndRefreshAllStores());
        box = errorDialog();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Access forbidden"));
        EXPECT_EQ(box->text(), QStringLiteral("Access to spreadsheet %1 is forbidden.").arg(kDemo));
        box->findChild<QPushButton*>(QStringLiteral("homeErrorDialogOk"))->click();
        ASSERT_TRUE(eventually([&] { return scriptedConfirmations().requests.size() == 1; }));
        EXPECT_TRUE(scriptedConfirmations().requests[0].message.endsWith(QStringLiteral("Unsent updates: 1")));
        if (!confirmed) {
            // Events run for a while before the checks, so that a close started in spite of the
            // refusal would have time to show.
            processEventsFor(std::chrono::milliseconds(100));
            EXPECT_TRUE(home->state().frontStores.contains(QString::number(demoId)));
            EXPECT_TRUE(QDir(folderOf(QString::number(demoId))).exists());
            EXPECT_EQ(unsent(demo), 1);
        }
    }
    // Doomed was closed earlier, so after this close no spreadsheet is left to become the current
    // one.
    ASSERT_TRUE(eventually([&] { return !QDir(folderOf(QString::number(demoId))).exists(); }));
    EXPECT_FALSE(StoresMgr::instance().getCurrentStore().has_value());
}

namespace {

// The expected texts of one language, held as UTF-8 and therefore read with fromUtf8(). The code
// both starts the window and names the test.
struct Language {
    const char* code;
    const char* panelButton;
    const char* panelInvitation;
    const char* dialogTitle;
    const char* shortPassword;
    const char* noSpreadsheet;
};

// The fixture is already a GoogleTest class, so only the parameter interface is added and not
// TestWithParam, which would bring in a second Test base.
class LiveLanguage : public LiveAccount, public ::testing::WithParamInterface<Language> {};

}  // namespace

TEST_P(LiveLanguage, TheHomeScreenAndTheSignInDialogSpeakTheWindowsLanguage) {
    const Language& l = GetParam();
    start(QString::fromLatin1(l.code));
    auto* button = home->findChild<QPushButton*>(QStringLiteral("signinButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(l.panelButton));
    QStringList panel;
    // Labels are collected whether visible or not. The invitation has to be the exact text of one
    // of them.
    for (auto* label : home->findChildren<QLabel*>()) panel << label->text();
    EXPECT_TRUE(panel.contains(QString::fromUtf8(l.panelInvitation)));

    openDialog();
    EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("authTitle"))->text(), QString::fromUtf8(l.dialogTitle));
    fill("authEmail", QStringLiteral("demo"));
    // Five characters, under the minimum of eight named in the message, so the field shows its
    // error right after the click. The plain name "demo" is used as identifier, which need not be
    // an address.
    fill("authPassword", QStringLiteral("short"));
    click("authMain");
    EXPECT_EQ(
        qobject_cast<LabeledField*>(dialog()->findChild<QLineEdit*>(QStringLiteral("authPassword"))->parentWidget())
            ->error(),
        QString::fromUtf8(l.shortPassword));

    signInThroughTheDialog(QStringLiteral("demo"), TestServer::kDemoPassword);
    ASSERT_TRUE(signedInAs(QStringLiteral("demo@gridlark.local")));
    // The label is waited for until it is visible, as its mere presence would not show that the
    // screen has changed after the sign-in.
    ASSERT_TRUE(eventually([this] { return home->findChild<QLabel*>(QStringLiteral("noSpreadsheet"))->isVisible(); }));
    EXPECT_EQ(home->findChild<QLabel*>(QStringLiteral("noSpreadsheet"))->text(), QString::fromUtf8(l.noSpreadsheet));
}

// The last argument ends each test's name with the language code, as in Both/LiveLanguage with the
// suffix /fr. GoogleTest wants these suffixes unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Both, LiveLanguage,
    ::testing::Values(Language{"en", "Signin", "Please log in to the Gridlark cloud", "SIGN IN",
                               "Password must be at least 8 characters", "No spreadsheet loaded"},
                      Language{"fr", "Se connecter", "Veuillez vous connecter au cloud Gridlark", "SE CONNECTER",
                               "Le mot de passe doit contenir au moins 8 caractères", "Aucun tableur chargé"}),
    [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.code); });

}  // namespace live_account_test
