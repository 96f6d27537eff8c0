#include "support/balancer.h"

#include <httplib.h>

#include <QFile>
#include <QStandardPaths>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace gridlark::test {

namespace {

int balancerFreePort() {
    httplib::Server probe;
    const int port = probe.bind_to_any_port("127.0.0.1");
    probe.stop();
    return port;
}

bool balancerAnswers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto result = client.Get("/v1/status/health");
    return result && result->status == 200;
}

}  // namespace

Balancer::Balancer(const std::vector<int>& backends) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (program.isEmpty()) throw std::runtime_error("haproxy is not installed: scripts/install-deps installs it");
    // Another process may take the port between our look and HAProxy's bind: then another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = balancerFreePort();
        QString config = QStringLiteral(
                             "global\n  maxconn 512\n"
                             "defaults\n  mode http\n  timeout connect 10s\n  timeout client 300s\n  timeout server 300s\n"
                             "frontend service\n  bind 127.0.0.1:%1\n  default_backend processes\n"
                             "backend processes\n  balance roundrobin\n  http-response set-header X-Served-By %[srv_name]\n")
                             .arg(port_);
        for (std::size_t i = 0; i < backends.size(); ++i) config += QStringLiteral("  server process%1 127.0.0.1:%2\n").arg(i).arg(backends[i]);
        const QString path = folder_.filePath(QStringLiteral("haproxy.cfg"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the balancer's configuration");
        file.write(config.toUtf8());
        file.close();
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::MergedChannels);
        // -db: in the foreground, a child of ours that goes with us.
        process_->start(program, {QStringLiteral("-db"), QStringLiteral("-f"), path});
        if (!process_->waitForStarted(10000)) throw std::runtime_error("haproxy did not start");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && process_->state() == QProcess::Running) {
            if (balancerAnswers(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process_->waitForReadyRead(100);
        output_ += process_->readAll();
        process_->kill();
        process_->waitForFinished(5000);
    }
    throw std::runtime_error("haproxy did not serve: " + output_.toStdString());
}

Balancer::~Balancer() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(10000)) process_->kill();
        process_->waitForFinished(5000);
    }
}

}  // namespace gridlark::test
