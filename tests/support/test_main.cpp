// Shared entry of every test executable: an offscreen application in test mode. The core's
// tests link no widget library, so they run in a GUI application without widgets.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "store/async/store_seams.h"
#include "store/files/web_files_store.h"
#include "platform/environment.h"
#include "store/async/async_store.h"
#include "support/test_seams.h"

int main(int argc, char** argv) {
    qputenv(gridlark::kTestModeVariable, "1");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("gridlark-tests"));
    // Stores keep their copies and queue in memory unless a test gives them a folder, and their
    // loops, when a test runs them, talk to the test service whatever the build.
    gridlark::store_seams::setLocalFiles([](const QString&) -> std::shared_ptr<gridlark::AbstractFilesStore> {
        return std::make_shared<gridlark::WebFilesStore>();
    });
    gridlark::store_seams::setLoopsTalkToService(true);
    // Stores opened by tests stay still unless a test runs their loops itself.
    gridlark::AsyncStore::setBackgroundLoopsEnabled(false);
    gridlark::test::installTestSeams();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
