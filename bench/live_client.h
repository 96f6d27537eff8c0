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

#include <chrono>
#include <memory>

namespace gridlark::bench {

struct LiveClient {
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    std::shared_ptr<CloudBackStore> back;
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    AsyncStore& store() { return *front->asyncStore(); }

    // Signed in as `session`, with the spreadsheet's first refresh and its sheets awaited for at
    // most `limit` each.
    LiveClient(const test::ServerSession& session, qint64 spreadsheetId, std::chrono::seconds limit) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email, QStringLiteral("ROLE_USER"));
        global->online = true;
        global->account = std::make_shared<CloudAccount>(session.email, sign);
        back = std::make_shared<CloudBackStore>(global);
        front = std::make_shared<FrontStore>(back);
        waitTask(front->loadSheet(FileItem{QString::number(spreadsheetId)}, files));
        waitTask(store().checkAndRefresh(), limit);
        waitTask(store().waitForStoreCachesAvailable(), limit);
    }
    ~LiveClient() {
        if (front && front->asyncStore()) front->asyncStore()->stop();
    }
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;
};

}  // namespace gridlark::bench
