// The application killed (SIGKILL) at random moments of its passes and started again on the same
// folder, several times: in the end the service holds exactly the client's rows. The client is
// this very executable run as a driver (SyncDriver.Run), which writes and drains until killed,
// or, told to finish, drains what is left and writes its rows to a file.
#include "sync/live_fixture.h"

#include "platform/environment.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <random>

namespace gridlark::test {
namespace kill_restart_test {

QString env(const char* name) { return qEnvironmentVariable(name); }

// ---- the driver (runs only inside the child process) ----------------------------------------

TEST(SyncDriver, Run) {
    if (env("GRIDLARK_SYNC_DRIVER").isEmpty()) GTEST_SKIP() << "run by the kill and restart test";
    setAppDataDirOverride(env("DRIVER_APPDATA"));
    Preferences::setString(UrlService::kAddressSetting, env("DRIVER_ORIGIN"));
    UrlService::_instance().resetForTests();
    const QString id = env("DRIVER_SPREADSHEET");
    auto sign = std::make_shared<CloudSign>();
    sign->setSession(env("DRIVER_TOKEN"), env("DRIVER_USER"), env("DRIVER_EMAIL"), QStringLiteral("ROLE_USER"));
    LiveClient client;
    client.global->online = true;
    client.global->account = std::make_shared<CloudAccount>(env("DRIVER_EMAIL"), sign);
    client.back = std::make_shared<CloudBackStore>(client.global);
    client.back->callTimeout = std::chrono::seconds(5);
    client.files = std::make_shared<FileStore>(id);
    client.front = std::make_shared<FrontStore>(client.back);
    waitTask(client.front->loadSheet(FileItem{id}, client.files));
    waitTask(client.store().checkAndRefresh(), std::chrono::seconds(30));
    waitTask(client.store().waitForStoreCachesAvailable());

    if (env("DRIVER_MODE") == QLatin1String("finish")) {
        ASSERT_TRUE(client.drainUntilEmpty()) << client.store().state().message.value_or(QString()).toStdString();
        waitTask(client.store().checkAndRefresh(), std::chrono::seconds(30));
        QFile out(env("DRIVER_OUTPUT"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        for (const QString& sheet : kFirmsSheets) {
            for (const QString& row : client.rows(sheet)) out.write((sheet + QLatin1Char('\t') + row).toUtf8().toPercentEncoding() + "\n");
        }
        return;
    }

    // Told to the test, which kills the driver only once it runs its passes: on a loaded machine
    // the start alone may take longer than the test waits.
    std::printf("@passes\n");
    std::fflush(stdout);
    const QString round = env("DRIVER_ROUND");
    std::mt19937 random(round.toUInt() * 7919u + 1);
    for (int n = 0; n < 400; ++n) {
        QStringList mine;
        for (const SheetRow& row : client.front->getDatas(QStringLiteral("CLIENTS"))->datas) {
            const QString key = row.at(QStringLiteral("ID")).rawValue();
            if (key.startsWith(QLatin1Char('K'))) mine << key;
        }
        const int kind = int(random() % 6);
        try {
            if (kind < 3 || mine.isEmpty()) {
                const QString key = QStringLiteral("K%1_%2").arg(round).arg(n);
                OrderedMap<QString, CustomFileState> files;
                if (kind == 0) files.insert_or_assign(QStringLiteral("2"), CustomFileState(true, std::nullopt, key.toUtf8()));
                waitTask(discard(client.store().createDatas(
                    QStringLiteral("CLIENTS"), texts({{"ID", key.toUtf8().constData()}, {"NAME", key.toUtf8().constData()}}), files)));
            } else if (kind < 5) {
                const QString key = mine[int(random() % mine.size())];
                waitTask(client.store().modifyDatas(
                    QStringLiteral("CLIENTS"),
                    texts({{"ID", key.toUtf8().constData()}, {"NAME", QStringLiteral("%1 é %2").arg(key).arg(n).toUtf8().constData()}}), {}));
            } else {
                waitTask(client.store().removeData(QStringLiteral("CLIENTS"), mine[int(random() % mine.size())]));
            }
        } catch (const std::exception&) {
        }
        if (n % 3 == 2) client.loopDrain();
    }
}

// ---- the test ------------------------------------------------------------------------------

class KillRestart : public LiveFixture {};

TEST_F(KillRestart, AClientKilledDuringItsPassesEndsWithTheServiceHoldingItsRows) {
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    auto run = [&](const QString& mode, int round, const QString& output) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("GRIDLARK_SYNC_DRIVER"), QStringLiteral("1"));
        environment.insert(QStringLiteral("DRIVER_APPDATA"), appData.path());
        environment.insert(QStringLiteral("DRIVER_ORIGIN"), server().origin());
        environment.insert(QStringLiteral("DRIVER_SPREADSHEET"), QString::number(spreadsheetId));
        environment.insert(QStringLiteral("DRIVER_TOKEN"), owner.token);
        environment.insert(QStringLiteral("DRIVER_USER"), owner.username);
        environment.insert(QStringLiteral("DRIVER_EMAIL"), owner.email);
        environment.insert(QStringLiteral("DRIVER_MODE"), mode);
        environment.insert(QStringLiteral("DRIVER_ROUND"), QString::number(round));
        environment.insert(QStringLiteral("DRIVER_OUTPUT"), output);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(appData.filePath(QStringLiteral("driver.log")), QIODevice::Append);
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--gtest_filter=SyncDriver.Run")});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    };

    // Drivers that have begun their passes, as their log says.
    auto passesStarted = [&] {
        QFile log(appData.filePath(QStringLiteral("driver.log")));
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return int(log.readAll().count("@passes\n"));
    };
    std::mt19937 random(2026);
    // bench/sync_long_run sets many more rounds.
    const int rounds = qEnvironmentVariableIntValue("GRIDLARK_SYNC_KILL_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("GRIDLARK_SYNC_KILL_ROUNDS")
                           : 5;
    for (int round = 1; round <= rounds; ++round) {
        auto process = run(QStringLiteral("work"), round, QString());
        // Killed at a random moment once it is running its passes.
        QElapsedTimer started;
        started.start();
        while (passesStarted() < round && process->state() == QProcess::Running && started.elapsed() < 120'000)
            QThread::msleep(20);
        ASSERT_EQ(passesStarted(), round) << appData.filePath(QStringLiteral("driver.log")).toStdString();
        QThread::msleep(700 + random() % 1300);
        process->kill();
        process->waitForFinished(10000);
    }
    const QString output = appData.filePath(QStringLiteral("rows.txt"));
    auto finishing = run(QStringLiteral("finish"), 0, output);
    ASSERT_TRUE(finishing->waitForFinished(60000));
    ASSERT_EQ(finishing->exitCode(), 0) << appData.filePath(QStringLiteral("driver.log")).toStdString();

    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QMap<QString, QStringList> clientRows;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(line));
        clientRows[text.section(QLatin1Char('\t'), 0, 0)] << text.section(QLatin1Char('\t'), 1);
    }
    EXPECT_GT(clientRows[QStringLiteral("CLIENTS")].filter(QRegularExpression(QStringLiteral("^K"))).size(), 0);
    for (const QString& sheet : kFirmsSheets) {
        EXPECT_EQ(serviceRows(sheet), clientRows.value(sheet)) << sheet.toStdString();
    }
    // No key twice: a create sent again after a kill never made a second row.
    QStringList keys;
    for (const QString& row : serviceRows(QStringLiteral("CLIENTS"))) keys << row.section(QLatin1Char('|'), 0, 0);
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
}

}  // namespace
}  // namespace gridlark::test
