#pragma once
// An ordinary HTTP load balancer (HAProxy, round robin or by session) in front of several service processes on
// one free loopback port, as a deployment puts one: its configuration written into a folder of its
// own, stopped when the object goes or when the thread that made it ends. Every answer names the
// process that gave it in X-Served-By ("process0", "process1", ...). HAProxy missing is a
// failure: scripts/install-deps installs it.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace gridlark::test {

class Balancer {
public:
    // Round robin, each request to the next process; or each session to one process (a hash of
    // the Authorization header, consistent as processes come and go), as a team deploys it so
    // that a process's copies of a desktop's sheets seldom catch up on another's writes.
    enum class Routing { RoundRobin, BySession };
    // The ports of the processes, all on 127.0.0.1; returns once the balancer answers the health
    // check through them.
    explicit Balancer(const std::vector<int>& backends, Routing routing = Routing::RoundRobin);
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    int port() const { return port_; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // What HAProxy said so far: one line per request it passed.
    QString log();

private:
    QTemporaryDir folder_;
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
    int port_ = 0;
};

}  // namespace gridlark::test
