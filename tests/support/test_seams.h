#pragma once
// What a test process puts in place of everything that would reach the user, his machine or the
// real service: installed once by the tests' entry (and by the benchmarks that run like tests),
// before anything is opened. The widgets' part comes only where the widget library is linked.
#include "platform/file_dialogs.h"
#include "platform/secret_store.h"
#include "platform/url_launcher.h"
#include "platform/preferences.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/abstract_files_store.h"
#include "store/files/web_files_store.h"
#include "store/back/metrics.h"
#include "session/test_mode.h"
#include "utils/user_error.h"
#ifdef QT_WIDGETS_LIB
#include "forms/forms_support.h"
#include "ui/confirm_dialog.h"
#endif

#include <memory>

namespace gridlark::test {

inline void installTestSeams() {
    // What the test-mode variable changes in the application itself: settings and a
    // spreadsheet's files in memory, the local test service, no metrics report, raw error texts.
    applyTestModeBehaviour();
    // Secrets stay in memory too: the user's keyring is never touched (a test that means the
    // keyring asks for it by name).
    SecretStore::setDefault(std::make_shared<MemorySecretStore>());
    // No dialog opens and no URL leaves the process: a test scripts the answers or reads what
    // was asked (and puts a fresh double back when it installs its own).
    setFileDialogs(std::make_shared<ScriptedFileDialogs>());
    setUrlLauncher(std::make_shared<RecordingUrlLauncher>());
#ifdef QT_WIDGETS_LIB
    setFilePicker(std::make_shared<ScriptedFilePicker>());
    setInformativeDialogsShown(false);
    setConfirmationsRecorded(true);
#endif
}

}  // namespace gridlark::test
