/*
 * Finds a spreadsheet by name over plain HTTP and opens it through the application's own cloud
 * store, with the session put in place directly instead of a sign-in.
 */
#include "support/live_demo.h"

#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"

#include <nlohmann/json.hpp>

namespace gridlark::test {

qint64 spreadsheetIdNamed(const TestServer& server, const ServerSession& session, const QString& name) {
    const auto list = nlohmann::json::parse(server.request("GET", "spreadsheets", session.token).body);
    const std::string wanted = name.toStdString();
    // The first match wins when several spreadsheets share the name.
    for (const auto& entry : list)
        if (entry.at("name").get<std::string>() == wanted) return entry.at("id").get<qint64>();
    return 0;
}

std::shared_ptr<FrontStore> openLiveStore(const ServerSession& session, qint64 spreadsheetId, bool awaitRefresh) {
    auto sign = std::make_shared<CloudSign>();
    sign->setSession(session.token, session.username, session.email, QStringLiteral("ROLE_USER"));
    auto global = std::make_shared<BackStoreGlobalState>();
    // The account and the online flag are set before the cloud store is built on this state.
    global->online = true;
    global->account = std::make_shared<CloudAccount>(session.email, sign);
    auto front = std::make_shared<FrontStore>(std::make_shared<CloudBackStore>(global));
    front->loadSheet(FileItem{QString::number(spreadsheetId)}, std::make_shared<WebFilesStore>());
    if (awaitRefresh) {
        waitTask(front->checkAndRefresh(), std::chrono::seconds(30));
    } else {
        // The refresh goes on in the event loop while the caller already works with the store.
        spawn(front->checkAndRefresh());
    }
    // Awaited in both cases, so the sheets are loaded on return even when the refresh is still
    // under way.
    waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable(), std::chrono::seconds(30));
    return front;
}

}  // namespace gridlark::test
