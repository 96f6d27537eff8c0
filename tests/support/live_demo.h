#pragma once
// Opening a spreadsheet of the local service the way the home screen does, for tests that drive
// screens against the real service.
#include "support/test_server.h"

#include "platform/wait.h"

#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <memory>

namespace gridlark {
class FrontStore;
}

namespace gridlark::test {

// Lets the event loop run until `done` holds or `limit` passes; whether it held. For what the
// service and the application's loops answer in their own time.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) processEventsFor(std::chrono::milliseconds(5));
    return done();
}

// The id of the spreadsheet of that name in `session`'s list; 0 when there is none.
qint64 spreadsheetIdNamed(const TestServer& server, const ServerSession& session, const QString& name);

// A store of the spreadsheet signed in as `session`, its sheets loaded. With `awaitRefresh` its
// first refresh from the service is awaited, otherwise only started.
std::shared_ptr<FrontStore> openLiveStore(const ServerSession& session, qint64 spreadsheetId, bool awaitRefresh = true);

}  // namespace gridlark::test
