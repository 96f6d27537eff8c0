// The process entry: the application body runs inside a guard that logs whatever escapes it.
#include "data_editor/data_route.h"
#include "platform/file_dialogs.h"
#include "session/test_mode.h"
#include "app/app_startup.h"
#include "app/main_window.h"

int main(int argc, char** argv) {
    gridlark::GuardedApplication app(argc, argv);
    // Before anything reads a setting or opens a spreadsheet.
    gridlark::applyTestModeFromEnvironment();
    gridlark::installNativeFileDialogs();
    gridlark::registerDataManagementPage();
    try {
        const auto window = gridlark::startApplication();
        return QApplication::exec();
    } catch (...) {
        gridlark::handleError(std::current_exception());
        return 1;
    }
}
