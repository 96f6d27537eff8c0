#include "session/test_mode.h"

#include "platform/environment.h"
#include "store/files/abstract_files_store.h"
#include "store/files/web_files_store.h"
#include "support/test_seams.h"
#include "utils/user_error.h"

#include <gtest/gtest.h>

namespace test_mode_test {

using namespace gridlark;

// The application started with the test-mode variable keeps a spreadsheet's files in memory and
// reads errors as their raw texts; started without it, nothing changes.
TEST(TestMode, OnlyTheVariableTurnsTheApplicationsTestBehaviourOn) {
    struct Case {
        int variable;
        bool applied;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.variable);
        // What a process starts with.
        UserError::setRawMessages(false);
        setFilesStoreFactory(nullptr);
        setTestModeOverride(c.variable);
        EXPECT_EQ(applyTestModeFromEnvironment(), c.applied);
        const QString message = UserError::getAndLogErrorMsg(QStringLiteral("Boom"), ErrorPhase::update);
        EXPECT_EQ(message == QStringLiteral("errorWhileUpdatingData : Boom"), c.applied) << message.toStdString();
        EXPECT_EQ(std::dynamic_pointer_cast<WebFilesStore>(makeFilesStore(QStringLiteral("test-mode-1"))) != nullptr,
                  c.applied);
    }
    setTestModeOverride(-1);
    test::installTestSeams();
}

}  // namespace test_mode_test
