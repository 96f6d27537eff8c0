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

#include <cstdio>
#include <string>
#include <string_view>

namespace test_main {

// googletest's filter syntax ("positive:patterns-negative:patterns", `*` and `?`), which it keeps
// to itself.
bool patternMatches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*') {
        return patternMatches(pattern.substr(1), name) || (!name.empty() && patternMatches(pattern, name.substr(1)));
    }
    if (name.empty() || (pattern.front() != '?' && pattern.front() != name.front())) return false;
    return patternMatches(pattern.substr(1), name.substr(1));
}

bool anyPatternMatches(std::string_view patterns, std::string_view name) {
    while (true) {
        const size_t end = patterns.find(':');
        if (patternMatches(patterns.substr(0, end), name)) return true;
        if (end == std::string_view::npos) return false;
        patterns.remove_prefix(end + 1);
    }
}

bool filterMatches(std::string_view filter, std::string_view name) {
    const size_t dash = filter.find('-');
    std::string_view positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    return anyPatternMatches(positive, name) &&
           (dash == std::string_view::npos || !anyPatternMatches(filter.substr(dash + 1), name));
}

// The folder under tests/ that a test's file is in.
std::string_view areaOf(std::string_view file) {
    const size_t at = file.rfind("/tests/");
    if (at == std::string_view::npos) return {};
    file.remove_prefix(at + 7);
    return file.substr(0, file.find('/'));
}

// One executable may hold the tests of several areas (CI's build joins them, so that the headers
// they share are compiled once): GRIDLARK_TEST_AREA then keeps those of one area, within the
// filter given. False when the executable holds no test of that area (a misspelt area, or test
// files outside tests/, would otherwise pass having run nothing).
bool keepArea(const std::string& area) {
    const std::string given = GTEST_FLAG_GET(filter);
    std::string kept;
    bool any = false;
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            const auto* test = suite->GetTestInfo(j);
            const std::string name = std::string(suite->name()) + "." + test->name();
            if (areaOf(test->file()) != area) continue;
            any = true;
            if (filterMatches(given, name)) kept += name + ":";
        }
    }
    // An empty positive part would mean every test.
    GTEST_FLAG_SET(filter, kept.empty() ? std::string("-*") : kept);
    return any;
}

}  // namespace test_main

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
    if (const QByteArray area = qgetenv("GRIDLARK_TEST_AREA");
        !area.isEmpty() && !test_main::keepArea(area.toStdString())) {
        std::fprintf(stderr, "no test of area %s in this executable\n", area.constData());
        return 1;
    }
    return RUN_ALL_TESTS();
}
