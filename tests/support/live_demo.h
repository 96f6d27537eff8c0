#pragma once
// Opening a spreadsheet of the local service the way the home screen does, for tests that drive
// screens against the real service.
#include "support/test_server.h"

#include <QString>
#include <memory>

namespace gridlark {
class FrontStore;
}

namespace gridlark::test {

// The id of the spreadsheet of that name in `session`'s list; 0 when there is none.
qint64 spreadsheetIdNamed(const TestServer& server, const ServerSession& session, const QString& name);

// A store of the spreadsheet signed in as `session`, its sheets loaded. With `awaitRefresh` its
// first refresh from the service is awaited, otherwise only started.
std::shared_ptr<FrontStore> openLiveStore(const ServerSession& session, qint64 spreadsheetId, bool awaitRefresh = true);

}  // namespace gridlark::test
