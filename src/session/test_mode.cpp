/*
 * Switches process-wide settings and services to their test behaviour, but only when the
 * environment asks for it; otherwise nothing is touched.
 */
#include "session/test_mode.h"

#include "platform/environment.h"
#include "platform/preferences.h"
#include "store/async/store_seams.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/abstract_files_store.h"
#include "store/files/web_files_store.h"
#include "store/back/metrics.h"
#include "utils/user_error.h"

namespace gridlark {

void applyTestModeBehaviour() {
    Preferences::keepInMemory();
    UrlService::_instance().setDefaultOrigin(UrlService::kLocalTestOrigin);
    // The id is ignored: each call makes a new WebFilesStore object, whichever spreadsheet it is
    // for.
    setFilesStoreFactory([](const QString&) { return std::make_shared<WebFilesStore>(); });
    Metrics::setReportsMocked(true);
    UserError::setRawMessages(true);
    store_seams::setLoopsTalkToService(true);
}

bool applyTestModeFromEnvironment() {
    if (!isTestMode()) return false;
    applyTestModeBehaviour();
    return true;
}

}  // namespace gridlark
