// Where the service keeps its data: the --database option and GRIDLARK_DATABASE_URL.
#include "testserver/service_test_support.h"

#include "support/postgres_server.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace gridlark::test {
namespace service_database_test {

struct RefusedCase {
    const char* value;
    const char* said;  // part of the refusal
};

// A database the service cannot use, or a password where every local user reads it, stops the
// service before it makes anything, and the refusal never repeats the password.
TEST(ServiceDatabaseTest, RefusesADatabaseItCannotUseOrAPasswordOnTheCommandLine) {
    const RefusedCase cases[] = {
        {"postgresql://team:s3cret-word@db.example/gridlark", "password on the command line"},
        {"postgres://team:s3cret-word@db.example:5432/gridlark?sslmode=require", "password on the command line"},
        {"postgresql://team@db.example/gridlark?sslmode=require&password=s3cret-word", "password on the command line"},
        {"postgresql:///gridlark?host=/run/db&password=s3cret-word", "password on the command line"},
        {"postgresql://team@db.example/gridlark?pass%77ord=s3cret-word", "password on the command line"},
        {"postgresql://team@db.example/gridlark?%70assword=s3cret-word&sslmode=require",
         "password on the command line"},
        {"mysql://team:s3cret-word@db.example/gridlark", "sqlite:PATH or a postgresql:// URL"},
        {"host=db.example password=s3cret-word", "sqlite:PATH or a postgresql:// URL"},
        {"sqlite:", "needs a file"},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        QProcess refused;
        refused.start(testServerProgram(), {QStringLiteral("--data"), folder.filePath(QStringLiteral("data")),
                                            QStringLiteral("--database"), QString::fromLatin1(c.value)});
        ASSERT_TRUE(refused.waitForFinished(60000)) << c.value;
        EXPECT_EQ(refused.exitCode(), 2) << c.value;
        const QString said = QString::fromUtf8(refused.readAllStandardError() + refused.readAllStandardOutput());
        EXPECT_TRUE(said.contains(QString::fromLatin1(c.said))) << c.value << ": " << said.toStdString();
        EXPECT_FALSE(said.contains(QStringLiteral("s3cret"))) << c.value;
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("data")))) << c.value;
    }
}

// sqlite:PATH keeps the data in that file, wherever the data folder is: a restart on the same
// file finds it, a service on the data folder alone starts empty.
TEST(ServiceDatabaseTest, ASqliteFileOutsideTheDataFolderKeepsTheData) {
    QTemporaryDir elsewhere;
    const std::string file = elsewhere.filePath(QStringLiteral("team.db")).toStdString();
    TestServer server(TestServerOptions{.database = TestDatabase::sqlite, .sharedDatabase = "sqlite:" + file});
    auto owner = server.createUser(QStringLiteral("keeper"));
    server.createSpreadsheet(owner, QStringLiteral("Kept"));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(file)));
    EXPECT_FALSE(QFileInfo::exists(server.serviceFolder() + QStringLiteral("/gridlark.db")));
    server.killAndRestart();
    owner = server.signIn(QStringLiteral("keeper"), owner.password);
    const json list = parsed(server.request("GET", "spreadsheets", owner.token));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("name"), "Kept");
}

}  // namespace service_database_test
}  // namespace gridlark::test
