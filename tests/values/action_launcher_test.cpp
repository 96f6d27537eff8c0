/*
 * Checks how an action and a cell value become an address, and how launching that address ends.
 * The first two tests call buildUri alone. The LaunchAction fixture puts a recording launcher in
 * place of the platform's one, so an opened address is kept for reading instead of reaching an
 * app. launch finishes asynchronously and is awaited through waitTask: nullopt means the address
 * was opened, and a text is the message saying why not.
 */
#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"
#include "support/test_support.h"
#include "utils/action_launcher.h"

#include <QObject>
#include <QUrlQuery>

namespace gridlark {
namespace action_launcher_test {

TEST(ActionLauncher, AddressesCarryTheTrimmedValueEncoded) {
    struct Case {
        ActionType type;
        const char* value;
        const char* address;
    };
    const Case cases[] = {
        {ActionType::phoneCall, " +33 1 23 45 67 89 ", "tel:+33%201%2023%2045%2067%2089"},
        {ActionType::email, "ann@example.org", "mailto:ann@example.org"},
        // The value cannot smuggle in headers or parameters of its own.
        {ActionType::email, "ann@example.org?bcc=eve@example.org", "mailto:ann@example.org%3Fbcc%3Deve@example.org"},
        {ActionType::sms, "0601020304#1", "sms:0601020304%231"},
    };
    for (const auto& c : cases) {
        auto uri = ActionLauncher::buildUri(c.type, QString::fromUtf8(c.value));
        ASSERT_TRUE(uri.has_value()) << c.value;
        EXPECT_EQ(uri->toString(QUrl::FullyEncoded), c.address);
        // Decoding the path gives back the whole trimmed value, which shows that a "?" or "#"
        // typed in a cell stayed data and did not start a query or a fragment.
        EXPECT_EQ(uri->path(QUrl::FullyDecoded), QString::fromUtf8(c.value).trimmed());
    }
    for (auto type : {ActionType::phoneCall, ActionType::email, ActionType::sms, ActionType::mapAddress}) {
        EXPECT_FALSE(ActionLauncher::buildUri(type, " \t\n").has_value());
        EXPECT_FALSE(ActionLauncher::buildUri(type, "").has_value());
    }
}

TEST(ActionLauncher, MapSearchQueryDecodesToTheValue) {
    for (const char* value : {"10 Main St", "1 rue de l'Église & Cie, 75001 Paris", "a=b&api=2#top"}) {
        auto uri = ActionLauncher::buildUri(ActionType::mapAddress, QString::fromUtf8(value));
        ASSERT_TRUE(uri.has_value());
        EXPECT_EQ(uri->scheme(), "https");
        EXPECT_EQ(uri->path(), "/maps/search/");
        EXPECT_FALSE(uri->hasFragment());
        QUrlQuery query(*uri);
        // With "a=b&api=2#top", a bare "&" would add another api item and a bare "#" would cut the
        // value short, so exactly two items and no fragment prove the encoding.
        EXPECT_EQ(query.queryItems().size(), 2);
        EXPECT_EQ(query.queryItemValue("api"), "1");
        EXPECT_EQ(query.queryItemValue("query", QUrl::FullyDecoded), QString::fromUtf8(value));
    }
}

class LaunchAction : public ::testing::Test {
protected:
    void SetUp() override { setUrlLauncher(launcher); }
    // The launcher outlives the fixture, so a fresh recorder takes its place and later launches
    // are not added to this test's list.
    void TearDown() override { setUrlLauncher(std::make_shared<RecordingUrlLauncher>()); }
    std::shared_ptr<RecordingUrlLauncher> launcher = std::make_shared<RecordingUrlLauncher>();
};

TEST_F(LaunchAction, OpensTheAddressOrSaysWhyNot) {
    QObject screen;
    ActionDescriptor call{ActionType::phoneCall, "TEL"};
    EXPECT_EQ(waitTask(ActionLauncher::launch(call, QStringLiteral("Phone"), &screen, "0601")), std::nullopt);
    ASSERT_EQ(launcher->opened.size(), 1);
    EXPECT_EQ(launcher->opened[0].toString(), "tel:0601");

    // Blanks count as empty. The message names the column by the label passed in, or by its code,
    // TEL, when there is none.
    EXPECT_EQ(waitTask(ActionLauncher::launch(call, QStringLiteral("Phone"), &screen, "  ")),
              "Column Phone is empty for this row");
    EXPECT_EQ(waitTask(ActionLauncher::launch(call, std::nullopt, &screen, "")), "Column TEL is empty for this row");
    // Still the one address from the first call: an empty value stops before the launcher is
    // asked.
    EXPECT_EQ(launcher->opened.size(), 1);

    // Makes the recorder refuse the next address, as when no app takes it.
    launcher->nextAnswer = false;
    EXPECT_EQ(waitTask(ActionLauncher::launch({ActionType::mapAddress, "ADDR"}, std::nullopt, &screen, "Paris")),
              "Cannot launch action (Map (Address)): no app available");
}

TEST_F(LaunchAction, MessagesFollowTheScreenLanguage) {
    QObject window;
    QObject screen(&window);
    // Installed on the window while launch gets its child, so the language has to be found through
    // the screen's parents.
    AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
    launcher->nextAnswer = false;
    EXPECT_EQ(waitTask(ActionLauncher::launch({ActionType::sms, "TEL"}, std::nullopt, &screen, "0601")),
              "Impossible de lancer l'action (SMS) : aucune application disponible");
    EXPECT_EQ(waitTask(ActionLauncher::launch({ActionType::email, "MAIL"}, QStringLiteral("Courriel"), &screen, "")),
              "La colonne Courriel est vide pour cette ligne");
    AppLocalizationsEn en;
    AppLocalizationsFr fr;
    const std::tuple<ActionType, const char*, const char*> labels[] = {
        {ActionType::phoneCall, "Phone Call", "Appel"},
        {ActionType::email, "Email", "E-mail"},
        {ActionType::sms, "SMS", "SMS"},
        {ActionType::mapAddress, "Map (Address)", "Carte (adresse)"},
    };
    for (const auto& [type, english, french] : labels) {
        EXPECT_EQ(ActionLauncher::labelFor(type, en), english);
        EXPECT_EQ(ActionLauncher::labelFor(type, fr), QString::fromUtf8(french));
    }
}

}  // namespace
}  // namespace gridlark
