#pragma once
// A private PostgreSQL server for the tests of one executable: made with initdb in a folder of its
// own under the temporary folder, run by an unprivileged user when the tests run as root (the
// server refuses root), listening on a free loopback port and on a unix socket in that folder,
// without fsync. Started on first use, stopped and removed when the executable ends; a server and
// folder that a killed test executable left behind are removed by the next start. Its binaries
// missing is a failure, never a skip: scripts/install-deps installs them.
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace gridlark::test {

class PostgresServer {
public:
    // The executable's one server, started on first call (throws std::runtime_error when it cannot be).
    static PostgresServer& shared();

    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    int port() const { return port_; }
    // The folder of the server's socket.
    std::string socketFolder() const;
    // A URL of `database` through the socket, without a password (the socket is the server's user's
    // and root's alone).
    std::string url(const std::string& database) const;
    // The same database over TCP with the superuser's password in the URL.
    std::string urlWithPassword(const std::string& database) const;

    // A new empty database; its name.
    std::string createDatabase();
    // Drops it, ending its connections first.
    void dropDatabase(const std::string& database);
    // Runs SQL text of the test's own (never outside input) and returns the first column of the
    // first row, or "" when there is none. Throws on an error.
    std::string query(const std::string& database, const std::string& sql) const;

private:
    void start();
    void stop();

    std::unique_ptr<QTemporaryDir> folder_;
    std::string root_;  // folder_'s path
    std::string password_;
    int port_ = 0;
    int postmaster_ = 0;
    int databases_ = 0;
};

// A fresh database of the shared server, dropped when the object goes.
class PostgresDatabase {
public:
    PostgresDatabase();
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    const std::string& name() const { return name_; }
    std::string url() const { return PostgresServer::shared().url(name_); }
    std::string query(const std::string& sql) const { return PostgresServer::shared().query(name_, sql); }

private:
    std::string name_;
};

}  // namespace gridlark::test
