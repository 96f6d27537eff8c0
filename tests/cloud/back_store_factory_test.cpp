// The back store factory against the remembered spreadsheets: what it makes, when it prepares the
// sign-in machinery, and what a first sign-in and a sign-out leave behind.
#include "foundation/fake_home_screen.h"
#include "support/test_support.h"

#include "platform/preferences.h"
#include "store/back/back_store_factory.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/stores_mgr.h"
#include "errors/app_exception.h"

using namespace gridlark;
using namespace gridlark::test;

namespace back_store_factory_test {

// Notes, at each account handed over, the kind of back store remembered at that moment.
class SigninHomeScreen : public FakeHomeScreen {
public:
    // The state may be empty when no type was ever remembered, and then an empty type is noted.
    // The type is read during the handover itself, so a factory that remembered it only afterwards
    // would show up here as an empty entry.
    Task<void> setAccount(std::shared_ptr<CloudAccount> account) override {
        const auto& state = StoresMgr::instance().state();
        typesAtSignin.push_back(state ? state->backStoreType : std::nullopt);
        accounts.push_back(std::move(account));
        co_return;
    }
    std::vector<std::optional<QString>> typesAtSignin;
    std::vector<std::shared_ptr<CloudAccount>> accounts;
};

class BackStoreFactoryTest : public ::testing::Test {
protected:
    // The stores manager is one object for the whole process and its content also lives under the
    // "stores" preference. Both are cleared before init(), otherwise a type remembered by an
    // earlier test would decide what the factory makes.
    void SetUp() override {
        Preferences::remove(QStringLiteral("stores"));
        StoresMgr::instance().resetForTests();
        waitTask(StoresMgr::instance().init());
    }
    void TearDown() override {
        Preferences::remove(QStringLiteral("stores"));
        StoresMgr::instance().resetForTests();
    }
    // Waits until the change is complete, so a factory asked afterwards already finds the type.
    static void remember(QString type) { waitTask(StoresMgr::instance().changeBackStoreType(type)); }

    // The tests never hand this screen to the factory, yet sign-ins arrive in it. It has to exist
    // for the whole test.
    SigninHomeScreen home;
    std::shared_ptr<BackStoreFactory> factory = std::make_shared<BackStoreFactory>();
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
};

// The type is compared exactly: "cloud" passes, while no type, an empty one, "Cloud" with a
// capital and "local" are all refused.
TEST(BackStoreFactoryTypes, OnlyCloudIsSupported) {
    EXPECT_TRUE(BackStoreFactory::isSupported(QStringLiteral("cloud")));
    for (const std::optional<QString>& type :
         {std::optional<QString>(), std::optional<QString>(QString()), std::optional<QString>(QStringLiteral("Cloud")),
          std::optional<QString>(QStringLiteral("local"))})
        EXPECT_FALSE(BackStoreFactory::isSupported(type));
}

// SetUp() leaves no remembered type, so create() yields null rather than an error. Starting
// authentication and signing out must both finish quietly without a manager.
TEST_F(BackStoreFactoryTest, AFreshInstallationGetsNoBackStoreAndNoSignIn) {
    EXPECT_EQ(waitTask(factory->create(global)), nullptr);
    waitTask(factory->processToAuthentication());
    waitTask(factory->handleSignout());
    EXPECT_EQ(factory->manager(), nullptr);
    EXPECT_FALSE(factory->preparedType().has_value());
}

TEST_F(BackStoreFactoryTest, RememberedCloudSpreadsheetsGetCloudBackStoresOnTheSharedState) {
    remember(QStringLiteral("cloud"));
    const auto made = waitTask(factory->create(global));
    // The cast gives null both for a missing store and for one of another kind, so the assertion
    // has to stop the test before the pointer is used.
    auto* cloud = dynamic_cast<CloudBackStore*>(made.get());
    ASSERT_NE(cloud, nullptr);
    // Equality of the pointers matters: a store with a copy of the state would miss the changes
    // made to it below.
    EXPECT_EQ(cloud->globalState(), global);
    ASSERT_NE(factory->manager(), nullptr);
    EXPECT_EQ(factory->preparedType(), QStringLiteral("cloud"));

    // One manager per factory, whatever the number of stores it makes.
    const auto manager = factory->manager();
    const auto second = waitTask(factory->create(global));
    EXPECT_NE(second, made);
    EXPECT_EQ(factory->manager(), manager);

    // Availability follows the shared state at once, for every store.
    EXPECT_FALSE(made->isAvailable());
    // Both stores were made before the state is filled. The account wraps the manager's own sign,
    // so the session set on the manager completes the three conditions: online, an account, a
    // token.
    global->online = true;
    global->account = std::make_shared<CloudAccount>(QStringLiteral("ann@example.com"), manager->sign());
    manager->sign()->setSession(QStringLiteral("t"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                                std::nullopt);
    EXPECT_TRUE(made->isAvailable());
    EXPECT_TRUE(second->isAvailable());
    // Nothing in the shared state changes here, online stays true and the account stays set.
    // Losing the token alone makes the store unavailable.
    waitTask(manager->sign()->clearToken());
    EXPECT_FALSE(made->isAvailable());
}

TEST_F(BackStoreFactoryTest, AFirstSignInRemembersTheCloudTypeBeforeTheAccountArrives) {
    // The account has a sign of its own and the factory has not been prepared, which is the
    // situation of a first sign-in.
    auto account = std::make_shared<CloudAccount>(QStringLiteral("ann@example.com"), std::make_shared<CloudSign>());
    waitTask(factory->handleSuccessFullSignin(account));
    ASSERT_EQ(home.accounts.size(), 1u);
    EXPECT_EQ(home.accounts[0], account);
    EXPECT_EQ(home.typesAtSignin[0], QStringLiteral("cloud"));
    ASSERT_TRUE(Preferences::getString(QStringLiteral("stores")).has_value());
    EXPECT_TRUE(Preferences::getString(QStringLiteral("stores"))->contains(QStringLiteral("cloud")));

    // A later sign-in on a prepared factory keeps the remembered spreadsheets.
    SpreadsheetStore kept;
    kept.spreadSheetId = QStringLiteral("12");
    kept.spreadSheetName = QStringLiteral("Stock");
    waitTask(StoresMgr::instance().addStore(kept));
    // Preparing the manager first makes the next call a repeated sign-in. It must hand over the
    // account again without replacing the state that holds the kept spreadsheet.
    waitTask(factory->prepareManager());
    waitTask(factory->handleSuccessFullSignin(account));
    EXPECT_EQ(home.accounts.size(), 2u);
    EXPECT_EQ(StoresMgr::instance().getCurrentStore(), kept);
}

TEST_F(BackStoreFactoryTest, AfterSignOutAndResetNothingHappensUntilPreparedAgain) {
    remember(QStringLiteral("cloud"));
    waitTask(factory->init());
    const auto first = factory->manager();
    ASSERT_NE(first, nullptr);
    first->sign()->setSession(QStringLiteral("t"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                              std::nullopt);

    waitTask(factory->handleSignout());
    EXPECT_FALSE(first->sign()->hasToken());
    EXPECT_FALSE(first->sign()->username().has_value());

    // What the home screen's sign-out does next.
    waitTask(StoresMgr::instance().deleteStores());
    factory->reset();
    // After the reset none of these three calls brings a manager back. The prepared type still
    // reads "cloud", so it must not be taken as proof that a manager exists.
    waitTask(factory->init());
    waitTask(factory->processToAuthentication());
    waitTask(factory->handleSignout());
    EXPECT_EQ(factory->manager(), nullptr);
    EXPECT_EQ(factory->preparedType(), QStringLiteral("cloud"));
    // Unlike the calls above, signing in without a manager is an error and not a silent no-op.
    EXPECT_THROW(waitTask(factory->handleSignIn(nullptr, {})), AppException);

    waitTask(factory->prepareManager());
    ASSERT_NE(factory->manager(), nullptr);
    // The new manager comes with a new sign, so nothing of the signed-out session can carry over.
    EXPECT_NE(factory->manager(), first);
    EXPECT_NE(factory->manager()->sign(), first->sign());
}

}  // namespace
