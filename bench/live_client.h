#pragma once
// A spreadsheet of the local service opened as the home screen opens it, for the benchmarks
// that time the application against the service.
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "support/test_server.h"

#include <QFile>
#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <memory>

namespace gridlark::bench {

struct LiveClient {
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    AsyncStore& store() { return *front->asyncStoreForTests(); }

    // Signed in as `session`, with the spreadsheet's first refresh and its sheets awaited for at
    // most `limit` each.
    LiveClient(const test::ServerSession& session, qint64 spreadsheetId, std::chrono::seconds limit) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email, QStringLiteral("ROLE_USER"));
        global->online = true;
        global->account = std::make_shared<CloudAccount>(session.email, sign);
        back = std::make_shared<CloudBackStore>(global);
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QString::number(spreadsheetId)}, files);
        waitTask(front->checkAndRefresh(), limit);
        waitTask(store().waitForStoreCachesAvailable(), limit);
    }
    ~LiveClient() {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
    }
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;
};

// CPU time of the service and the renderers it has waited for, in seconds.
inline double serviceCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime, stime, cutime, cstime are fields 14 to 17 of the line, 12 to 15 after the name.
    double ticks = 0;
    for (int i = 11; i <= 14 && i < fields.size(); ++i) ticks += fields[i].toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The process of the service that `server` started.
inline qint64 servicePid(const test::TestServer& server) {
    QProcess ps;
    ps.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("data %1/service").arg(server.dataDir())});
    ps.waitForFinished(10000);
    return QString::fromUtf8(ps.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).toLongLong();
}

}  // namespace gridlark::bench
