// gridlark-testserver: the local service. Options:
//   --data DIR            data folder (database, media, mails); required
//   --database sqlite:PATH | postgresql://...  where the data is kept (default: sqlite: gridlark.db in
//                         the data folder); also GRIDLARK_DATABASE_URL, the only place for a URL
//                         that carries a password
//   --host ADDRESS        address to bind (default 127.0.0.1)
//   --port N              port (default: any free port)
//   --port-file FILE      the chosen port is written there once the service listens
//   --fault-injection     accepts fault rules on POST /__faults (tests only)
//   --seed none|users|demo  what a fresh data folder starts with (default demo)
//   --light-password-hashing  tests only: the smallest Argon2id cost
//   --exit-with-parent    stops when the process that started it is gone (tests)
//   --large-rows N        the first start also generates a spreadsheet of N rows
//   --seed-pictures DIR   tests only: the demo seed's pictures are drawn once into DIR and read from
//                         there by later starts (a folder of one test run, read as this program drew it)
//   --max-body-mb N       largest request body accepted
//   --change-log-limit N  changes kept in each sheet's log (default 100,000)
//   --change-log-days N   days a logged change is kept (default 30)
//   --sign-in-failures-per-account N, --sign-in-failures-per-address N  wrong sign-ins before a
//                         hold (default 10 and 50 in 15 minutes; 0: no limit)
//   --sign-in-hold-seconds N  the first hold (default 30), doubled with each further one
//   --sign-ups-per-address N  account mails an address may ask for in an hour (default 10; 0: no limit)
//   --password-hashes-at-once N  password hashes computed at once (default 4)
//   --import-thumbnail-seconds N  time an archive import draws small images (default 20)
//   --password-hash-waiters N  sign-ins of one account waiting for a hash at once (default 8)
//   --max-version-mb N    largest text of a spreadsheet's version (default 512)
//   --exports-at-once N   archives built or sent at once, all accounts together (default 8,
//                         at least 2)
//   --connections-per-host N  connections one host may hold open (default 24)
//   --workers N           requests handled at once (default 48)
//   --database-connections N  PostgreSQL: connections this process opens at most (default 16;
//                         calls at the database at once: 4 fewer); every process's count
//                         together must stay below the server's max_connections
//   --database-server-cores N, --service-processes N  PostgreSQL: the database server's cores and
//                         the service processes sharing it; without --database-connections, this
//                         process makes 4 calls a core, shared among the processes (at least 2),
//                         and opens those and 4 more connections
//   --request-head-seconds N  time a request's head has to arrive (default 10)
//   --loopback-addresses-apart  tests only: each loopback address counts as a host of its own
//   --trusted-proxy ADDRESS  a balancer in front of the service (a numeric IP address; again for
//                         more): the per-host limits believe its X-Forwarded-For header
//   --tls-certificate FILE, --tls-key FILE  serve HTTPS with this certificate chain and key (PEM)
//   --pdf-workers N       renderer processes one long report may use at once (default 4)
//   --pdf-parts-always    tests only: long reports are cut into parts however busy the cores are
//   --pdf-memory-mb N     address space each renderer process may use (default 4096)
//   --pdf-seconds N       a report's render time before the allowance for its size (default 60)
//   --pdf-renders N       reports rendering at once (default: one per usable core)
//   --pdf-queue-seconds N how long a report may wait for its turn to render (default 30)
//   --pdf-picture-megapixels N  pixels of one picture of a report, in millions (default 40)
//   --admin-password-file FILE, --demo-password-file FILE  seed passwords read from a file
// Seed passwords come from GRIDLARK_ADMIN_PASSWORD and GRIDLARK_DEMO_PASSWORD or from the files
// above, never from the command line, which every local user can read in the process list;
// without them, random ones are written to the data folder.
#include "service.h"

#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

// Set by SIGINT and SIGTERM: the handler only marks it (stopping the service takes locks, which a
// handler may not), and a thread of main's stops the service once it is marked.
std::atomic<bool> stopAsked = false;

void onSignal(int) { stopAsked = true; }

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "gridlark-testserver: " << message << "\n";
    std::exit(2);
}

// The first line of a file, without its line end.
std::string passwordIn(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) usage("cannot read a password from " + path);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) usage("the password file " + path + " is empty");
    return line;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool isPostgresUrl(const std::string& url) {
    return startsWith(url, "postgresql://") || startsWith(url, "postgres://");
}

// A URL's part with its %XX escapes undone, as libpq reads a parameter's name.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether a database URL names a password: in its user part ("user:password@") or as a parameter,
// however its name is written.
bool urlCarriesPassword(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::size_t start = schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?", start), url.size());
    const std::string authority = url.substr(start, authorityEnd - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    const std::size_t query = url.find('?', start);
    if (query == std::string::npos) return false;
    std::size_t from = query + 1;
    while (from <= url.size()) {
        const std::size_t end = std::min(url.find('&', from), url.size());
        const std::string parameter = url.substr(from, end - from);
        if (percentDecoded(parameter.substr(0, parameter.find('='))) == "password") return true;
        from = end + 1;
    }
    return false;
}

// A --database value or GRIDLARK_DATABASE_URL, checked; `where` names it in a refusal.
std::string databaseOption(const std::string& value, const std::string& where, bool onCommandLine) {
    if (startsWith(value, "sqlite:")) {
        if (value.size() == 7) usage(where + " needs a file after \"sqlite:\"");
        return value;
    }
    if (!isPostgresUrl(value)) usage(where + " is sqlite:PATH or a postgresql:// URL");
    if (onCommandLine && urlCarriesPassword(value))
        usage(
            "a database password on the command line is refused: the process list shows it to every local user; "
            "use GRIDLARK_DATABASE_URL, or a password file named by passfile= in the URL");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    // What the service creates is its user's alone (the data folder's modes are set explicitly too).
    ::umask(077);
    QCoreApplication app(argc, argv);
    gridlark::server::Options options;
    bool exitWithParent = false;
    const pid_t parent = ::getppid();
    // Taken, then removed from the environment that child processes (the PDF renderer) inherit.
    for (const auto& [name, target] : {std::pair{"GRIDLARK_ADMIN_PASSWORD", &options.adminPassword},
                                       std::pair{"GRIDLARK_DEMO_PASSWORD", &options.demoPassword}}) {
        if (const char* value = std::getenv(name)) *target = value;
        ::unsetenv(name);
    }
    // The database URL may carry its password: taken, then removed likewise.
    if (const char* value = std::getenv("GRIDLARK_DATABASE_URL"); value && *value)
        options.database = databaseOption(value, "GRIDLARK_DATABASE_URL", false);
    ::unsetenv("GRIDLARK_DATABASE_URL");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&]() {
            const std::string text = next();
            if (!gridlark::server::isDigits(text)) usage(arg + " needs a number");
            return std::stoll(text);
        };
        if (arg == "--data")
            options.dataDir = next();
        else if (arg == "--database")
            options.database = databaseOption(next(), "--database", true);
        else if (arg == "--host")
            options.host = next();
        else if (arg == "--port")
            options.port = int(number());
        else if (arg == "--port-file")
            options.portFile = next();
        else if (arg == "--fault-injection")
            options.faultInjection = true;
        else if (arg == "--seed") {
            options.seed = next();
            if (options.seed != "none" && options.seed != "users" && options.seed != "demo")
                usage("--seed is none, users or demo");
        } else if (arg == "--light-password-hashing")
            options.lightHashing = true;
        else if (arg == "--exit-with-parent")
            exitWithParent = true;
        else if (arg == "--large-rows")
            options.largeRows = int(number());
        else if (arg == "--seed-pictures")
            options.seedPictures = next();
        else if (arg == "--max-body-mb")
            options.maxBodyBytes = std::size_t(number()) << 20;
        else if (arg == "--change-log-limit")
            options.changeLogLimit = std::size_t(number());
        else if (arg == "--change-log-days")
            options.changeLogMaxAge = std::chrono::hours(24 * number());
        else if (arg == "--sign-in-failures-per-account")
            options.signInFailuresPerAccount = int(number());
        else if (arg == "--sign-in-failures-per-address")
            options.signInFailuresPerAddress = int(number());
        else if (arg == "--sign-in-hold-seconds")
            options.signInHold = std::chrono::seconds(number());
        else if (arg == "--sign-ups-per-address")
            options.signUpsPerAddress = int(number());
        else if (arg == "--connections-per-host")
            options.connectionsPerHost = std::max(1, int(number()));
        else if (arg == "--workers")
            options.workers = std::max(2, int(number()));
        else if (arg == "--database-connections") {
            options.databaseConnections = std::max(10, int(number()));
            options.databaseConnectionsGiven = true;
        } else if (arg == "--database-server-cores")
            options.databaseServerCores = std::max(1, int(number()));
        else if (arg == "--service-processes")
            options.serviceProcesses = std::max(1, int(number()));
        else if (arg == "--request-head-seconds")
            options.requestHeadTime = std::chrono::seconds(std::max(1, int(number())));
        else if (arg == "--loopback-addresses-apart")
            options.loopbackAddressesApart = true;
        else if (arg == "--trusted-proxy")
            options.trustedProxies.push_back(next());
        else if (arg == "--tls-certificate")
            options.tlsCertificate = next();
        else if (arg == "--tls-key")
            options.tlsKey = next();
        else if (arg == "--max-version-mb")
            options.maxVersionBytes = std::size_t(std::clamp<long long>(number(), 1, 900)) << 20;
        else if (arg == "--exports-at-once")
            options.exportsAtOnce = std::max(2, int(number()));
        else if (arg == "--password-hashes-at-once")
            options.passwordHashesAtOnce = std::max(1, int(number()));
        else if (arg == "--import-thumbnail-seconds")
            options.importThumbnailTime = std::chrono::seconds(std::min<long long>(number(), 3600));
        else if (arg == "--password-hash-waiters")
            options.passwordHashWaitersPerAccount = std::max(1, int(number()));
        else if (arg == "--pdf-workers")
            options.pdfWorkers = std::max(1, int(number()));
        else if (arg == "--pdf-parts-always")
            options.pdfPartsAlways = true;
        else if (arg == "--pdf-seconds")
            options.pdfTimeoutSeconds = std::max(1, int(number()));
        else if (arg == "--pdf-renders")
            options.pdfRendersAtOnce = std::max(1, int(number()));
        else if (arg == "--pdf-queue-seconds")
            options.pdfQueueSeconds = std::max(1, int(number()));
        else if (arg == "--pdf-picture-megapixels")
            options.pdfPicturePixels = std::clamp<long long>(number(), 1, 100'000) * 1'000'000;
        else if (arg == "--pdf-memory-mb")
            options.maxPdfMemoryBytes = std::size_t(std::max(1, int(number()))) << 20;
        else if (arg == "--admin-password-file")
            options.adminPassword = passwordIn(next());
        else if (arg == "--demo-password-file")
            options.demoPassword = passwordIn(next());
        else if (arg == "--admin-password" || arg == "--demo-password")
            usage(arg + " is refused: the process list shows it to every local user; use GRIDLARK_" +
                  (arg == "--admin-password" ? std::string("ADMIN") : std::string("DEMO")) + "_PASSWORD or " + arg +
                  "-file FILE");
        else
            usage("unknown option " + arg);
    }
    if (options.dataDir.empty()) usage("--data DIR is required");
    // From the start: a signal that comes while the service is being made or before it listens is
    // kept, and ends it as soon as it can end (a stop asked before it listened was lost).
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        gridlark::server::Service service(options);
        const int port = service.bind();
        if (stopAsked) return 0;
        if (!options.portFile.empty()) {
            const std::string temporary = options.portFile + ".part";
            std::ofstream(temporary) << port << "\n";
            std::rename(temporary.c_str(), options.portFile.c_str());
        }
        gridlark::server::logLine(std::string("listening on ") + (options.tlsCertificate.empty() ? "http" : "https") +
                                  "://" + options.host + ":" + std::to_string(port));
        std::atomic<bool> done = false;
        // Stops the service when a signal asked it, or (for tests) when the process that started
        // it is gone, once it listens: a stop made before it listens would not end the listening
        // that follows.
        std::thread watcher([&] {
            while (!done) {
                if ((stopAsked || (exitWithParent && ::getppid() != parent)) && service.listening()) {
                    service.stop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        service.listen();
        done = true;
        watcher.join();
    } catch (const std::exception& error) {
        std::cerr << "gridlark-testserver: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
