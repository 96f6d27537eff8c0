/*
 * Checks that DeepLinkHandler sorts links by host or path, passes the token to the matching
 * callback and keeps its value out of the log. A fake source supplies the startup link or a
 * failure when initialize() asks for it, then pushes further links and errors through deliver()
 * and deliverError(). The callbacks append to a list that is compared as a whole, while the log is
 * read back from the shared Logger, which is cleared between cases so that old lines cannot
 * satisfy a check. The last test feeds argument lists to CommandLineDeepLinkSource instead.
 */
#include "platform/deep_link_source.h"
#include "store/back/impl/cloud/deep_link_handler.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <QStringList>
#include <QUrlQuery>
#include <stdexcept>
#include <utility>

namespace gridlark {
namespace deep_link_handler_test {

using namespace std::chrono_literals;

// One callback run. With the defaulted equality, whole vectors can be compared, so a missing,
// extra or misordered call fails as surely as a wrong token.
struct Received {
    QString kind;
    QString token;
    bool operator==(const Received&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Received. Failed comparisons then print as verify:tk-v1 instead of raw bytes.
void PrintTo(const Received& r, std::ostream* os) { *os << r.kind.toStdString() << ":" << r.token.toStdString(); }

class FakeDeepLinkSource : public DeepLinkSource {
public:
    // The co_return makes this a coroutine, so the exception passes through the task rather than
    // straight out of the call. The count goes up before the throw, so a failed request is counted
    // too.
    Task<std::optional<QUrl>> initialLink() override {
        ++initialAsked;
        if (failInitial) throw std::runtime_error("no launch intent");
        co_return std::optional<QUrl>(initial);
    }
    // Empty stands for a start without a link. It is not cleared when read, so a second request
    // would yield the same link again; initialAsked is there to reveal one.
    std::optional<QUrl> initial;
    bool failInitial = false;
    int initialAsked = 0;
};

class DeepLinkHandlerTest : public ::testing::Test {
protected:
    // Logger and the installed source are shared by the whole process, so both are renewed for
    // each test. The handler member is built before this runs, hence the source only has to be in
    // place by the time initialize() is called.
    void SetUp() override {
        Logger::clearForTests();
        source = std::make_shared<FakeDeepLinkSource>();
        setDeepLinkSource(source);
        handler.onVerificationToken = [this](const QString& token) { received.push_back({"verify", token}); };
        handler.onPasswordResetToken = [this](const QString& token) { received.push_back({"reset", token}); };
    }
    // Runs before the fixture's members are destroyed, so the process does not keep this test's
    // source installed.
    void TearDown() override { setDeepLinkSource(nullptr); }

    QStringList logLines() const {
        const auto lines = Logger::debugMessages();
        return QStringList(lines.begin(), lines.end());
    }
    // Matches the whole message after the " - " separator up to the end of the line. Whatever the
    // logger puts in front is ignored, but text trailing the expected message makes the match
    // fail.
    bool logged(const QString& text) const {
        for (const QString& line : logLines())
            if (line.endsWith(QStringLiteral(" - ") + text)) return true;
        return false;
    }
    void initialize() { waitTask(handler.initialize(), 5s); }

    std::shared_ptr<FakeDeepLinkSource> source;
    DeepLinkHandler handler;
    std::vector<Received> received;
};

struct LinkCase {
    const char* link;
    const char* kind;   // "" when no callback runs
    const char* token;  // the token handed over; its raw and encoded forms must stay out of the log
    // The message expected in the log, without its "DeepLinkHandler: " prefix.
    const char* outcome;
};

const LinkCase kLinks[] = {
    {"gridlark://verify?token=tk-v1", "verify", "tk-v1", "Found verification token"},
    {"https://mail.example.org/verify?token=tk-v2", "verify", "tk-v2", "Found verification token"},
    {"gridlark:verify?token=tk-v3", "verify", "tk-v3", "Found verification token"},
    {"gridlark://VERIFY?token=tk-v4", "verify", "tk-v4", "Found verification token"},
    // The host decides before the path.
    {"gridlark://verify/reset-password?token=tk-v5", "verify", "tk-v5", "Found verification token"},
    {"gridlark://reset-password?token=tk-r1", "reset", "tk-r1", "Found password reset token"},
    {"gridlark:///reset-password?lang=fr&token=tk-r2", "reset", "tk-r2", "Found password reset token"},
    {"gridlark:reset-password?token=tk-r3", "reset", "tk-r3", "Found password reset token"},
    {"gridlark://reset-password?token=tk%2Br4%20x%26y%3Dz", "reset", "tk+r4 x&y=z", "Found password reset token"},
    {"gridlark://verify?token=tk-first&token=tk-second", "verify", "tk-first", "Found verification token"},
    // A line break inside the token must not forge a log line.
    {"gridlark://verify?token=tk-nl%0AFound%20password%20reset%20token", "verify", "tk-nl\nFound password reset token",
     "Found verification token"},
    {"gridlark://verify", "", "", "No token in verification link"},
    {"gridlark://verify?token=", "", "", "No token in verification link"},
    {"gridlark://verify?TOKEN=tk-case", "", "", "No token in verification link"},
    {"gridlark://x/reset-password?other=1", "", "", "No token in password reset link"},
    {"gridlark:reset-password", "", "", "No token in password reset link"},
    {"gridlark://x/app/verify?token=tk-deep", "", "", "Unknown deep link type"},
    {"gridlark://x/verify/more?token=tk-more", "", "", "Unknown deep link type"},
    {"gridlark://x/Verify?token=tk-upper", "", "", "Unknown deep link type"},
    {"gridlark://open?token=tk-open", "", "", "Unknown deep link type"},
    {"not a link at all", "", "", "Unknown deep link type"},
    {"", "", "", "Unknown deep link type"},
};

TEST_F(DeepLinkHandlerTest, ClassifiesLinksAndHandsOverOnlyTheirTokens) {
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.link);
        // Log and list are emptied for each row, since many rows expect the same outcome and an
        // earlier line would otherwise satisfy the check.
        Logger::clearForTests();
        received.clear();
        const QString raw = QString::fromUtf8(c.link);
        handler._handleUri(QUrl(raw));

        std::vector<Received> expected;
        // With an empty kind the expected list stays empty, so a callback that runs for such a
        // link fails the comparison.
        if (*c.kind) expected.push_back({QString::fromUtf8(c.kind), QString::fromUtf8(c.token)});
        EXPECT_EQ(received, expected);
        EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: ") + QString::fromUtf8(c.outcome)))
            << logLines().join('\n').toStdString();

        // Whatever the link carried as token stays out of the log, decoded or as written.
        const QUrlQuery query{QUrl(raw)};
        for (const auto& [key, value] : query.queryItems(QUrl::PrettyDecoded)) {
            // Every string contains the empty string, so a link with "token=" and no value has to
            // be skipped or the search below would fail on it.
            if (key != QLatin1String("token") || value.isEmpty()) continue;
            // PrettyDecoded may leave some percent sequences as they are, so the value is searched
            // for as read, fully decoded and encoded again.
            for (const QString& form :
                 {value, QUrl::fromPercentEncoding(value.toUtf8()), QString::fromUtf8(QUrl::toPercentEncoding(value))})
                for (const QString& line : logLines()) EXPECT_FALSE(line.contains(form)) << line.toStdString();
        }
        for (const QString& line : logLines()) EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
    }
}

TEST_F(DeepLinkHandlerTest, LogsLinkShapeWithoutTokenValue) {
    // Carries one token in the query and another in the fragment. The expected lines keep lang=fr
    // in full, reduce the token to its bare name and drop the fragment; the search for "tk-" at
    // the end covers both values.
    handler._handleUri(QUrl(QStringLiteral("gridlark://verify?lang=fr&token=tk-secret#token=tk-frag")));
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Handling URI: gridlark://verify?lang=fr&token")));
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Host: verify, Path: ")));
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Query params: lang=fr&token")));
    for (const QString& line : logLines()) EXPECT_FALSE(line.contains(QLatin1String("tk-"))) << line.toStdString();
}

TEST_F(DeepLinkHandlerTest, StartupLinkThenReceivedLinksEachHandledOnceDespiteRepeatedInitialize) {
    source->initial = QUrl(QStringLiteral("gridlark://verify?token=tk-start"));
    initialize();
    initialize();
    // The second initialize() must not ask again, and the single tk-start entry below shows that
    // it does not hand the link over again either.
    EXPECT_EQ(source->initialAsked, 1);
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Initial link: gridlark://verify?token")));
    EXPECT_EQ(received, (std::vector<Received>{{"verify", "tk-start"}}));

    // The same link twice is two receipts: each reopens the dialog.
    source->deliver(QUrl(QStringLiteral("gridlark://reset-password?token=tk-later")));
    source->deliver(QUrl(QStringLiteral("gridlark://reset-password?token=tk-later")));
    source->deliver(QUrl(QStringLiteral("gridlark://elsewhere?token=tk-ignored")));
    // Two deliveries give two reset entries, not four, so the repeated initialize() did not
    // subscribe twice. The link to "elsewhere" adds none.
    EXPECT_EQ(received, (std::vector<Received>{{"verify", "tk-start"}, {"reset", "tk-later"}, {"reset", "tk-later"}}));
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Received link: gridlark://reset-password?token")));

    source->deliverError(QStringLiteral("channel closed"));
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Link stream error: channel closed")));
    for (const QString& line : logLines()) EXPECT_FALSE(line.contains(QLatin1String("tk-"))) << line.toStdString();
}

TEST_F(DeepLinkHandlerTest, FailingStartupLinkIsLoggedAndLaterLinksStillArrive) {
    // Startup can fail in two places: while asking the source, or inside the callback that
    // receives the startup token. Both are expected to end in the same kind of log line and not to
    // escape from initialize().
    struct Case {
        bool failAsking;
        bool failCallback;
        const char* error;
    };
    const Case cases[] = {
        {true, false, "no launch intent"},
        {false, true, "dialog refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Logger::clearForTests();
        received.clear();
        // Each round needs its own source and handler, because a handler that has been initialized
        // does not ask for the startup link again.
        auto fresh = std::make_shared<FakeDeepLinkSource>();
        fresh->failInitial = c.failAsking;
        fresh->initial = QUrl(QStringLiteral("gridlark://verify?token=tk-start"));
        setDeepLinkSource(fresh);
        DeepLinkHandler local;
        bool throwing = c.failCallback;
        local.onVerificationToken = [&](const QString& token) {
            // exchange clears the flag as it reads it, so only the first call throws and the same
            // callback can record the later link. In the first case the flag starts out false and
            // it never throws.
            if (std::exchange(throwing, false)) throw std::runtime_error("dialog refused");
            received.push_back({"verify", token});
        };
        waitTask(local.initialize(), 5s);
        EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Error getting initial link: ") + QLatin1String(c.error)));
        EXPECT_TRUE(received.empty());
        // The later link arrives only if the handler listens to the source even though its startup
        // step failed.
        fresh->deliver(QUrl(QStringLiteral("gridlark://verify?token=tk-after")));
        EXPECT_EQ(received, (std::vector<Received>{{"verify", "tk-after"}}));
    }
}

TEST_F(DeepLinkHandlerTest, TokenOfALinkHandledBeforeCallbacksAreSetGoesNowhere) {
    DeepLinkHandler bare;
    source->initial = QUrl(QStringLiteral("gridlark://verify?token=tk-early"));
    // No callback is set yet: the token is still logged as found, and the call completes without
    // an error.
    waitTask(bare.initialize(), 5s);
    EXPECT_TRUE(logged(QStringLiteral("DeepLinkHandler: Found verification token")));

    std::vector<Received> late;
    bare.onVerificationToken = [&late](const QString& token) { late.push_back({"verify", token}); };
    // Setting the callback does not replay the earlier token; only a link delivered from now on
    // reaches it.
    EXPECT_TRUE(late.empty());
    source->deliver(QUrl(QStringLiteral("gridlark://verify?token=tk-next")));
    EXPECT_EQ(late, (std::vector<Received>{{"verify", "tk-next"}}));
}

TEST_F(DeepLinkHandlerTest, DestroyedHandlerStopsListening) {
    {
        // The inner scope destroys the handler while the fixture still holds the source. A
        // subscription left behind would run the callback, which writes to the fixture's list and
        // so would show up in the last check.
        DeepLinkHandler shortLived;
        shortLived.onVerificationToken = [this](const QString& token) { received.push_back({"verify", token}); };
        waitTask(shortLived.initialize(), 5s);
    }
    source->deliver(QUrl(QStringLiteral("gridlark://verify?token=tk-gone")));
    EXPECT_TRUE(received.empty());
}

TEST(DeepLinkHandlerInstance, IsOneObject) { EXPECT_EQ(&DeepLinkHandler::instance(), &DeepLinkHandler::instance()); }

TEST(CommandLineDeepLinkSource, StartupLinkIsTheFirstArgumentThatIsALink) {
    struct Case {
        QStringList arguments;
        std::optional<QString> link;
    };
    // Options, file paths, a drive path such as C:\Users and file: URLs are passed over, although
    // some of them parse as URLs with a scheme. Of two links the first wins, and the form without
    // slashes counts as a link.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--verbose", "/home/ana/budget.json", "C:\\Users\\ana\\budget.json", "file:///tmp/a.json", "relative/path"},
         std::nullopt},
        {{"/home/ana/budget.json", "gridlark://verify?token=tk-1", "gridlark://reset-password?token=tk-2"},
         QStringLiteral("gridlark://verify?token=tk-1")},
        {{"not a link", "gridlark:reset-password?token=tk-3"}, QStringLiteral("gridlark:reset-password?token=tk-3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        CommandLineDeepLinkSource source(c.arguments);
        const std::optional<QUrl> link = waitTask(source.initialLink(), 5s);
        // Ends the test when only one side has a link, so c.link can be dereferenced below
        // whenever link is set.
        ASSERT_EQ(link.has_value(), c.link.has_value());
        if (link) {
            EXPECT_EQ(link->toString(), *c.link);
        }
    }
}

}  // namespace
}  // namespace gridlark
