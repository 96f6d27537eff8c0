/*
 * Checks how a cloud user record is turned into JSON and back, compared, hashed and printed, and
 * how the service keeps it in the secret store. The record tests work on plain values, while the
 * service tests use a fixture that installs a fresh memory store and empties the log before each
 * test. Service calls return tasks, which waitTask runs to their result, so each step is finished
 * before the store or the log is inspected. Those tests also write straight into the store's
 * entries to set up states that saving would not produce.
 */
#include "platform/json.h"
#include "session_fixture.h"
#include "store/back/impl/cloud/cloud_user_detail.h"
#include "store/back/impl/cloud/cloud_user_service.h"

#include <QHash>

namespace cloud_user_service_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Arguments follow the field order of CloudUserDetail, because the braces below fill it by
// position. The last four share one type, so swapping two of them would still compile.
CloudUserDetail record(QString name, std::optional<QString> token, std::optional<QString> email = std::nullopt,
                       std::optional<QString> role = std::nullopt, std::optional<QString> credential = std::nullopt) {
    return CloudUserDetail{std::move(name), std::move(token), std::move(email), std::move(role), std::move(credential)};
}

}  // namespace

TEST(CloudUserDetail, JsonKeepsKeyOrderWritesNullsAndReadsBack) {
    const auto full = record("ann", "tok-123", "ann@x.org", "ROLE_ADMIN", "ann@x.org");
    // Comparing the whole text pins the key order and the compact spacing, which a comparison of
    // parsed values would miss.
    EXPECT_EQ(
        toJsonText(full.toJson()),
        R"({"username":"ann","token":"tok-123","email":"ann@x.org","role":"ROLE_ADMIN","loginCredential":"ann@x.org"})");
    EXPECT_EQ(toJsonText(record("bob", std::nullopt).toJson()),
              R"({"username":"bob","token":null,"email":null,"role":null,"loginCredential":null})");

    const auto back = CloudUserDetail::fromJson(parseJson(toJsonText(full.toJson())));
    EXPECT_EQ(back.username, "ann");
    EXPECT_EQ(back.token, "tok-123");
    EXPECT_EQ(back.email, "ann@x.org");
    EXPECT_EQ(back.role, "ROLE_ADMIN");
    EXPECT_EQ(back.loginCredential, "ann@x.org");
}

TEST(CloudUserDetail, ReadingRefusesEveryOtherShape) {
    // The cases cover a top level that is not an object, a username that is missing, null or a
    // number, and a wrong type in each optional field.
    const char* bad[] = {
        R"([])",
        R"("ann")",
        R"({})",
        R"({"username":null})",
        R"({"username":12})",
        R"({"username":"ann","token":12})",
        R"({"username":"ann","email":true})",
        R"({"username":"ann","role":{}})",
        R"({"username":"ann","loginCredential":["x"]})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(CloudUserDetail::fromJson(parseJson(std::string_view(text))), JsonParseError) << text;
    }
    // Null is refused for the username but accepted for the token, where it reads back as no
    // value.
    EXPECT_EQ(CloudUserDetail::fromJson(parseJson(std::string_view(R"({"username":"ann","token":null})"))).token,
              std::nullopt);
}

TEST(CloudUserDetail, EqualityAndHashCountOnlyUserAndToken) {
    struct Case {
        CloudUserDetail a, b;
        bool equal;
    };
    // Email, role and credential may differ without breaking equality. A different token, a
    // missing one, or a change of case in the name does break it.
    const Case cases[] = {
        {record("ann", "t1", "a@x", "ROLE_USER", "ann"), record("ann", "t1", "b@y", "ROLE_ADMIN", "a@x"), true},
        {record("ann", std::nullopt, "a@x"), record("ann", std::nullopt), true},
        {record("ann", "t1"), record("ann", "t2"), false},
        {record("ann", "t1"), record("ann", std::nullopt), false},
        {record("ann", "t1"), record("Ann", "t1"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.toString().toStdString() << " / " << c.b.toString().toStdString();
        // Equal records must hash alike for QSet to find duplicates; unequal ones may collide, so
        // their hashes are not compared.
        if (c.equal) {
            EXPECT_EQ(qHash(c.a), qHash(c.b));
        }
    }
    QSet<CloudUserDetail> set;
    set.insert(record("ann", "t1", "a@x"));
    set.insert(record("ann", "t1", "b@y"));
    EXPECT_EQ(set.size(), 1);
}

TEST(CloudUserDetail, TextFormNamesTheUserAndNeverShowsTheToken) {
    EXPECT_EQ(record("ann", std::nullopt).toString(), "CloudUserDetail{username: ann, token: null}");
    for (const QString& token : {QStringLiteral("abc"), QStringLiteral("eyJhbGciOiJIUzI1NiJ9.payload.signature")}) {
        const QString text = record("ann", token).toString();
        EXPECT_EQ(text, "CloudUserDetail{username: ann, token: set}");
        // Looking for just the first three characters, such as "eyJ", also catches a shortened
        // token.
        EXPECT_FALSE(text.contains(token.left(3))) << text.toStdString();
    }
}

using CloudUserServiceTest = SessionTest;

TEST_F(CloudUserServiceTest, SavesLoadsAndClearsTheRecordUnderItsKey) {
    EXPECT_EQ(waitTask(CloudUserService::loadUserDetail()), std::nullopt);
    EXPECT_TRUE(waitTask(CloudUserService::saveUserDetail(record("ann", "tok", "ann@x.org", "ROLE_USER", "ann"))));
    EXPECT_EQ(secrets->entries.value("cloud_user_detail"),
              R"({"username":"ann","token":"tok","email":"ann@x.org","role":"ROLE_USER","loginCredential":"ann"})");
    const auto loaded = waitTask(CloudUserService::loadUserDetail());
    // Stops the test here if nothing was loaded, since the next lines dereference the optional.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->email, "ann@x.org");
    EXPECT_EQ(loaded->loginCredential, "ann");

    // This entry has its own key, so clearing the record must leave it in place, and the login
    // credential is then still found through it.
    secrets->entries.insert("cloud_lc", "legacy@x.org");
    EXPECT_TRUE(waitTask(CloudUserService::clearUserDetail()));
    EXPECT_FALSE(secrets->entries.contains("cloud_user_detail"));
    EXPECT_EQ(waitTask(CloudUserService::loadLoginCredential()), "legacy@x.org");
    // Clearing again succeeds although the record is already gone.
    EXPECT_TRUE(waitTask(CloudUserService::clearUserDetail()));
}

TEST_F(CloudUserServiceTest, AnUnreadableRecordCountsAsNoneAndItsTextIsNotLogged) {
    // In turn: text that is not JSON, an object without a username, and a role of the wrong type.
    for (const QString& stored : {QStringLiteral("secret-token-1"), QStringLiteral(R"({"token":"secret-token-1"})"),
                                  QStringLiteral(R"({"username":"ann","token":"secret-token-1","role":7})")}) {
        // Emptied on each pass, so a message from an earlier case cannot satisfy the check below.
        Logger::clearForTests();
        secrets->entries.insert("cloud_user_detail", stored);
        EXPECT_EQ(waitTask(CloudUserService::loadUserDetail()), std::nullopt) << stored.toStdString();
        EXPECT_TRUE(log().contains("Error loading user detail: ")) << log().toStdString();
        EXPECT_FALSE(log().contains("secret-token")) << log().toStdString();
    }
}

TEST_F(CloudUserServiceTest, StoreFailuresAreLoggedAndNeverEscape) {
    // Both entries are filled before the failure is set, so an empty result below comes from the
    // failing store and not from missing data.
    secrets->entries.insert("cloud_user_detail", toJsonQString(record("ann", "tok").toJson()));
    secrets->entries.insert("cloud_lc", "ann");
    secrets->failure = "keyring locked";

    EXPECT_EQ(waitTask(CloudUserService::loadLoginCredential()), std::nullopt);
    // Must be checked before the other calls, as they add to the same log; a failed credential
    // lookup writes nothing to it.
    EXPECT_EQ(log(), "");
    EXPECT_EQ(waitTask(CloudUserService::loadUserDetail()), std::nullopt);
    EXPECT_FALSE(waitTask(CloudUserService::saveUserDetail(record("ann", "tok2"))));
    EXPECT_FALSE(waitTask(CloudUserService::clearUserDetail()));
    const QString text = log();
    for (const char* expected :
         {"Error loading user detail: ", "Error saving user detail: ", "Error clearing user detail: "}) {
        EXPECT_TRUE(text.contains(expected)) << expected;
    }
    EXPECT_TRUE(text.contains("keyring locked"));
}

}  // namespace cloud_user_service_test
