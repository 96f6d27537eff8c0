// Synchronisation against the real local service (gridlark-testserver on a free loopback port),
// optionally through a relay that delays every byte by half of `--rtt-ms N` in each direction, as
// a link with N ms round trips does (only the client under measure goes through it):
// a pass that sends 1,000 queued records (records per second, requests per record); opening a
// spreadsheet online whose sheet has 100,000 rows (schema and whole sheet through the delta
// copy); a delta read with no change; a delta of 1,000 changes applied to a 100,000-row copy;
// the media loop downloading 100 pictures. With `--tls` the service serves HTTPS with a certificate
// of a test authority made for the run (openssl, in a temporary folder) that only this process
// trusts; the relay forwards the encrypted bytes unchanged.
// The service's database is SQLite unless GRIDLARK_TEST_DATABASE=postgresql (a private server
// started for the run, as the tests start it); `--processes 2` (PostgreSQL) runs a second service
// process on the same database and data folder, and the clients reach both through HAProxy, round
// robin, as a team's deployment does (`--balanced` puts the balancer in front of one process as
// well). Then also: 20 clients writing at once (through the balancer round robin, and through one
// that sends each session to one process), and a delta of 1,000 changes read from the service
// into a copy of 100,000 rows. `--database-cores`, `--service-cores` and `--second-service-cores`
// keep the database and the service processes to cores of their own (see pinLayout); the services
// then size their pools from the database's cores. `--statements` prints what each statement of
// the 20 writers cost the database a batch (needs a server preloading pg_stat_statements:
// GRIDLARK_POSTGRES_BIN pointing at a folder whose `postgres` adds
// `-c shared_preload_libraries=pg_stat_statements`, and `-c pg_stat_statements.track_planning=on` for the
// time spent planning).
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/async/binary_async_store.h"
#include "store/async/raw_rows.h"
#include "store/back/back_store_global_state.h"
#include "store/back/fake_back_store.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/file_store.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "live_client.h"
#include "service_outline.h"
#include "stall_meter.h"
#include "support/balancer.h"
#include "support/test_server.h"
#include "platform/logger.h"
#include "support/store_parts.h"
#include "sync_bench_link.h"
#include "sync_bench_service.h"
#include "sync_database_probes.h"
#include "sync_process_probes.h"
#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <arpa/inet.h>
#include <malloc.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <netinet/tcp.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace gridlark {
namespace {

using namespace syncbench;
using syncbench::ActivitySampler;
using syncbench::runQueueSecondsOf;
using syncbench::StatementCounts;
using test::ServerSession;
using test::TestServer;

struct Client {
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<AbstractFilesStore> files;
    AsyncStore& store() { return *front->asyncStoreForTests(); }

    // In memory, or in a folder on disk as the application keeps it.
    explicit Client(qint64 spreadsheetId, bool open = true, bool onDisk = false)
        : files(onDisk
                    ? std::shared_ptr<AbstractFilesStore>(std::make_shared<FileStore>(QString::number(spreadsheetId)))
                    : std::make_shared<WebFilesStore>()) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(demo().token, demo().username, demo().email, QStringLiteral("ROLE_USER"));
        global->online = true;
        global->account = std::make_shared<CloudAccount>(demo().email, sign);
        back = std::make_shared<CloudBackStore>(global);
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QString::number(spreadsheetId)}, files);
        if (open) this->open();
    }
    ~Client() {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
    }
    void open() {
        waitTask(front->checkAndRefresh(), std::chrono::seconds(120));
        waitTask(store().waitForStoreCachesAvailable(), std::chrono::seconds(120));
    }
};

// `--rtt-ms N` among the arguments, or 0.
int roundTripMs() {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--rtt-ms")) return arguments[i + 1].toInt();
    }
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("--rtt-ms="))) return argument.mid(9).toInt();
    }
    return 0;
}

// `--records-per-request N` among the arguments (how many records one request of a pass sends
// at most), or 0 for the application's default.
int recordsPerRequestArgument() {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--records-per-request")) return arguments[i + 1].toInt();
    }
    return 0;
}

// Where the client under measure reaches the service: through the relay when a round trip is
// asked for.
QString clientOrigin() {
    const int rtt = roundTripMs();
    const QString service = balancer() ? balancer()->origin() : server().origin();
    if (rtt <= 0) return service;
    static const quint16 relay = delayRelayTo(quint16(QUrl(service).port()), std::chrono::milliseconds(rtt / 2));
    return QStringLiteral("%1://127.0.0.1:%2").arg(QUrl(server().origin()).scheme()).arg(relay);
}

void setUp() {
    static bool done = [] {
        AsyncStore::setBackgroundLoopsEnabled(false);
        if (tlsArgument()) {
            // The client trusts the run's authority beside the system's: a setting of this
            // process only, the application's code unchanged.
            QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
            trusting.addCaCertificates(
                QSslCertificate::fromPath(syncBenchAuthority().filePath(QStringLiteral("authority.pem"))));
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        Preferences::setString(UrlService::kAddressSetting, clientOrigin());
        if (const int records = recordsPerRequestArgument(); records > 0)
            Preferences::setString(Synchroniser::kRecordsPerRequestSetting, QString::number(records));
        UrlService::_instance().resetForTests();
        return true;
    }();
    (void)done;
}

RowValues row(std::initializer_list<std::pair<QString, QString>> cells) {
    RowValues out;
    for (const auto& [k, v] : cells) out.insert_or_assign(k, v);
    return out;
}

void BM_PassOf1000QueuedRecords(benchmark::State& state) {
    setUp();
    double records = 0;
    double requests = 0;
    double databaseCpu = 0, serviceCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Client client(smallSpreadsheet(false));
        std::mt19937 random(5);
        QStringList keys;
        for (int i = 0; i < 1000; ++i) {
            if (i < 600 || keys.isEmpty()) {
                const QString key = QStringLiteral("K%1").arg(i);
                waitTask(client.store().createDatas(
                    RowEdit::ofRow(QStringLiteral("NOTES"), row({{"C0", key},
                                                                 {"C1", QStringLiteral("Élément %1\nsuite").arg(i)},
                                                                 {"C2", QString::number(i)}})),
                    {}, false));
                keys << key;
            } else if (i < 950) {
                waitTask(client.store().modifyDatas(RowEdit::ofRow(
                    QStringLiteral("NOTES"),
                    row({{"C0", keys[int(random() % keys.size())]}, {"C1", QStringLiteral("modifié %1").arg(i)}}))));
            } else {
                waitTask(client.store().removeData(QStringLiteral("NOTES"), keys.takeAt(int(random() % keys.size()))));
            }
        }
        const quint64 before = RestCall::sentCount();
        const double databaseBefore = descendantsCpuSeconds("postgres");
        const double serviceBefore = descendantsCpuSeconds("gridlark-testse");
        state.ResumeTiming();
        waitTask(client.front->synchronizeDatas(), std::chrono::seconds(600));
        state.PauseTiming();
        requests += double(RestCall::sentCount() - before);
        databaseCpu += descendantsCpuSeconds("postgres") - databaseBefore;
        serviceCpu += descendantsCpuSeconds("gridlark-testse") - serviceBefore;
        records += 1000;
        state.ResumeTiming();
    }
    state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
    state.counters["requests_per_record"] = requests / records;
    state.counters["database_cpu_ms"] = 1000 * databaseCpu / state.iterations();
    state.counters["service_cpu_ms"] = 1000 * serviceCpu / state.iterations();
}
BENCHMARK(BM_PassOf1000QueuedRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A user back from a long time offline: the queue of N records of mixed kinds (creates, then
// changes of rows created earlier, a few removals) is in the spreadsheet's folder on disk as the
// application keeps it, the spreadsheet is opened, and one pass sends the whole queue. The time
// per record should not grow with N.
void BM_PassOfQueuedRecordsOnDisk(benchmark::State& state) {
    setUp();
    const int count = int(state.range(0));
    double records = 0;
    double requests = 0;
    double cpu = 0;
    double networkCpu = 0;
    double serviceCpu = 0;
    const qint64 servicePid = bench::servicePid(server());
    const QByteArray networkThread = "QNetworkAccessM";
    double relayCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        setAppDataDirOverride(folder.path());
        const qint64 id = smallSpreadsheet(false);
        {
            std::mt19937 random(5);
            QStringList keys;
            QList<FileUpdate> queue;
            queue.reserve(count);
            for (int i = 0; i < count; ++i) {
                const int kind = int(random() % 20);
                if (kind < 12 || keys.isEmpty()) {
                    const QString key = QStringLiteral("K%1").arg(i);
                    queue << FileUpdate(FileUpdate::kCreate, QStringLiteral("NOTES"),
                                        row({{"C0", key},
                                             {"C1", QStringLiteral("Élément %1\nsuite d'un paragraphe").arg(i)},
                                             {"C2", QString::number(i)}}));
                    keys << key;
                } else if (kind < 19) {
                    queue << FileUpdate(
                        FileUpdate::kModify, QStringLiteral("NOTES"),
                        row({{"C0", keys[int(random() % keys.size())]}, {"C1", QStringLiteral("modifié %1").arg(i)}}));
                } else {
                    queue << FileUpdate(FileUpdate::kRemove, QStringLiteral("NOTES"),
                                        row({{"C0", keys.takeAt(int(random() % keys.size()))}}));
                }
            }
            FileStore writer(QString::number(id));
            waitTask(writer.saveAllSheetUpdates(queue));
        }
        {
            Client client(id, true, true);
            const quint64 before = RestCall::sentCount();
            const double cpuBefore = clientCpuSeconds(), serviceCpuBefore = bench::serviceCpuSeconds(servicePid);
            const double networkCpuBefore = threadsCpuSeconds(networkThread);
            const double relayCpuBefore = threadsCpuSeconds(kRelayThreadName);
            state.ResumeTiming();
            waitTask(client.front->synchronizeDatas(), std::chrono::seconds(3600));
            state.PauseTiming();
            // The relay stands for the network: its CPU is not the client's.
            const double relayUsed = threadsCpuSeconds(kRelayThreadName) - relayCpuBefore;
            relayCpu += relayUsed;
            cpu += clientCpuSeconds() - cpuBefore - relayUsed;
            networkCpu += threadsCpuSeconds(networkThread) - networkCpuBefore;
            serviceCpu += bench::serviceCpuSeconds(servicePid) - serviceCpuBefore;
            requests += double(RestCall::sentCount() - before);
            records += count;
            if (!waitTask(client.files->loadSheetUpdates()).isEmpty())
                state.SkipWithError("records were left in the queue");
            client.store().stop();
        }
        setAppDataDirOverride(QString());
        state.ResumeTiming();
    }
    state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
    state.counters["requests_per_record"] = requests / records;
    state.counters["client_cpu_ms_per_record"] = 1000 * cpu / records;
    state.counters["client_network_thread_cpu_ms_per_record"] = 1000 * networkCpu / records;
    state.counters["service_cpu_ms_per_record"] = 1000 * serviceCpu / records;
    state.counters["relay_cpu_ms_per_record"] = 1000 * relayCpu / records;
    state.counters["rtt_ms"] = roundTripMs();
    state.counters["https"] = tlsArgument() ? 1 : 0;
    state.counters["records_per_request_setting"] = recordsPerRequestArgument();
}
BENCHMARK(BM_PassOfQueuedRecordsOnDisk)
    ->ArgName("records")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The sheet usable in the window; its local copy may still be being written (on disk: waited for,
// and the folder removed, outside the timing).
void BM_OpenOnline100kRows(benchmark::State& state) {
    setUp();
    const qint64 id = largeSpreadsheet();
    const bool onDisk = state.range(0) != 0;
    QTemporaryDir folder;
    if (onDisk) setAppDataDirOverride(folder.path());
    double stall = 0;
    for (auto _ : state) {
        bench::StallMeter meter;
        Client client(id, false, onDisk);
        client.open();
        benchmark::DoNotOptimize(client.store().getSheetDatas(kLargeSheet));
        stall = std::max(stall, meter.longestMs());
        state.PauseTiming();
        if (client.store().getSheetDatas(kLargeSheet)->datas.size() != kLargeRows)
            state.SkipWithError("the sheet did not load whole");
        client.store().stop();
        waitTask(client.files->clear(), std::chrono::seconds(120));
        state.ResumeTiming();
    }
    state.counters["longestStallMs"] = stall;
    if (onDisk) setAppDataDirOverride(QString());
}
BENCHMARK(BM_OpenOnline100kRows)
    ->ArgName("on_disk")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The open sheet read again from the service and its cache rebuilt, as a revision change does;
// the sheet copy is kept on disk as the application keeps it.
void BM_SheetReloadedOnline(benchmark::State& state) {
    setUp();
    QTemporaryDir folder;
    setAppDataDirOverride(folder.path());
    {
        Client client(largeSpreadsheet(), true, true);
        double stall = 0;
        for (auto _ : state) {
            bench::StallMeter meter;
            waitTask(client.store()._loadUISheetDatas(kLargeSheet, false), std::chrono::seconds(120));
            stall = std::max(stall, meter.longestMs());
        }
        state.counters["longestStallMs"] = stall;
        client.store().stop();
        waitTask(client.files->clear(), std::chrono::seconds(120));
    }
    setAppDataDirOverride(QString());
}
BENCHMARK(BM_SheetReloadedOnline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A whole sheet read from the service into a new copy: download, reading of the reply, the copy
// built and checked.
void BM_WholeSheetReadFromService(benchmark::State& state) {
    setUp();
    const qint64 id = largeSpreadsheet();
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Client client(id, false);
        state.ResumeTiming();
        bench::StallMeter meter;
        auto grid = waitTask(client.back->getRawSheet(kLargeSheet), std::chrono::seconds(120));
        stall = std::max(stall, meter.longestMs());
        state.PauseTiming();
        if (grid.size() != kLargeRows) state.SkipWithError("the sheet did not come whole");
        // Freed outside the measure: the application hands such a grid on instead of dropping it.
        grid = {};
        state.ResumeTiming();
    }
    state.counters["longestStallMs"] = stall;
}
BENCHMARK(BM_WholeSheetReadFromService)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DeltaReadWithoutChange(benchmark::State& state) {
    setUp();
    Client client(largeSpreadsheet());
    for (auto _ : state) {
        auto grid = waitTask(client.back->getRawSheet(kLargeSheet));
        benchmark::DoNotOptimize(grid);
    }
}
BENCHMARK(BM_DeltaReadWithoutChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RevisionCheckWithoutChange(benchmark::State& state) {
    setUp();
    Client client(largeSpreadsheet());
    for (auto _ : state) waitTask(client.front->checkAndRefresh());
}
BENCHMARK(BM_RevisionCheckWithoutChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of the 100,000-row sheet brought up to date by delta after another client changed 1,000
// cells of it (125 rows, 8 cells each): the service's change log read, the delta sent and applied.
void BM_DeltaOf1000ChangesFromServiceInto100kRows(benchmark::State& state) {
    setUp();
    const qint64 id = largeSpreadsheet();
    Client client(id);
    const qint64 sheet = sheetIdOf(id, kLargeSheet.toStdString());
    (void)waitTask(client.back->getRawSheet(kLargeSheet), std::chrono::seconds(120));
    int round = 0;
    // Each read's own time too: on a loaded machine one slow read moves the mean, not the median.
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        nlohmann::json operations = nlohmann::json::array();
        for (int k = 0; k < 125; ++k) {
            // Rows spread over the sheet, each once a round; the last column keeps its generated "y".
            nlohmann::json values =
                nlohmann::json::array({"L" + std::to_string((std::int64_t(round * 125 + k) * 797) % kLargeRows)});
            for (int c = 1; c < 9; ++c) values.push_back("changed " + std::to_string(round) + " " + std::to_string(c));
            values.push_back("y");
            operations.push_back({{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", values}});
        }
        batch(id, operations);
        ++round;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto grid = waitTask(client.back->getRawSheet(kLargeSheet), std::chrono::seconds(120));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        if (grid.size() != kLargeRows) state.SkipWithError("the copy lost rows");
        grid = {};
        state.ResumeTiming();
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_DeltaOf1000ChangesFromServiceInto100kRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// `--breakdown` among the arguments: the 20 writers' bench also tells where a round's time goes.
bool breakdownArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--breakdown")); }

// `--statements` among the arguments: the 20 writers' bench also prints what each statement the
// database ran cost a batch (pg_stat_statements, which the server must preload: a server started
// without it prints nothing).
bool statementsArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--statements")); }

// `count` sessions of the demo account for the writers. Through the balancer that sends each
// session to one process, as many go to each process: the hash of 20 tokens drawn anew each run
// splits them 13 to 7 as often as 10 to 10, and the busier process then bounds the run, so that
// one run against the next would measure the draw rather than the processes.
std::vector<std::string> writerSessions(int count) {
    std::vector<std::string> made;
    test::Balancer* sticky = sessionBalancer();
    const int processes = sticky ? processesArgument() : 1;
    std::map<std::string, int> placed;  // sessions given to each process, by its name
    for (int tries = 0; int(made.size()) < count; ++tries) {
        if (tries > 20 * count) throw std::runtime_error("the balancer sends the sessions to one process only");
        std::string token = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword).token.toStdString();
        if (sticky) {
            httplib::Client probe("127.0.0.1", sticky->port());
            const auto answer = probe.Get("/v1/status/health", {{"Authorization", "Bearer " + token}});
            if (!answer) throw std::runtime_error("the balancer does not answer");
            int& given = placed[answer->get_header_value("X-Served-By")];
            if (given >= count / processes) continue;
            ++given;
        }
        made.push_back(std::move(token));
    }
    return made;
}

// 20 clients, each with a spreadsheet and a session of its own (20 desktops of one account),
// writing batches of 10 row updates at once (each with the checksum it read just before, as the
// application sends it): batches per second over all, and the slowest client's mean. Through the
// balancer (two processes, or `--balanced`), once round robin (argument 0) and once with each
// session sent to one process (argument 1).
void BM_TwentyClientsWritingAtOnce(benchmark::State& state) {
    setUp();
    const bool bySession = state.range(0) == 1;
    if (bySession && !sessionBalancer()) {
        state.SkipWithError("one process without a balancer: no routing to choose (--processes 2 or --balanced)");
        return;
    }
    // Each run is long enough (some seconds on two processes) that a scheduling hiccup of the
    // machine is a small part of it.
    constexpr int kClients = 20, kBatches = 300, kWarmUpBatches = 30;
    struct Writer {
        qint64 spreadsheet = 0;
        qint64 sheet = 0;
        std::string token;
    };
    std::vector<Writer> writers(kClients);
    static const std::vector<std::string> tokens = writerSessions(kClients);
    for (int w = 0; w < kClients; ++w) writers[std::size_t(w)].token = tokens[std::size_t(w)];
    for (auto& writer : writers) {
        writer.spreadsheet = smallSpreadsheet(false);
        writer.sheet = sheetIdOf(writer.spreadsheet, "NOTES");
        nlohmann::json rows = nlohmann::json::array();
        for (int r = 0; r < 100; ++r) rows.push_back({"K" + std::to_string(r), "start", std::to_string(r)});
        batch(writer.spreadsheet,
              nlohmann::json::array({{{"type", "APPEND_ROWS"}, {"sheetId", writer.sheet}, {"rows", rows}}}));
    }
    const QUrl origin(bySession ? sessionBalancer()->origin() : clientOrigin());
    pinLayout();
    double batches = 0;
    std::atomic<int> failures = 0;
    std::mutex failureLock;
    std::string firstFailure;  // what the first failed call was answered, to say why
    auto failed = [&](const char* call, const httplib::Result& result) {
        ++failures;
        std::lock_guard guard(failureLock);
        if (firstFailure.empty())
            firstFailure = std::string(call) + ": " +
                           (result ? std::to_string(result->status) + " " + result->body.substr(0, 200)
                                   : httplib::to_string(result.error()));
    };
    double databaseCpu = 0, serviceCpu = 0, writersCpu = 0, balancerCpu = 0;
    // With --breakdown: seconds summed over the writers' rounds (reads, writes, the rest of the
    // round in the client), and the time each side's threads waited for a core.
    const bool breakdown = breakdownArgument();
    std::mutex sumsLock;
    double readSeconds = 0, writeSeconds = 0, roundSeconds = 0, clientQueued = 0;
    double databaseQueued = 0, serviceQueued = 0, balancerQueued = 0;
    std::map<std::string, double> activity;
    int sampled = 0;
    // Every writer's rounds at once, `rounds` each: a read, then a write of 10 rows.
    auto write = [&](int rounds, bool sum) {
        std::vector<std::thread> threads;
        for (int w = 0; w < kClients; ++w)
            threads.emplace_back([&, w] {
                httplib::Client client(origin.host().toStdString(), origin.port());
                client.set_read_timeout(120, 0);
                // A desktop keeps its connection between calls and sends each call's parts at once,
                // as the application's HTTP client does: a new connection for each call would make
                // every hop accept and close one per call, and a body held back for the head's
                // acknowledgement waits on the service's delayed acknowledgements (some 40 ms).
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                const httplib::Headers auth{{"Authorization", "Bearer " + writers[std::size_t(w)].token}};
                const std::string dto = "/v1/spreadsheets/" + std::to_string(writers[w].spreadsheet);
                double reads = 0, writes = 0;
                const auto began = std::chrono::steady_clock::now();
                for (int b = 0; b < rounds; ++b) {
                    const auto readAt = std::chrono::steady_clock::now();
                    const auto read = client.Get(dto.c_str(), auth);
                    reads += std::chrono::duration<double>(std::chrono::steady_clock::now() - readAt).count();
                    if (!read || read->status != 200) {
                        failed("read", read);
                        continue;
                    }
                    nlohmann::json operations = nlohmann::json::array();
                    for (int r = 0; r < 10; ++r)
                        operations.push_back({{"type", "UPDATE_ROW"},
                                              {"sheetId", writers[w].sheet},
                                              {"values",
                                               {"K" + std::to_string((b * 10 + r) % 100), "round " + std::to_string(b),
                                                std::to_string(r)}}});
                    httplib::Headers headers = auth;
                    headers.emplace("Gridlark-Data-Checksum", test::dataChecksumOf(read->body).toStdString());
                    const std::string text = nlohmann::json{{"operations", operations}}.dump();
                    const auto writeAt = std::chrono::steady_clock::now();
                    const auto written = client.Post("/v1/sheets/batchUpdate", headers, text, "application/json");
                    writes += std::chrono::duration<double>(std::chrono::steady_clock::now() - writeAt).count();
                    if (!written || written->status != 200) failed("write", written);
                }
                if (!sum) return;
                const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                double queued = 0;
                QFile own(QStringLiteral("/proc/thread-self/schedstat"));
                if (own.open(QIODevice::ReadOnly)) {
                    const QList<QByteArray> fields = own.readAll().trimmed().split(' ');
                    if (fields.size() >= 2) queued = fields[1].toDouble() / 1e9;
                }
                std::lock_guard guard(sumsLock);
                readSeconds += reads;
                writeSeconds += writes;
                roundSeconds += round;
                clientQueued += queued;
            });
        for (auto& thread : threads) thread.join();
    };
    // Untimed first: the processes' connections made and their statements planned, the sheets'
    // copies and what each process knows of the spreadsheets filled in the way this routing
    // leaves them; then the database's deferred work (dead rows, dirty pages) done before the
    // window rather than in it.
    write(kWarmUpBatches, false);
    if (server().database() == test::TestDatabase::postgresql) syncbench::settleDatabase(server().databaseUrl());
    for (auto _ : state) {
        const double databaseBefore = descendantsCpuSeconds("postgres");
        const double serviceBefore = descendantsCpuSeconds("gridlark-testse");
        const double writersBefore = clientCpuSeconds();
        const double balancerBefore = descendantsCpuSeconds("haproxy");
        const double databaseQueuedBefore = breakdown ? descendantsRunQueueSeconds("postgres") : 0;
        const double serviceQueuedBefore = breakdown ? descendantsRunQueueSeconds("gridlark-testse") : 0;
        const double balancerQueuedBefore = breakdown ? descendantsRunQueueSeconds("haproxy") : 0;
        std::optional<ActivitySampler> sampler;
        if (breakdown && server().database() == test::TestDatabase::postgresql) sampler.emplace(server().databaseUrl());
        std::optional<StatementCounts> statements;
        if (statementsArgument() && server().database() == test::TestDatabase::postgresql)
            statements.emplace(server().databaseUrl());
        profilerWindow(true);
        write(kBatches, breakdown);
        profilerWindow(false);
        batches += kClients * kBatches;
        writersCpu += clientCpuSeconds() - writersBefore;
        state.PauseTiming();
        if (statements) statements->print(kClients * kBatches);
        databaseCpu += descendantsCpuSeconds("postgres") - databaseBefore;
        serviceCpu += descendantsCpuSeconds("gridlark-testse") - serviceBefore;
        balancerCpu += descendantsCpuSeconds("haproxy") - balancerBefore;
        if (breakdown) {
            databaseQueued += descendantsRunQueueSeconds("postgres") - databaseQueuedBefore;
            serviceQueued += descendantsRunQueueSeconds("gridlark-testse") - serviceQueuedBefore;
            balancerQueued += descendantsRunQueueSeconds("haproxy") - balancerQueuedBefore;
            if (sampler) {
                for (const auto& [key, mean] : sampler->means()) activity[key] += mean;
                ++sampled;
            }
        }
        state.ResumeTiming();
    }
    if (breakdown && batches > 0) {
        // Per batch (one round of one client: a read, then a write), in milliseconds.
        state.counters["round_ms"] = 1000 * roundSeconds / batches;
        state.counters["read_ms"] = 1000 * readSeconds / batches;
        state.counters["write_ms"] = 1000 * writeSeconds / batches;
        state.counters["client_queued_ms"] = 1000 * clientQueued / batches;
        state.counters["database_queued_ms"] = 1000 * databaseQueued / batches;
        state.counters["service_queued_ms"] = 1000 * serviceQueued / batches;
        state.counters["balancer_queued_ms"] = 1000 * balancerQueued / batches;
        // Mean connections in each state while the writers ran (of 20 clients in all).
        for (const auto& [key, sum] : activity) state.counters["pg " + key] = sum / std::max(1, sampled);
    }
    if (failures > 0) state.SkipWithError(("some writes failed, the first " + firstFailure).c_str());
    state.counters["batches_per_s"] = benchmark::Counter(batches, benchmark::Counter::kIsRate);
    // What a batch costs each side, whatever else the machine runs: the database's server (0 on
    // SQLite, which runs inside the service) and the service processes together.
    state.counters["database_cpu_ms_per_batch"] = 1000 * databaseCpu / batches;
    state.counters["service_cpu_ms_per_batch"] = 1000 * serviceCpu / batches;
    // The load's own side, on the cores the bench was given: the writers (this process, with the
    // samplers of --breakdown) and the balancer. Near their cores' whole time, they are the limit.
    state.counters["writers_cpu_ms_per_batch"] = 1000 * writersCpu / batches;
    state.counters["balancer_cpu_ms_per_batch"] = 1000 * balancerCpu / batches;
}
BENCHMARK(BM_TwentyClientsWritingAtOnce)
    ->ArgName("by_session")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

SheetDeltaDTO largeFullSync() {
    SheetDeltaDTO reply;
    reply.isFullSync = true;
    reply.version = 1;
    reply.changes.reserve(kLargeRows * 10);
    for (int i = 0; i < kLargeRows; ++i) {
        for (int c = 0; c < 10; ++c) {
            CellChangeDTO change;
            change.row = i;
            change.col = c;
            change.type = ChangeTypeDTO::insert;
            change.newValue =
                c == 0 ? QStringLiteral("I%1").arg(i) : QStringLiteral("Élément n°%1 ligne\n%2").arg(i).arg(c);
            reply.changes.append(std::move(change));
        }
    }
    return reply;
}

void BM_ApplyDeltaOf1000ChangesTo100kRows(benchmark::State& state) {
    SheetDeltaCache base;
    base.applyUpdatesAndConvertToMatrix(largeFullSync());
    std::mt19937 random(11);
    qint64 version = 2;
    for (auto _ : state) {
        state.PauseTiming();
        SheetDeltaCache cache = base;
        (void)cache.computeChecksum();
        SheetDeltaDTO delta;
        delta.version = version++;
        for (int k = 0; k < 1000; ++k) {
            CellChangeDTO change;
            change.row = int(random() % kLargeRows);
            change.col = 1 + int(random() % 9);
            change.type = k % 50 == 49 ? ChangeTypeDTO::insert : ChangeTypeDTO::update;
            change.newValue = QStringLiteral("v%1 é").arg(k);
            if (k % 50 == 49) change.row = int(cache.matrix().size()) + k / 50;
            delta.changes.append(std::move(change));
        }
        state.ResumeTiming();
        cache.applyUpdatesAndConvertToMatrix(delta);
        benchmark::DoNotOptimize(cache.computeChecksum());
    }
}
BENCHMARK(BM_ApplyDeltaOf1000ChangesTo100kRows)->Unit(benchmark::kMillisecond)->Iterations(10);

// The client side of a whole-sheet read (on a worker thread in the application): the reply's
// text read into changes, applied to a new copy with its checksum.
void BM_WholeSheetReplyParsedAndApplied(benchmark::State& state) {
    const QByteArray text = toJsonBytes(largeFullSync().toJson());
    for (auto _ : state) {
        const qint64 started = nowMs();
        const SheetDeltaDTO reply = parseSheetDelta(text);
        const qint64 read = nowMs();
        const SheetDeltaCache cache = SheetDeltaCache::builtFromWholeSheet(reply);
        benchmark::DoNotOptimize(cache.computeChecksum());
        state.counters["read_ms"] = double(read - started);
        state.counters["apply_ms"] = double(nowMs() - read);
    }
}
BENCHMARK(BM_WholeSheetReplyParsedAndApplied)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MediaLoopDownloads100Pictures(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 id = smallSpreadsheet(true);
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < 100; ++i) {
            std::string bytes(20'000 + i, char('a' + i % 26));
            const auto reply = server().upload("media/spreadsheet/" + std::to_string(id), demo().token, bytes);
            const auto media = nlohmann::json::parse(reply.body).at("id").get<qint64>();
            rows.push_back({"P" + std::to_string(i), "photo", "", "_media_" + std::to_string(media)});
        }
        batch(id,
              nlohmann::json::array({{{"type", "APPEND_ROWS"}, {"sheetId", sheetIdOf(id, "NOTES")}, {"rows", rows}}}));
        Client client(id);
        state.ResumeTiming();
        waitTask(test::StoreParts::media(client.store()).synchronize(), std::chrono::seconds(300));
        state.PauseTiming();
        const auto stats = waitTask(test::StoreParts::media(client.store()).readSyncFileStats());
        if (stats.syncFiles.size() != 100) state.SkipWithError("not every picture was downloaded");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MediaLoopDownloads100Pictures)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Bytes the allocator has handed out and not had back.
qint64 heapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// Lets the frees that go to worker threads and the event loop finish.
void settleAndWait() {
    QCoreApplication::processEvents();
    workerPool()->waitForDone();
    QCoreApplication::processEvents();
}

// The memory a sheet copy kept between passes costs at 100,000 and 1,000,000 rows of ten cells:
// alongside the back store's copy of the service's sheet, whose rows it shares but for one
// changed since (as after a lone edit's pass), and alone.
// Rows of ten cells: a key, then accented texts on two lines.
SheetGrid tenCellRows(qsizetype count) {
    SheetGrid rows;
    rows.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        QStringList row;
        row.reserve(10);
        row << QStringLiteral("I%1").arg(i);
        for (int c = 1; c < 10; ++c) row << QStringLiteral("Élément n°%1 ligne\n%2").arg(i).arg(c);
        rows.append(std::move(row));
    }
    return rows;
}

void BM_KeptSheetCopyMemory(benchmark::State& state) {
    const qsizetype rows = state.range(0);
    for (auto _ : state) {
        SheetGrid service = tenCellRows(rows);
        WebFilesStore files;
        SheetGrid written = service;
        written[rows / 2][1] = QStringLiteral("changé");
        auto kept = waitTask(files.saveSheetCopy(QStringLiteral("S"), written, nullptr), std::chrono::seconds(300));
        written = {};
        settleAndWait();
        qint64 before = heapBytesInUse();
        std::shared_ptr<const WrittenSheet> copy = kept;
        kept.reset();
        copy.reset();
        settleAndWait();
        state.counters["beside_service_copy_mb"] = double(before - heapBytesInUse()) / 1e6;

        kept = waitTask(files.saveSheetCopy(QStringLiteral("S"), service, nullptr), std::chrono::seconds(300));
        service = {};
        settleAndWait();
        before = heapBytesInUse();
        kept.reset();
        settleAndWait();
        state.counters["alone_mb"] = double(before - heapBytesInUse()) / 1e6;
    }
}
BENCHMARK(BM_KeptSheetCopyMemory)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One sheet of ten text columns, the first its key, for the raw rows alone.
class TenColumnSchema : public RawRowsSchemaSource {
public:
    TenColumnSchema() {
        PersistentColumnMap columns;
        for (int c = 0; c < 10; ++c) {
            const QString code = c == 0 ? QStringLiteral("ID") : QStringLiteral("C%1").arg(c);
            columns.insert({code, PersistentColumnDescriptor(code, QString(ColumnType::String),
                                                             std::make_shared<TypeSpecificDescriptor>(), code, {},
                                                             c == 0, false, false, false)});
        }
        auto meta = std::make_shared<MetaDatas>();
        meta->descriptors.insert({QStringLiteral("BIG"),
                                  SheetDescriptor::fromUserValues(QStringLiteral("Big"), columns, {}, {}, {}, {"C1"})});
        metadatas_ = meta;
    }
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override { co_return metadatas_; }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return metadatas_; }

private:
    std::shared_ptr<const MetaDatas> metadatas_;
};

// Resident memory now and at its highest, from the system's own figures.
std::pair<double, double> residentAndPeakMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    double resident = 0, peak = 0;
    if (!status.open(QIODevice::ReadOnly)) return {resident, peak};
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2) continue;
        if (parts[0] == "VmRSS:") resident = parts[1].toDouble() / 1024;
        if (parts[0] == "VmHWM:") peak = parts[1].toDouble() / 1024;
    }
    return {resident, peak};
}

// A sheet of 1,000,000 rows of ten cells downloaded, written to the in-memory folder and kept:
// beside the back store's copy whose rows it shares (argument 1), and alone (0: the service's
// answer is a grid of its own, and the back store's copy goes once read). What the kept copy
// holds (heap freed when the copies are dropped), the heap in use and the process's resident
// memory once the write settled (the allocator keeps much of what was freed), and the resident
// peak; one case per run for a peak of its own.
void BM_KeptCopyOfAMillionRows(benchmark::State& state) {
    const bool beside = state.range(0) == 1;
    auto grid = [] { return tenCellRows(1'000'000); };
    for (auto _ : state) {
        auto back = std::make_shared<FakeBackStore>();
        back->setSheet(QStringLiteral("BIG"), grid());
        if (!beside) back->queueRawSheetAnswer(QStringLiteral("BIG"), grid());
        TenColumnSchema schema;
        RawRows rows(std::make_shared<WebFilesStore>(), back, &schema);
        waitTask(rows.downloadCopy(QStringLiteral("BIG")), std::chrono::seconds(300));
        if (!beside) back->removeSheet(QStringLiteral("BIG"));
        settleAndWait();
        settleAndWait();
        const auto [resident, peak] = residentAndPeakMb();
        const qint64 before = heapBytesInUse();
        rows.dropWrittenCopies();
        settleAndWait();
        state.counters["kept_copy_mb"] = double(before - heapBytesInUse()) / 1e6;
        state.counters["heap_settled_mb"] = double(before) / 1e6;
        state.counters["resident_settled_mb"] = resident;
        state.counters["resident_peak_mb"] = peak;
    }
}
BENCHMARK(BM_KeptCopyOfAMillionRows)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// One cell of the 100,000-row sheet edited, and the pass that sends it: the row the write
// replaces is found in the held copy, the write sent, the revision checked and the sheet's cache
// rebuilt. Client CPU leaves out the relay's, which stands for the network.
void loneCellEditPasses(benchmark::State& state, bool onDisk) {
    setUp();
    const qint64 id = largeSpreadsheet();
    QTemporaryDir folder;
    if (onDisk) setAppDataDirOverride(folder.path());
    Client client(id, true, onDisk);
    const auto datas = client.store().getSheetDatas(kLargeSheet);
    const QString keyColumn = datas->primaryKeyColumn;
    const QString key = datas->datas.front().at(keyColumn).rawValue();
    QString column;
    for (const auto& [code, c] : datas->columns) {
        if (code == keyColumn) continue;
        column = code;
        break;
    }
    int i = 0;
    double requests = 0, cpu = 0, serviceCpu = 0, longestStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        waitTask(client.store().modifyDatas(RowEdit::ofCell(kLargeSheet, key, column, QStringLiteral("v%1").arg(i++)),
                                            {}, false));
        const quint64 before = RestCall::sentCount();
        const double cpuBefore = clientCpuSeconds(), relayBefore = threadsCpuSeconds(kRelayThreadName);
        const double serviceBefore = descendantsCpuSeconds("gridlark-testse");
        state.ResumeTiming();
        {
            // The window's thread while the pass runs: the longest it could not have answered.
            bench::StallMeter meter;
            waitTask(client.front->synchronizeDatas(), std::chrono::seconds(120));
            longestStall = std::max(longestStall, meter.longestMs());
        }
        state.PauseTiming();
        requests += double(RestCall::sentCount() - before);
        cpu += clientCpuSeconds() - cpuBefore - (threadsCpuSeconds(kRelayThreadName) - relayBefore);
        serviceCpu += descendantsCpuSeconds("gridlark-testse") - serviceBefore;
        state.ResumeTiming();
    }
    state.counters["requests_per_pass"] = requests / double(state.iterations());
    state.counters["client_cpu_ms"] = 1000 * cpu / double(state.iterations());
    state.counters["service_cpu_ms"] = 1000 * serviceCpu / double(state.iterations());
    state.counters["longest_ui_stall_ms"] = longestStall;
    // What the copy kept between passes holds on its own: its rows are mostly those of the back
    // store's copy of the service's sheet.
    settleAndWait();
    const qint64 held = heapBytesInUse();
    test::StoreParts::rawRows(client.store()).dropWrittenCopies();
    state.counters["kept_copy_mb"] = double(held - heapBytesInUse()) / 1e6;
}

void BM_LoneCellEditPass(benchmark::State& state) { loneCellEditPasses(state, false); }
BENCHMARK(BM_LoneCellEditPass)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same with the spreadsheet's folder on disk, as the application keeps it.
void BM_LoneCellEditPassOnDisk(benchmark::State& state) {
    loneCellEditPasses(state, true);
    setAppDataDirOverride(QString());
}
BENCHMARK(BM_LoneCellEditPassOnDisk)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace gridlark
