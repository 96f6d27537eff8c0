/*
 * Runs one throwaway PostgreSQL server for the whole test process and hands out databases in it.
 * The first use of PostgresServer::shared() clears away what dead test processes left, makes a
 * temporary folder, runs initdb there and starts the server on a free port; the end of the process
 * stops it. A PostgresDatabase creates a database when it is made and drops it when it goes. The
 * folder's owner file holds our process number, by which a later sweep tells a dead run's folder
 * from a live one's. Failures surface as exceptions from pgBroken.
 */
#include "support/postgres_server.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gridlark::test {

namespace {

// Shared by start(), which names its folder so, and the sweep, which finds old folders by it: both
// must use the same prefix.
constexpr const char* kPgFolderPrefix = "gridlark-pg-";
constexpr const char* kPgSuperuser = "gridlark";

// Being marked noreturn, it can end a function that has a value to return, as in pgBinFolder.
[[noreturn]] void pgBroken(const std::string& what) { throw std::runtime_error("test PostgreSQL: " + what); }

// The folder of the server's binaries: GRIDLARK_POSTGRES_BIN, else the newest of Debian's
// versioned folders, else the one on PATH.
std::string pgBinFolder() {
    // A variable that is set but empty counts as not set. A given folder is taken as it is,
    // without looking for the programs in it.
    if (const char* chosen = std::getenv("GRIDLARK_POSTGRES_BIN"); chosen && *chosen) return chosen;
    QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator numeric;
    // Compares the folder names as numbers: as plain text "9" would come after "10" and be taken
    // for the newer version.
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(),
              [&](const QString& a, const QString& b) { return numeric.compare(a, b) > 0; });
    for (const QString& version : versions) {
        const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
        // A version folder may hold only the client programs, so both server programs must be
        // there before it is chosen.
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/postgres")))
            return bin.toStdString();
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    if (!onPath.isEmpty() && !QStandardPaths::findExecutable(QStringLiteral("postgres")).isEmpty())
        return QFileInfo(onPath).absolutePath().toStdString();
    pgBroken(
        "initdb and postgres were found neither in /usr/lib/postgresql/*/bin nor on PATH; "
        "scripts/install-deps installs them (package postgresql), GRIDLARK_POSTGRES_BIN names another folder");
}

// The defaults mean "stay the user we are"; uid and gid count only when switchUser is set.
struct PgAccount {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The server refuses to run as root: as root, it runs as "nobody", which every Debian system has.
PgAccount pgAccount() {
    // Only root can change to another user, and only root needs to.
    if (::geteuid() != 0) return {};
    const passwd* account = ::getpwnam("nobody");
    if (!account) pgBroken("running as root, and there is no user \"nobody\" to run the server as");
    return {true, account->pw_uid, account->pw_gid};
}

std::string pgLogOf(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return "(no log)";
    const QByteArray text = file.readAll();
    // The last 4000 bytes are enough for an exception text, and the reason for a failure stands at
    // the end of the log.
    return text.right(4000).toStdString();
}

// Starts `argv` as the server's account, its output appended to `log`. With `tiedToUs` the child
// gets SIGQUIT (the server's immediate stop) when this process dies, however it dies.
pid_t pgSpawn(const std::vector<std::string>& argv, const std::string& log, const PgAccount& account, bool tiedToUs) {
    // Built before the fork because the child may not allocate memory. The pointers lead into
    // argv's strings, and execv needs the null at the end.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Opened by the parent, so the server's account needs no right to the file itself. Appending
    // lets initdb and the server share one log. The copies made with dup2 lose the close-on-exec
    // flag and so outlive the exec, while this descriptor does not.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) pgBroken("cannot write " + log);
    // Taken before the fork: if the parent dies before the child has asked for its signal, the
    // child sees another parent number and exits.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out);
        pgBroken("fork failed");
    }
    if (child == 0) {
        // Only calls that are safe between fork and exec here.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setsid();
        // The groups and the group id go first, because after setuid the process no longer has the
        // right to change them.
        if (account.switchUser &&
            (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
            ::_exit(126);
        // After the change of user, which clears it.
        if (tiedToUs && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(125);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    // The caller has to collect this child with waitpid. A failed exec is not reported here; it
    // shows as exit status 127.
    return child;
}

// Signal 0 only asks whether the process exists, and EPERM means that it does but belongs to
// another user. Zero and negative numbers are ruled out first, since kill would take them for
// process groups.
bool pgAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Ends a server that is not our child: immediate stop, then kill, waiting until it is gone.
void pgEndStranger(pid_t pid) {
    ::kill(pid, SIGQUIT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A process that is not our child cannot be awaited with waitpid, so its existence is polled,
    // for ten seconds at most.
    while (pgAlive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pgAlive(pid)) ::kill(pid, SIGKILL);
}

// Servers and folders left by test executables that died without stopping theirs.
void pgSweepLeftovers() {
    QDir temp(QDir::tempPath());
    for (const QString& name :
         temp.entryList({QString::fromLatin1(kPgFolderPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString root = temp.filePath(name);
        QFile owner(root + QStringLiteral("/owner"));
        if (!owner.open(QIODevice::ReadOnly)) continue;  // being made right now
        const pid_t ownerPid = owner.readAll().trimmed().toInt();
        // The run that made this folder is still going, and its server with it.
        if (pgAlive(ownerPid)) continue;
        QFile lock(root + QStringLiteral("/pg/data/postmaster.pid"));
        if (lock.open(QIODevice::ReadOnly)) {
            // The first line of postmaster.pid is the server's process number. Text that is no
            // number becomes 0, which the next check turns away.
            const pid_t postmaster = QString::fromLatin1(lock.readLine()).trimmed().toInt();
            // Only a process that really is that folder's server (its number may have been reused).
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(postmaster));
            // The server was started with its data folder as an argument, so its command line
            // contains this folder's path.
            if (postmaster > 0 && command.open(QIODevice::ReadOnly) && command.readAll().contains(root.toUtf8()))
                pgEndStranger(postmaster);
        }
        // Comes after the server has been told to end, as its data lies in here.
        QDir(root).removeRecursively();
    }
}

int pgFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    // Bound to port 0, the socket gets a free port from the kernel. It is closed again below, so
    // another process can still take the port before the server does, which start() allows for.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    if (port == 0) pgBroken("no free port");
    return port;
}

// 32 hexadecimal digits, which need no escaping in the URL that urlWithPassword builds.
std::string pgRandomPassword() {
    std::random_device random;
    std::string text;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) text += digits[random() % 16];
    return text;
}

// Closes the connection on every way out of query(), also when an exception is thrown. PQfinish is
// due even after a failed connection. It cannot be copied, as two copies would finish the same
// handle.
struct PgConnection {
    PGconn* handle = nullptr;
    explicit PgConnection(const std::string& conninfo) : handle(PQconnectdb(conninfo.c_str())) {}
    ~PgConnection() { PQfinish(handle); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
};

}  // namespace

// The server starts with the first call and stops when the process destroys its statics. If the
// start throws, the next call tries it again.
PostgresServer& PostgresServer::shared() {
    static PostgresServer server;
    return server;
}

PostgresServer::PostgresServer() {
    // Old servers go first, which frees their memory and disk space before a new one is made.
    pgSweepLeftovers();
    start();
}

PostgresServer::~PostgresServer() { stop(); }

// Holds the server's socket and, beside it, the data folder. It belongs to the account the server
// runs as.
std::string PostgresServer::socketFolder() const { return root_ + "/pg"; }

// Connects through the Unix socket, as the host is a folder, and carries no password because
// initdb set local connections to trust.
std::string PostgresServer::url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + socketFolder() + "&port=" + std::to_string(port_) +
           "&user=" + kPgSuperuser;
}

// Goes over TCP, where initdb demanded scram-sha-256, so here the password is needed.
std::string PostgresServer::urlWithPassword(const std::string& database) const {
    return std::string("postgresql://") + kPgSuperuser + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
           database;
}

// Everything the server's account must own is made by us and handed over before initdb runs as
// that account. Each step throws on failure, so postmaster_ is set only once a server has
// answered.
void PostgresServer::start() {
    const std::string bin = pgBinFolder();
    const PgAccount account = pgAccount();
    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') +
                                              QString::fromLatin1(kPgFolderPrefix) + QStringLiteral("XXXXXX"));
    if (!folder_->isValid()) pgBroken("no temporary folder");
    root_ = folder_->path().toStdString();
    // The server's account passes through this folder into its own, which nobody else enters.
    ::chmod(root_.c_str(), 0711);
    const std::string pg = socketFolder();
    // Made apart from the outer folder, because the server insists on a data folder of its own
    // account while we go on writing the owner file and the log outside it.
    if (::mkdir(pg.c_str(), 0700) != 0) pgBroken("cannot make " + pg);
    if (account.switchUser && ::chown(pg.c_str(), account.uid, account.gid) != 0)
        pgBroken("cannot hand " + pg + " to nobody");
    {
        // The inner block closes the file, so the number is on disk before the slow part of the
        // start begins and other runs leave this folder alone.
        QFile owner(QString::fromStdString(root_ + "/owner"));
        if (!owner.open(QIODevice::WriteOnly)) pgBroken("cannot write the owner file");
        owner.write(QByteArray::number(::getpid()));
    }
    const std::string log = root_ + "/postgres.log";
    password_ = pgRandomPassword();
    const std::string passwordFile = pg + "/password";
    {
        // Closed at the end of the block, since initdb reads the password from the file and would
        // miss text still in the buffer.
        QFile file(QString::fromStdString(passwordFile));
        if (!file.open(QIODevice::WriteOnly)) pgBroken("cannot write the password file");
        file.write(QByteArray::fromStdString(password_ + "\n"));
    }
    if (account.switchUser && ::chown(passwordFile.c_str(), account.uid, account.gid) != 0)
        pgBroken("cannot hand the password file to nobody");
    // Not tied to our life, as it ends by itself and is awaited right away. Leaving out the sync
    // saves time on data that nobody keeps.
    const pid_t initdb =
        pgSpawn({bin + "/initdb", "-D", pg + "/data", "-U", kPgSuperuser, "--auth-local=trust",
                 "--auth-host=scram-sha-256", "--pwfile=" + passwordFile, "-E", "UTF8", "--no-locale", "--no-sync"},
                log, account, false);
    int status = 0;
    ::waitpid(initdb, &status, 0);
    // Removed whether initdb worked or not; from here on the password lives only in password_.
    QFile::remove(QString::fromStdString(passwordFile));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        pgBroken(
            "initdb failed (the temporary folder must be one that \"nobody\" may pass through when the tests run as "
            "root):\n" +
            pgLogOf(log));
    // Only a port taken by another process leads to another round; other failures throw at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = pgFreePort();
        // The settings that protect data against a crash are turned off for speed, since the data
        // goes with the folder. The server listens on loopback and on a socket in its own folder.
        const pid_t server =
            pgSpawn({bin + "/postgres", "-D", pg + "/data", "-p", std::to_string(port_), "-k", pg, "-c",
                     "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                     "full_page_writes=off", "-c", "max_connections=400", "-c", "shared_buffers=64MB"},
                    log, account, true);
        const std::string conninfo =
            "host=" + pg + " port=" + std::to_string(port_) + " user=" + kPgSuperuser + " dbname=postgres";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // PQping needs no valid login: it only tells whether the server accepts connections,
            // which it does not while still starting up.
            if (PQping(conninfo.c_str()) == PQPING_OK) {
                postmaster_ = server;
                return;
            }
            // With WNOHANG the call returns 0 while the server runs and its number once it has
            // ended, which also collects it.
            if (::waitpid(server, &status, WNOHANG) == server) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Read before the cases are told apart, because both the message and the search for a
        // taken port use it.
        const std::string text = pgLogOf(log);
        if (!ended) {
            ::kill(server, SIGKILL);
            ::waitpid(server, &status, 0);
            pgBroken("the server did not answer within a minute:\n" + text);
        }
        // Another process took the port between our look and the server's bind: another port.
        if (text.find("could not bind") == std::string::npos &&
            text.find("could not create any TCP/IP") == std::string::npos)
            pgBroken("the server ended at its start:\n" + text);
    }
    pgBroken("no free port the server could bind:\n" + pgLogOf(log));
}

// Can be called again without harm: the process number is cleared and the folder is already gone.
void PostgresServer::stop() {
    if (postmaster_ > 0) {
        // The fast stop: open connections (services still running) are ended.
        ::kill(postmaster_, SIGINT);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polled instead of waited for, so that a server that does not stop within 20 seconds can
        // be killed.
        while (::waitpid(postmaster_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(postmaster_, SIGKILL);
                ::waitpid(postmaster_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        postmaster_ = 0;
    }
    // Only after the server has ended, since it writes to this folder until then.
    folder_.reset();
}

// Returns the first column of the first row as text. No rows, a statement without rows and an SQL
// null all give an empty string, so a caller cannot tell them apart.
std::string PostgresServer::query(const std::string& database, const std::string& sql) const {
    const std::string conninfo =
        "host=" + socketFolder() + " port=" + std::to_string(port_) + " user=" + kPgSuperuser + " dbname=" + database;
    PgConnection connection(conninfo);
    if (PQstatus(connection.handle) != CONNECTION_OK)
        pgBroken("cannot connect to " + database + ": " + PQerrorMessage(connection.handle));
    PGresult* result = PQexec(connection.handle, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) value = PQgetvalue(result, 0, 0);
    // Copied before PQclear, which frees the message along with the result.
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    // A statement that returns rows ends with the first status, one such as CREATE DATABASE with
    // the second; anything else is thrown with the statement's text.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) pgBroken(sql + ": " + error);
    return value;
}

std::string PostgresServer::createDatabase() {
    // Names of our own making, never outside text.
    const std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    // Run from the "postgres" database, which initdb makes. The name needs no quotes: process 4242
    // calls its first database test_4242_1.
    query("postgres", "CREATE DATABASE " + name);
    return name;
}

void PostgresServer::dropDatabase(const std::string& database) {
    // FORCE ends the connections still open to the database, which would otherwise make the drop
    // fail.
    query("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

// The first database made in the process also starts the server, which can take a while.
PostgresDatabase::PostgresDatabase() : name_(PostgresServer::shared().createDatabase()) {}

// A destructor must not let an exception out, as that would end the test process.
PostgresDatabase::~PostgresDatabase() {
    try {
        PostgresServer::shared().dropDatabase(name_);
    } catch (const std::exception&) {
        // The server going at exit takes the database with it.
    }
}

}  // namespace gridlark::test
