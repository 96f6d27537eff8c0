// The application killed (SIGKILL) at random moments of its passes and started again on the same
// folder, several times: in the end the service holds exactly the client's rows. Then killed at
// each step of one record of each kind (before its write, once the service holds it but before
// the queue is told, after that): a restart leaves each record on the service exactly once and
// the queue empty. The client is this very executable run as a driver (SyncDriver.Run), which
// writes and drains until killed, or, told to finish, drains what is left and writes its rows to
// a file.
#include "sync/live_fixture.h"

#include "platform/environment.h"
#include "support/store_parts.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <random>

namespace gridlark::test {
namespace kill_restart_test {

QString env(const char* name) { return qEnvironmentVariable(name); }

// ---- the driver (runs only inside the child process) ----------------------------------------

[[noreturn]] void killNow() {
    std::fflush(stdout);
    ::raise(SIGKILL);
    std::abort();
}

// Where the driver of a step run kills itself, on the first record it sends: before its write
// reaches the service ("before_send"), once the service holds it but before the queue is told
// ("after_commit"), or once the queue no longer holds it ("after_ack"). Armed only for the pass.
struct StepKill {
    QString step;
    bool armed = false;
    void at(const char* here) {
        if (armed && step == QLatin1String(here)) killNow();
    }
};

class StepKillingBackStore : public CloudBackStore {
public:
    StepKillingBackStore(std::shared_ptr<BackStoreGlobalState> global, std::shared_ptr<StepKill> kill)
        : CloudBackStore(std::move(global)), kill_(std::move(kill)) {}
    Task<SaveDataResult> saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues row,
                                  OrderedMap<QString, CustomFileState> files, bool isCreate,
                                  QString checksum) override {
        kill_->at("before_send");
        auto saving = CloudBackStore::saveData(std::move(metadatas), std::move(sheet), std::move(row), std::move(files),
                                               isCreate, std::move(checksum));
        co_return co_await std::move(saving);
    }
    Task<void> removeData(QList<ItemToRemove> items, QList<ReferenceToClear> clears, QString checksum) override {
        kill_->at("before_send");
        auto removing = CloudBackStore::removeData(std::move(items), std::move(clears), std::move(checksum));
        co_await std::move(removing);
    }
    // A run's batch.
    Task<void> executeBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) override {
        kill_->at("before_send");
        auto sending = CloudBackStore::executeBatch(std::move(operations), std::move(checksum), batchCheck);
        co_await std::move(sending);
    }

private:
    std::shared_ptr<StepKill> kill_;
};

class StepKillingFileStore : public FileStore {
public:
    StepKillingFileStore(QString id, std::shared_ptr<StepKill> kill)
        : FileStore(std::move(id)), kill_(std::move(kill)) {}
    Task<void> removeSheetUpdate() override {
        kill_->at("after_commit");
        auto removing = FileStore::removeSheetUpdate();
        co_await std::move(removing);
        kill_->at("after_ack");
    }
    // A run's records leave in one write.
    Task<void> removeSheetUpdates(qsizetype count) override {
        kill_->at("after_commit");
        auto removing = FileStore::removeSheetUpdates(count);
        co_await std::move(removing);
        kill_->at("after_ack");
    }

private:
    std::shared_ptr<StepKill> kill_;
};

// The records of a step run: one of the kind asked, then a create that must follow it; for a
// run, one of each kind then that create, which go as one batch.
void queueStepRecords(LiveClient& client, const QString& kind) {
    if (kind == QLatin1String("run")) {
        for (const char* each : {"create", "modify", "remove"}) {
            const QString one = QString::fromLatin1(each);
            if (one == QLatin1String("create")) {
                waitTask(discard(client.store().createDatas(
                    RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "K1"}, {"NAME", "Nouveau é"}})), {},
                    false)));
            } else if (one == QLatin1String("modify")) {
                waitTask(client.store().modifyDatas(
                    RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C2"}, {"NAME", "Bolt modifié"}}))));
            } else {
                waitTask(client.store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
            }
        }
    } else if (kind == QLatin1String("create")) {
        waitTask(discard(client.store().createDatas(
            RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "K1"}, {"NAME", "Nouveau é"}})), {}, false)));
    } else if (kind == QLatin1String("modify")) {
        waitTask(client.store().modifyDatas(
            RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C2"}, {"NAME", "Bolt modifié"}}))));
    } else {
        waitTask(client.store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
    }
    waitTask(discard(client.store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "K2"}, {"NAME", "Suivant"}})), {}, false)));
}

Task<void> noPass() { co_return; }

TEST(SyncDriver, Run) {
    if (env("GRIDLARK_SYNC_DRIVER").isEmpty()) GTEST_SKIP() << "run by the kill and restart test";
    setAppDataDirOverride(env("DRIVER_APPDATA"));
    Preferences::setString(UrlService::kAddressSetting, env("DRIVER_ORIGIN"));
    UrlService::_instance().resetForTests();
    const QString id = env("DRIVER_SPREADSHEET");
    auto sign = std::make_shared<CloudSign>();
    sign->setSession(env("DRIVER_TOKEN"), env("DRIVER_USER"), env("DRIVER_EMAIL"), QStringLiteral("ROLE_USER"));
    // The records of one kind go one per request, as they did before runs; a run, and the
    // random kills, go in runs.
    if (env("DRIVER_KIND") == QLatin1String("run") || env("DRIVER_MODE") == QLatin1String("work"))
        Preferences::remove(Synchroniser::kRecordsPerRequestSetting);
    else
        Preferences::setString(Synchroniser::kRecordsPerRequestSetting, QStringLiteral("1"));
    LiveClient client;
    client.global->online = true;
    client.global->account = std::make_shared<CloudAccount>(env("DRIVER_EMAIL"), sign);
    const bool stepRun = env("DRIVER_MODE") == QLatin1String("step");
    auto kill = std::make_shared<StepKill>();
    kill->step = env("DRIVER_STEP");
    client.back = stepRun ? std::make_shared<StepKillingBackStore>(client.global, kill)
                          : std::make_shared<CloudBackStore>(client.global);
    client.back->callTimeout = std::chrono::seconds(5);
    client.files = stepRun ? std::make_shared<StepKillingFileStore>(id, kill) : std::make_shared<FileStore>(id);
    client.front = std::make_shared<FrontStore>(client.back);
    client.front->loadSheet(FileItem{id}, client.files);
    waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
    waitTask(client.store().waitForStoreCachesAvailable());

    if (env("DRIVER_MODE") == QLatin1String("finish")) {
        ASSERT_TRUE(client.drainUntilEmpty()) << client.store().errorState().message.value_or(QString()).toStdString();
        waitTask(client.front->checkAndRefresh(), std::chrono::seconds(30));
        QFile out(env("DRIVER_OUTPUT"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        for (const QString& sheet : kFirmsSheets) {
            for (const QString& row : client.rows(sheet))
                out.write((sheet + QLatin1Char('\t') + row).toUtf8().toPercentEncoding() + "\n");
        }
        return;
    }

    if (stepRun) {
        // Queued without a pass, then sent by one pass that the armed step ends.
        test::StoreParts::synchroniser(client.store()).synchronizationPass = noPass;
        queueStepRecords(client, env("DRIVER_KIND"));
        // A removal brings its local-only records along.
        ASSERT_GE(client.queue().size(), 2);
        kill->armed = true;
        std::function<Task<void>()> drain = [&client]() -> Task<void> {
            Synchroniser& synchroniser = test::StoreParts::synchroniser(client.store());
            auto service = co_await test::StoreParts::serviceLock(client.store()).lock();
            const SyncOptions options{true, false, true};
            co_await synchroniser.pass(false, options);
        };
        waitTask(drain(), std::chrono::seconds(60));
        // Reaching here means the step never came: the test sees a normal exit and fails.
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
                if (kind == 0)
                    files.insert_or_assign(QStringLiteral("LOGO"), CustomFileState(true, std::nullopt, key.toUtf8()));
                waitTask(discard(client.store().createDatas(
                    RowEdit::ofRow(QStringLiteral("CLIENTS"),
                                   texts({{"ID", key.toUtf8().constData()}, {"NAME", key.toUtf8().constData()}}),
                                   files),
                    {}, false)));
            } else if (kind < 5) {
                const QString key = mine[int(random() % mine.size())];
                waitTask(client.store().modifyDatas(
                    RowEdit::ofRow(QStringLiteral("CLIENTS"),
                                   texts({{"ID", key.toUtf8().constData()},
                                          {"NAME", QStringLiteral("%1 é %2").arg(key).arg(n).toUtf8().constData()}}))));
            } else {
                waitTask(client.store().removeData(QStringLiteral("CLIENTS"), mine[int(random() % mine.size())]));
            }
        } catch (const std::exception&) {
        }
        if (n % 3 == 2) client.loopDrain();
    }
}

// ---- the test ------------------------------------------------------------------------------

class KillRestart : public LiveFixture {
public:
    // This executable run as the driver on the folder, in the mode given; its output goes to
    // "driver.log" in the folder.
    std::unique_ptr<QProcess> startDriver(const QTemporaryDir& appData, const QString& mode, int round,
                                          const QString& output, const QString& step = {}, const QString& kind = {}) {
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
        environment.insert(QStringLiteral("DRIVER_STEP"), step);
        environment.insert(QStringLiteral("DRIVER_KIND"), kind);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(appData.filePath(QStringLiteral("driver.log")), QIODevice::Append);
        process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SyncDriver.Run")});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // A driver that drains what the folder still queues and writes the rows it ends with; its
    // rows per sheet, or a failure when it could not.
    QMap<QString, QStringList> finishAndReadRows(const QTemporaryDir& appData, const QString& kind = {}) {
        const QString output = appData.filePath(QStringLiteral("rows.txt"));
        auto finishing = startDriver(appData, QStringLiteral("finish"), 0, output, QString(), kind);
        EXPECT_TRUE(finishing->waitForFinished(120000));
        EXPECT_EQ(finishing->exitCode(), 0) << appData.filePath(QStringLiteral("driver.log")).toStdString();
        QMap<QString, QStringList> rows;
        QFile file(output);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "the finishing driver wrote no rows";
            return rows;
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(line));
            rows[text.section(QLatin1Char('\t'), 0, 0)] << text.section(QLatin1Char('\t'), 1);
        }
        return rows;
    }

    // No key held twice by the service's CLIENTS.
    void expectNoKeyTwice(const std::string& context) {
        QStringList keys;
        for (const QString& row : serviceRows(QStringLiteral("CLIENTS"))) keys << row.section(QLatin1Char('|'), 0, 0);
        EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), keys.size())
            << context << " " << keys.join(QLatin1Char(',')).toStdString();
    }
};

TEST_F(KillRestart, AClientKilledDuringItsPassesEndsWithTheServiceHoldingItsRows) {
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    auto run = [&](const QString& mode, int round, const QString& output) {
        return startDriver(appData, mode, round, output);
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
    const QMap<QString, QStringList> clientRows = finishAndReadRows(appData);
    EXPECT_GT(clientRows[QStringLiteral("CLIENTS")].filter(QRegularExpression(QStringLiteral("^K"))).size(), 0);
    for (const QString& sheet : kFirmsSheets) {
        EXPECT_EQ(serviceRows(sheet), clientRows.value(sheet)) << sheet.toStdString();
    }
    // No key twice: a create sent again after a kill never made a second row.
    expectNoKeyTwice("random kills");
}

// ---- killed at one step of a record ------------------------------------------------------------

// What the service holds of the step run's first record: nothing of it, its effect exactly once,
// or anything else (a second row, a half-done removal).
enum class Effect { none, once, broken };

class KillAtStep : public KillRestart, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
public:
    Effect effectOnService(const QString& kind) {
        const QStringList clients = serviceRows(QStringLiteral("CLIENTS"));
        if (kind == QLatin1String("create")) {
            const qsizetype rows = clients.filter(QRegularExpression(QStringLiteral("^K1\\|"))).size();
            if (rows == 0) return Effect::none;
            return rows == 1 && clients.contains(QStringLiteral("K1|Nouveau é")) ? Effect::once : Effect::broken;
        }
        if (kind == QLatin1String("modify")) {
            if (clients.contains(QStringLiteral("C2|Bolt modifié"))) return Effect::once;
            return clients.contains(QStringLiteral("C2|Bolt")) ? Effect::none : Effect::broken;
        }
        const bool gone = clients.filter(QRegularExpression(QStringLiteral("^C1\\|"))).isEmpty();
        const QStringList projects = serviceRows(QStringLiteral("PROJECTS"));
        if (gone && projects == QStringList{QStringLiteral("P3|Mercury|C2|PRJ-003")}) return Effect::once;
        return !gone && projects.size() == 3 ? Effect::none : Effect::broken;
    }
};

TEST_P(KillAtStep, ARestartLeavesEachRecordOnTheServiceOnceAndTheQueueEmpty) {
    const QString kind = QString::fromLatin1(std::get<0>(GetParam()));
    const QString step = QString::fromLatin1(std::get<1>(GetParam()));
    const std::string context = (kind + QLatin1Char(' ') + step).toStdString();
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    const std::string log = appData.filePath(QStringLiteral("driver.log")).toStdString();

    auto driver = startDriver(appData, QStringLiteral("step"), 0, QString(), step, kind);
    ASSERT_TRUE(driver->waitForFinished(120000)) << context;
    // Killed at the step: a driver that ends by itself never met it.
    ASSERT_EQ(driver->exitStatus(), QProcess::CrashExit) << context << " " << log;
    EXPECT_EQ(effectOnService(kind), step == QLatin1String("before_send") ? Effect::none : Effect::once) << context;
    EXPECT_TRUE(serviceRows(QStringLiteral("CLIENTS")).filter(QRegularExpression(QStringLiteral("^K2\\|"))).isEmpty())
        << context;

    // Started again on the folder: the pass sends what is left, nothing twice, and empties the
    // queue (the finishing driver fails otherwise).
    const QMap<QString, QStringList> clientRows = finishAndReadRows(appData);
    EXPECT_EQ(effectOnService(kind), Effect::once) << context;
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")).filter(QRegularExpression(QStringLiteral("^K2\\|"))),
              QStringList{QStringLiteral("K2|Suivant")})
        << context;
    for (const QString& sheet : kFirmsSheets) {
        EXPECT_EQ(serviceRows(sheet), clientRows.value(sheet)) << context << " " << sheet.toStdString();
    }
    expectNoKeyTwice(context);
}

// ---- killed at one step of a run ---------------------------------------------------------------

// A create, a change, a removal with its cascade and a second create, sent as one batch: killed
// before the batch, once the service committed it but before the queue is told, or once the
// queue is told. The service holds all of the run or none of it, and a restart (which sends the
// run again, built anew) leaves each record on the service exactly once.
class KillInRun : public KillAtStep {
public:
    Effect runEffect() {
        const QStringList clients = serviceRows(QStringLiteral("CLIENTS"));
        const qsizetype lastRows = clients.filter(QRegularExpression(QStringLiteral("^K2\\|"))).size();
        Effect whole = Effect::broken;
        if (lastRows == 0) whole = Effect::none;
        if (lastRows == 1 && clients.contains(QStringLiteral("K2|Suivant"))) whole = Effect::once;
        for (const char* kind : {"create", "modify", "remove"}) {
            if (effectOnService(QString::fromLatin1(kind)) != whole) return Effect::broken;
        }
        return whole;
    }
};

TEST_P(KillInRun, ARestartLeavesTheWholeRunOnTheServiceOnceAndTheQueueEmpty) {
    const QString step = QString::fromLatin1(std::get<1>(GetParam()));
    const std::string context = ("run " + step).toStdString();
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    const std::string log = appData.filePath(QStringLiteral("driver.log")).toStdString();

    auto driver = startDriver(appData, QStringLiteral("step"), 0, QString(), step, QStringLiteral("run"));
    ASSERT_TRUE(driver->waitForFinished(120000)) << context;
    ASSERT_EQ(driver->exitStatus(), QProcess::CrashExit) << context << " " << log;
    EXPECT_EQ(runEffect(), step == QLatin1String("before_send") ? Effect::none : Effect::once) << context;

    const QMap<QString, QStringList> clientRows = finishAndReadRows(appData, QStringLiteral("run"));
    EXPECT_EQ(runEffect(), Effect::once) << context;
    for (const QString& sheet : kFirmsSheets) {
        EXPECT_EQ(serviceRows(sheet), clientRows.value(sheet)) << context << " " << sheet.toStdString();
    }
    expectNoKeyTwice(context);
}

INSTANTIATE_TEST_SUITE_P(EachStep, KillInRun,
                         ::testing::Combine(::testing::Values("run"),
                                            ::testing::Values("before_send", "after_commit", "after_ack")),
                         [](const auto& info) { return std::string(std::get<1>(info.param)); });

INSTANTIATE_TEST_SUITE_P(EachKindAndStep, KillAtStep,
                         ::testing::Combine(::testing::Values("create", "modify", "remove"),
                                            ::testing::Values("before_send", "after_commit", "after_ack")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace gridlark::test
