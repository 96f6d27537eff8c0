// The long synchronisation run script reports failure by its exit status: a run that fails, ends
// abnormally or runs nothing makes it fail, whatever the lines it shows.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace long_run_script_test {

// Each case writes a small bash script where the test executable would be, in a directory of its
// own, and hands that directory to the real script. Only zero against non-zero is compared, so any
// failing status will do.
TEST(LongRunScriptTest, ExitsNonZeroWhenARunFails) {
    const QString script = gridlark::test::fixturePath(QStringLiteral("../../bench/sync_long_run"));
    ASSERT_TRUE(QFile::exists(script));
    struct Case {
        const char* what;
        const char* body;  // of the stand-in test executable
        bool passes;
    };
    // The crash case signals its own shell, so it ends by a signal after showing a plausible line.
    // The last case fails only when its first argument contains Kill and otherwise passes, so one
    // good run must not hide a bad one.
    const std::vector<Case> cases = {
        {"every run passes", "echo 'writes: 10'; echo '[  PASSED  ] 2 tests.'; exit 0", true},
        {"a run fails", "echo '[  FAILED  ] 1 test, listed below:'; exit 1", false},
        {"a run crashes", "echo 'writes: 3'; kill -SEGV $$", false},
        {"a run passes but shows nothing", "exit 0", false},
        {"no test matched", "echo '[  PASSED  ] 0 tests.'; exit 0", false},
        {"only the second run fails", "case \"$1\" in *Kill*) exit 1;; esac; echo '[  PASSED  ] 1 test.'", false},
    };
    for (const auto& c : cases) {
        QTemporaryDir build;
        ASSERT_TRUE(QDir(build.path()).mkpath(QStringLiteral("tests")));
        QFile stand(build.filePath(QStringLiteral("tests/test_sync")));
        ASSERT_TRUE(stand.open(QIODevice::WriteOnly));
        stand.write(QByteArray("#!/usr/bin/env bash\n") + c.body + "\n");
        // Closing writes out what is buffered; bash could otherwise find the file empty or cut
        // short.
        stand.close();
        stand.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcess run;
        run.start(QStringLiteral("bash"), {script, build.path()});
        ASSERT_TRUE(run.waitForFinished(120000)) << c.what;
        // An exit code means something only after a normal exit, so this is checked beside it.
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << c.what;
        EXPECT_EQ(run.exitCode() == 0, c.passes) << c.what << ": " << run.readAll().toStdString();
    }
}

}  // namespace
