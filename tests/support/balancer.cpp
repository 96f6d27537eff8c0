/*
 * Starts HAProxy on a loopback port in front of the given service processes and keeps it for the
 * life of the object. The constructor picks a port, writes the configuration, starts the program
 * and polls the health check through it, trying again with another port when that fails. The
 * output gathered on the way serves both the exception text and log(). The destructor ends the
 * program.
 */
#include "support/balancer.h"

#include <httplib.h>

#include <QFile>
#include <QStandardPaths>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace gridlark::test {

namespace {

// A port free right now (the probe's socket is closed again before HAProxy binds it).
int balancerFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Port 0 lets the kernel choose a free port, and getsockname tells which one it took.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("no free port for the balancer");
    return port;
}

// A status of 200 shows more than HAProxy being up: the request also reached a service process
// behind it. A refused connection gives an empty result, hence false.
bool balancerAnswers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto result = client.Get("/v1/status/health");
    return result && result->status == 200;
}

}  // namespace

Balancer::Balancer(const std::vector<int>& backends, Routing routing) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("haproxy"),
                                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (program.isEmpty()) throw std::runtime_error("haproxy is not installed: scripts/install-deps installs it");
    // Another process may take the port between our look and HAProxy's bind: then another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = balancerFreePort();
        // Qt fills in %1 with the port and %2 with the balancing rule. The % before [srv_name] is
        // no Qt marker, as no digit follows, and stays for HAProxy to expand.
        QString config = QStringLiteral(
                             "global\n  maxconn 512\n  log stderr format raw local0\n"
                             "defaults\n  mode http\n  log global\n  option httplog\n"
                             "  timeout connect 10s\n  timeout client 300s\n  timeout server 300s\n"
                             "frontend service\n  bind 127.0.0.1:%1\n  default_backend processes\n"
                             "backend processes\n  %2\n  http-response set-header X-Served-By %[srv_name]\n")
                             .arg(port_)
                             .arg(routing == Routing::BySession
                                      ? QStringLiteral("balance hdr(Authorization)\n  hash-type consistent")
                                      : QStringLiteral("balance roundrobin"));
        // These lines belong to the "processes" backend only because that section comes last in
        // the text. The index gives the name: the second port becomes process1.
        for (std::size_t i = 0; i < backends.size(); ++i)
            config += QStringLiteral("  server process%1 127.0.0.1:%2\n").arg(i).arg(backends[i]);
        const QString path = folder_.filePath(QStringLiteral("haproxy.cfg"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the balancer's configuration");
        file.write(config.toUtf8());
        file.close();
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::MergedChannels);
        // HAProxy ends with the thread that started it, however that ends (a balancer never
        // destroyed, a crash): it is stopped when the parent is already gone by then.
        const pid_t parent = ::getpid();
        // Runs in the child between fork and exec. The parent's number is taken beforehand so that
        // a parent that died in between is noticed.
        process_->setChildProcessModifier([parent] {
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(125);
        });
        // -db: in the foreground, a child of ours that goes with us.
        process_->start(program, {QStringLiteral("-db"), QStringLiteral("-f"), path});
        if (!process_->waitForStarted(10000)) throw std::runtime_error("haproxy did not start");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends early when HAProxy has exited, as it does when it cannot bind the port, so a taken
        // port does not cost the full 30 seconds.
        while (std::chrono::steady_clock::now() < deadline && process_->state() == QProcess::Running) {
            if (balancerAnswers(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process_->waitForReadyRead(100);
        // Added up over the attempts, so the final exception shows what each of them said.
        output_ += process_->readAll();
        process_->kill();
        process_->waitForFinished(5000);
    }
    throw std::runtime_error("haproxy did not serve: " + output_.toStdString());
}

// Takes over only what has arrived since the last read, but returns the whole text so far.
QString Balancer::log() {
    if (process_) output_ += process_->readAll();
    return QString::fromUtf8(output_);
}

// Asks HAProxy to end and kills it after ten seconds. This happens before the members are
// destroyed, so its folder is still there while it runs.
Balancer::~Balancer() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(10000)) process_->kill();
        // Collects the killed process; after an orderly end it returns at once.
        process_->waitForFinished(5000);
    }
}

}  // namespace gridlark::test
