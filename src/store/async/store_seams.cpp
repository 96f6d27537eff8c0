/*
 * Keeps two process-wide settings in function-local statics, made on first use: a maker of files
 * stores and a flag for the loops.
 */
#include "store/async/store_seams.h"

#include "store/files/abstract_files_store.h"

#include <atomic>

namespace gridlark::store_seams {

namespace {

LocalFiles& localFilesMaker() {
    static LocalFiles make;
    return make;
}

std::atomic<bool>& loopsTalkSetting() {
    static std::atomic<bool> talk{false};
    return talk;
}

}  // namespace

void setLocalFiles(LocalFiles make) { localFilesMaker() = std::move(make); }

std::shared_ptr<AbstractFilesStore> localFiles(const QString& spreadsheetId) {
    // An empty std::function tests false, so until a maker is set the call falls through to
    // makeFilesStore.
    if (const LocalFiles& make = localFilesMaker()) return make(spreadsheetId);
    return makeFilesStore(spreadsheetId);
}

void setLoopsTalkToService(bool talk) { loopsTalkSetting().store(talk); }

bool loopsTalkToService() { return GRIDLARK_CLOUD_MODE || loopsTalkSetting().load(); }

}  // namespace gridlark::store_seams
