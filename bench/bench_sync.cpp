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
#include "store/back/back_store_global_state.h"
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
#include "sync_database_probes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <arpa/inet.h>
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

using syncbench::ActivitySampler;
using syncbench::runQueueSecondsOf;
using syncbench::StatementCounts;
using test::ServerSession;
using test::TestServer;

constexpr int kLargeRows = 100'000;

// `--tls` among the arguments: the service over HTTPS.
bool tlsArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--tls")); }

void syncBenchOpenssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() + ": " +
                                 process.readAll().toStdString());
}

// The folder of the run's test authority ("authority.pem") and of the service's certificate for
// 127.0.0.1 it signed ("service.pem", key "service.key"); made once, removed when the process ends.
const QTemporaryDir& syncBenchAuthority() {
    static const QTemporaryDir* folder = [] {
        auto* made = new QTemporaryDir;
        if (!made->isValid()) throw std::runtime_error("no temporary folder for the test authority");
        QFile extensions(made->filePath(QStringLiteral("service.ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            throw std::runtime_error("the certificate extensions cannot be written");
        extensions.write(
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        extensions.close();
        const QStringList curve = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                   QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
        syncBenchOpenssl(
            made->path(),
            QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve +
                QStringList{QStringLiteral("-keyout"), QStringLiteral("authority.key"), QStringLiteral("-out"),
                            QStringLiteral("authority.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Gridlark bench authority")});
        syncBenchOpenssl(made->path(), QStringList{QStringLiteral("req")} + curve +
                                           QStringList{QStringLiteral("-keyout"), QStringLiteral("service.key"),
                                                       QStringLiteral("-out"), QStringLiteral("service.csr"),
                                                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
        syncBenchOpenssl(made->path(),
                         {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                          QStringLiteral("service.csr"), QStringLiteral("-CA"), QStringLiteral("authority.pem"),
                          QStringLiteral("-CAkey"), QStringLiteral("authority.key"), QStringLiteral("-CAcreateserial"),
                          QStringLiteral("-out"), QStringLiteral("service.pem"), QStringLiteral("-days"),
                          QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("service.ext")});
        return made;
    }();
    return *folder;
}

// Every client of the bench comes from this machine, as no team's clients do: the connections one
// host may hold are set above the 20 writers' and those they leave closing between two runs (each
// run's clients connect anew), which the default bound (24) would answer 429.
// `--database-connections N` among the bench's arguments goes to each service process (PostgreSQL:
// the connections it opens at most), to compare pool sizes against the database's cores.
int processesArgument();

QStringList benchServiceArguments() {
    QStringList arguments = {QStringLiteral("--connections-per-host"), QStringLiteral("100")};
    const QStringList given = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < given.size(); ++i)
        if (given[i] == QLatin1String("--database-connections"))
            arguments << QStringLiteral("--database-connections") << given[i + 1];
    // The processes size their connections from the database's cores as a team would state them
    // (`--database-cores 2,3` pins the server to two).
    for (qsizetype i = 0; i + 1 < given.size(); ++i)
        if (given[i] == QLatin1String("--database-cores"))
            arguments << QStringLiteral("--database-server-cores")
                      << QString::number(given[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts).size())
                      << QStringLiteral("--service-processes") << QString::number(processesArgument());
    return arguments;
}

test::TestServer& server() {
    static TestServer instance([] {
        test::TestServerOptions options{"users", false, kLargeRows};
        options.extraArguments = benchServiceArguments();
        if (tlsArgument()) {
            const QTemporaryDir& authority = syncBenchAuthority();
            options.tlsCertificate = authority.filePath(QStringLiteral("service.pem"));
            options.tlsKey = authority.filePath(QStringLiteral("service.key"));
            options.tlsAuthority = authority.filePath(QStringLiteral("authority.pem"));
        }
        return options;
    }());
    return instance;
}

// `--processes N` among the arguments: 1 unless 2.
int processesArgument() {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("--processes")) return arguments[i + 1].toInt() == 2 ? 2 : 1;
    return 1;
}

// `--balanced` among the arguments: one process is reached through the balancer too, so that what
// the balancer itself costs is told apart from what a second process gives.
bool balancedArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--balanced")); }

// The balancer of a run with two processes (or one, `--balanced`), stopped as the application ends
// (its own end is tied to the thread that made it as well).
std::unique_ptr<test::Balancer>& syncBenchBalancer() {
    static std::unique_ptr<test::Balancer> made;
    return made;
}

// The processes' ports: the second process started with the first call.
std::vector<int> servicePorts();

// With two processes, the balancer in front of them; with one, nullptr unless `--balanced`.
test::Balancer* balancer() {
    static test::Balancer* made = []() -> test::Balancer* {
        if (processesArgument() < 2) {
            if (!balancedArgument()) return nullptr;
            syncBenchBalancer() = std::make_unique<test::Balancer>(std::vector<int>{server().port()});
            qAddPostRoutine([] { syncBenchBalancer().reset(); });
            return syncBenchBalancer().get();
        }
        if (server().database() != test::TestDatabase::postgresql)
            throw std::runtime_error("--processes 2 needs GRIDLARK_TEST_DATABASE=postgresql");
        syncBenchBalancer() = std::make_unique<test::Balancer>(servicePorts());
        qAddPostRoutine([] { syncBenchBalancer().reset(); });
        return syncBenchBalancer().get();
    }();
    return made;
}

std::vector<int> servicePorts() {
    if (processesArgument() < 2) return {server().port()};
    static const int second = [] {
        test::TestServerOptions options{"users", false};
        options.extraArguments = benchServiceArguments();
        options.sharedDatabase = server().databaseUrl();
        options.sharedFolder = server().serviceFolder();
        // Both processes run until this one ends.
        static TestServer made(options);
        return made.port();
    }();
    return {server().port(), second};
}

// The balancer that sends each session to one process, in front of the same processes as
// balancer(); nullptr where that has none.
test::Balancer* sessionBalancer() {
    static std::unique_ptr<test::Balancer> made;
    static test::Balancer* given = []() -> test::Balancer* {
        if (!balancer()) return nullptr;
        made = std::make_unique<test::Balancer>(servicePorts(), test::Balancer::Routing::BySession);
        qAddPostRoutine([] { made.reset(); });
        return made.get();
    }();
    return given;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

nlohmann::json infosOf(qint64 spreadsheetId) {
    const auto reply = server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), demo().token);
    if (reply.status != 200)
        throw std::runtime_error("spreadsheet " + std::to_string(spreadsheetId) +
                                 " unreadable: " + std::to_string(reply.status));
    return nlohmann::json::parse(reply.body);
}

qint64 sheetIdOf(qint64 spreadsheetId, const std::string& name) {
    const nlohmann::json infos = infosOf(spreadsheetId);
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == name) return sheet.at("id").get<qint64>();
    return 0;
}

// The outline rows of one sheet of text columns (the first is the key), optionally a picture
// column kept offline.
nlohmann::json outline(const std::string& sheet, int columns, bool picture) {
    nlohmann::json rows = bench::textSheetOutline(sheet, columns);
    if (picture) {
        rows.push_back({"", "COLUMN"});
        rows.push_back({"", "", "NAME", "PIC"});
        rows.push_back({"", "", "LABEL", "Picture"});
        rows.push_back({"", "", "TYPE", "PICTURE"});
        rows.push_back({"", "", "SYNCHRONIZED", "TRUE"});
    }
    return rows;
}

void batch(qint64 spreadsheetId, const nlohmann::json& operations) {
    const nlohmann::json body{{"operations", operations}};
    const auto reply =
        server().request("POST", "sheets/batchUpdate", demo().token, body.dump(),
                         {{"Gridlark-Data-Checksum", server().dataChecksum(demo(), spreadsheetId).toStdString()}});
    if (reply.status != 200) throw std::runtime_error("batch refused: " + reply.body);
}

// The service's generated spreadsheet and its one sheet of 100,000 rows by 10 columns.
const QString kLargeSheet = QStringLiteral("ROWS");

// The generated spreadsheet, given the schema of its sheet once.
qint64 largeSpreadsheet() {
    static qint64 id = [] {
        const auto list = nlohmann::json::parse(server().request("GET", "spreadsheets", demo().token).body);
        qint64 found = 0;
        for (const auto& s : list)
            if (s.at("name") == "Grand tableau") found = s.at("id").get<qint64>();
        if (found == 0) throw std::runtime_error("the service generated no large spreadsheet");
        batch(found, nlohmann::json::array({{{"type", "APPEND_ROWS"},
                                             {"sheetId", sheetIdOf(found, "_METADATAS")},
                                             {"rows", outline(kLargeSheet.toStdString(), 10, false)}}}));
        return found;
    }();
    return id;
}

// A new spreadsheet with one small sheet NOTES (key, text, number) and, when asked, pictures.
qint64 smallSpreadsheet(bool picture) {
    const qint64 id = server().createSpreadsheet(demo(), QStringLiteral("Notes"));
    batch(id, nlohmann::json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", id}, {"sheetName", "NOTES"}},
                   {{"type", "APPEND_ROWS"},
                    {"sheetId", sheetIdOf(id, "_METADATAS")},
                    {"rows", outline("NOTES", 3, picture)}}}));
    return id;
}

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

// ---- a link with latency ----------------------------------------------------------------------

// The relay's threads carry this name, so that their CPU is told apart from the client's.
const QByteArray kRelayThreadName = "bench-relay";

// A TCP relay on loopback to the service: every connection accepted is paired with one to the
// service, and what either side sends reaches the other `delay` later (no bandwidth limit).
class DelayRelay {
public:
    DelayRelay(quint16 target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("the relay cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }
    quint16 port() const { return port_; }

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::string bytes;  // empty: the sender closed its side
    };
    // One direction of one connection: a reader stamps what arrives, a writer sends it once due.
    struct Direction {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Chunk> chunks;
    };

    static void named() { pthread_setname_np(pthread_self(), kRelayThreadName.constData()); }

    void acceptLoop() {
        named();
        while (true) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (::connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(service);
                continue;
            }
            const int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Both sockets close once both directions have ended.
            auto pair = std::shared_ptr<int[]>(new int[2]{client, service}, [](int* fds) {
                ::close(fds[0]);
                ::close(fds[1]);
                delete[] fds;
            });
            carry(pair, 0, 1);
            carry(pair, 1, 0);
        }
    }

    void carry(std::shared_ptr<int[]> pair, int from, int to) {
        auto direction = std::make_shared<Direction>();
        const auto delay = delay_;
        std::thread([pair, direction, from, delay] {
            named();
            std::string buffer(64 * 1024, '\0');
            while (true) {
                const ssize_t got = ::read(pair[from], buffer.data(), buffer.size());
                Chunk chunk{std::chrono::steady_clock::now() + delay,
                            got > 0 ? buffer.substr(0, size_t(got)) : std::string()};
                {
                    std::lock_guard lock(direction->mutex);
                    direction->chunks.push_back(std::move(chunk));
                }
                direction->ready.notify_one();
                if (got <= 0) return;
            }
        }).detach();
        std::thread([pair, direction, from, to] {
            named();
            while (true) {
                Chunk chunk;
                {
                    std::unique_lock lock(direction->mutex);
                    direction->ready.wait(lock, [&] { return !direction->chunks.empty(); });
                    chunk = std::move(direction->chunks.front());
                    direction->chunks.pop_front();
                }
                std::this_thread::sleep_until(chunk.due);
                if (chunk.bytes.empty()) {
                    ::shutdown(pair[to], SHUT_WR);
                    return;
                }
                size_t sent = 0;
                while (sent < chunk.bytes.size()) {
                    const ssize_t put =
                        ::send(pair[to], chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
                    if (put <= 0) {
                        ::shutdown(pair[from], SHUT_RD);
                        return;
                    }
                    sent += size_t(put);
                }
            }
        }).detach();
    }

    quint16 target_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    quint16 port_ = 0;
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
    static DelayRelay* relay = [rtt, service] {
        const quint16 target = quint16(QUrl(service).port());
        // Never freed: its threads run until the process ends.
        return new DelayRelay(target, std::chrono::milliseconds(rtt / 2));
    }();
    return QStringLiteral("%1://127.0.0.1:%2").arg(QUrl(server().origin()).scheme()).arg(relay->port());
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

// CPU seconds of this process (the client and its worker threads; the service runs apart).
double clientCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This process's descendants named `name` (as /proc/PID/stat names them: "postgres", the database
// server and its backends; "gridlark-testse", the service processes), each with the CPU ticks of
// itself and of its waited-for children, so that backends that ended meanwhile count through their
// server.
struct Descendant {
    qint64 pid = 0;
    double ticks = 0;
};
std::vector<Descendant> descendantsNamed(const QByteArray& name) {
    struct Process {
        qint64 parent = 0;
        QByteArray name;
        double ticks = 0;
    };
    std::map<qint64, Process> all;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        // After the name: state, parent, ...; utime, stime, cutime, cstime are 12 to 15.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2) continue;
        Process process{fields[1].toLongLong(), line.mid(open + 1, close - open - 1), 0};
        if (fields.size() >= 15)
            for (int i = 11; i <= 14; ++i) process.ticks += fields[i].toDouble();
        all.emplace(id, std::move(process));
    }
    std::vector<Descendant> found;
    const qint64 self = ::getpid();
    for (const auto& [id, process] : all) {
        if (process.name != name) continue;
        for (qint64 up = process.parent; up > 1;) {
            if (up == self) {
                found.push_back({id, process.ticks});
                break;
            }
            const auto parent = all.find(up);
            if (parent == all.end()) break;
            up = parent->second.parent;
        }
    }
    return found;
}

// The cores a `--NAME 2,3` argument lists; nullopt without it.
std::optional<cpu_set_t> coresArgument(const QString& name) {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        cpu_set_t cores;
        CPU_ZERO(&cores);
        for (const QString& core : arguments[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts))
            CPU_SET(core.toInt(), &cores);
        return cores;
    }
    return std::nullopt;
}

// Every thread of the processes given kept to `cores` (threads and database connections made
// later inherit it).
void pinProcesses(const std::vector<qint64>& pids, const cpu_set_t& cores) {
    for (const qint64 pid : pids)
        for (const QString& task :
             QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            ::sched_setaffinity(pid_t(task.toLongLong()), sizeof cores, &cores);
}

// `--database-cores 2,3` keeps the database server to those cores, `--service-cores 4` the service
// processes (the first only when `--second-service-cores 5` gives the second's), so that layouts
// can be compared; the bench's own threads and the balancer stay where taskset put the bench.
void pinLayout() {
    static const bool done = [] {
        auto pidsOf = [](const QByteArray& name) {
            std::vector<qint64> pids;
            for (const auto& found : descendantsNamed(name)) pids.push_back(found.pid);
            std::sort(pids.begin(), pids.end());
            return pids;
        };
        if (const auto cores = coresArgument(QStringLiteral("--database-cores")))
            pinProcesses(pidsOf("postgres"), *cores);
        std::vector<qint64> services = pidsOf("gridlark-testse");
        const auto second = coresArgument(QStringLiteral("--second-service-cores"));
        if (second && services.size() > 1) {
            pinProcesses({services.back()}, *second);
            services.pop_back();
        }
        if (const auto cores = coresArgument(QStringLiteral("--service-cores"))) pinProcesses(services, *cores);
        return true;
    }();
    (void)done;
}

// CPU seconds of this process's descendants named `name`, see `descendantsNamed`.
double descendantsCpuSeconds(const QByteArray& name) {
    double ticks = 0;
    for (const Descendant& process : descendantsNamed(name)) ticks += process.ticks;
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads of one name ("QNetworkAccessM": the HTTP client's
// thread), to tell its part from the window thread's.
double threadsCpuSeconds(const QByteArray& name) {
    double ticks = 0;
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() > 12) ticks += fields[11].toDouble() + fields[12].toDouble();
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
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

double descendantsRunQueueSeconds(const QByteArray& name) {
    double waited = 0;
    for (const Descendant& process : descendantsNamed(name)) waited += runQueueSecondsOf(process.pid);
    return waited;
}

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
        write(kBatches, breakdown);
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

}  // namespace
}  // namespace gridlark
