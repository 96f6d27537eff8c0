// A writer killed at any moment never loses or tears the queue.
//
// The test runs this executable again as a child that appends records in a loop and prints an
// acknowledgement after each append completes; the parent kills it at random moments and then
// reads the queue.
#include "platform/environment.h"
#include "store/files/file_store.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace queue_crash_test {

using namespace gridlark;

namespace {

const char* kWriterFolderVariable = "GRIDLARK_QUEUE_WRITER_FOLDER";
const char* kSenderFolderVariable = "GRIDLARK_QUEUE_SENDER_FOLDER";
const QString kSpreadsheet = QStringLiteral("31");

FileUpdate numbered(int n) {
    RowValues datas;
    datas.insert_or_assign(QStringLiteral("ID"), QString::number(n));
    // Enough bytes that a write takes a while and a kill often lands inside one.
    datas.insert_or_assign(QStringLiteral("NOTE"), QString(4000, QChar(u'x')));
    return FileUpdate(FileUpdate::kCreate, QStringLiteral("S"), std::move(datas));
}

// In the child, the environment's set-up runs the writer loop and never returns to the tests.
class QueueWriterChild : public ::testing::Environment {
public:
    void SetUp() override {
        const QString folder = qEnvironmentVariable(kWriterFolderVariable);
        if (folder.isEmpty()) return;
        setAppDataDirOverride(folder);
        FileStore store(kSpreadsheet);
        const int start = int(waitTask(store.loadSheetUpdates()).size());
        for (int n = start; n < start + 100000; ++n) {
            waitTask(store.saveSheetUpdate(numbered(n)));
            std::printf("@ack %d\n", n);
            std::fflush(stdout);
        }
        std::_Exit(0);
    }
};

[[maybe_unused]] ::testing::Environment* const writerChild = ::testing::AddGlobalTestEnvironment(new QueueWriterChild);

// The same for a child that takes records off the front, as a pass does once each is sent.
class QueueSenderChild : public ::testing::Environment {
public:
    void SetUp() override {
        const QString folder = qEnvironmentVariable(kSenderFolderVariable);
        if (folder.isEmpty()) return;
        setAppDataDirOverride(folder);
        FileStore store(kSpreadsheet);
        while (true) {
            const QList<FileUpdate> queue = waitTask(store.loadSheetUpdates());
            if (queue.isEmpty()) break;
            const QString sent = queue.first().datas.at(QStringLiteral("ID"));
            waitTask(store.removeSheetUpdate());
            std::printf("@ack %s\n", qPrintable(sent));
            std::fflush(stdout);
        }
        std::_Exit(0);
    }
};

[[maybe_unused]] ::testing::Environment* const senderChild = ::testing::AddGlobalTestEnvironment(new QueueSenderChild);

// Runs this executable again as the child that `variable` starts in `folder`, reads its
// acknowledgements (each the record after `lastAcked`) until it has given `wanted`, then kills it
// at a random moment of its next step. Acknowledgements printed before the kill count too.
void killChildAtRandom(const char* variable, const QString& folder, int wanted, int& lastAcked, bool& stoppedByItself) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(variable), folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    // Any test name will do: the environment's set-up takes over before tests run.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=QueueCrash.*")});
    ASSERT_TRUE(child.waitForStarted());

    int acks = 0;
    QElapsedTimer sinceAck;
    qint64 cycleNs = 0;  // time of one step, taken between the last two acknowledgements
    QByteArray pending;
    auto readAcks = [&] {
        pending += child.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (!line.startsWith("@ack ")) continue;  // the test framework's own output
            const int n = line.mid(5).toInt();
            ASSERT_EQ(n, lastAcked + 1);
            lastAcked = n;
            if (acks > 0) cycleNs = sinceAck.nsecsElapsed();
            sinceAck.restart();
            ++acks;
        }
    };
    while (acks < wanted && child.state() == QProcess::Running) {
        child.waitForReadyRead(5000);
        readAcks();
    }
    stoppedByItself = child.state() != QProcess::Running;
    QThread::usleep(quint64(QRandomGenerator::global()->bounded(double(cycleNs) / 1000.0 + 1.0)));
    child.kill();
    child.waitForFinished();
    readAcks();
}

}  // namespace

TEST(QueueCrash, KilledWriterKeepsEveryAcknowledgedRecordInOrder) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int lastAcked = -1;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bool stopped = false;
        // A random moment of the next append: reading, writing, renaming or acknowledging.
        ASSERT_NO_FATAL_FAILURE(killChildAtRandom(kWriterFolderVariable, folder.path(),
                                                  2 + int(QRandomGenerator::global()->bounded(20)), lastAcked,
                                                  stopped));
        ASSERT_FALSE(stopped) << "the writer stopped by itself";

        FileStore reader(kSpreadsheet);
        setAppDataDirOverride(folder.path());
        QList<FileUpdate> queue;
        try {
            queue = waitTask(reader.loadSheetUpdates());
        } catch (const std::exception& e) {
            setAppDataDirOverride({});
            FAIL() << "the queue does not read after a kill: " << e.what();
        }
        setAppDataDirOverride({});
        // Every acknowledged record, in order; at most one more whose ack the kill swallowed.
        ASSERT_GE(queue.size(), lastAcked + 1);
        ASSERT_LE(queue.size(), lastAcked + 2);
        for (int i = 0; i < queue.size(); ++i) ASSERT_EQ(queue[i], numbered(i)) << "record " << i;
        lastAcked = int(queue.size()) - 1;  // the next child goes on from what is stored
    }
}

TEST(QueueCrash, KilledSenderLeavesEveryRecordNotAcknowledgedInOrder) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    constexpr int kRecords = 150;  // taken off past the point where the rest is written again
    {
        setAppDataDirOverride(folder.path());
        QList<FileUpdate> all;
        for (int n = 0; n < kRecords; ++n) all << numbered(n);
        waitTask(FileStore(kSpreadsheet).saveAllSheetUpdates(all));
        setAppDataDirOverride({});
    }
    int lastAcked = -1;
    for (int run = 0; run < 12 && lastAcked < kRecords - 1; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bool stopped = false;  // the sender stops by itself once the queue is empty
        // A random moment of the next removal: counting, writing the rest again, renaming.
        ASSERT_NO_FATAL_FAILURE(killChildAtRandom(kSenderFolderVariable, folder.path(),
                                                  2 + int(QRandomGenerator::global()->bounded(40)), lastAcked,
                                                  stopped));

        setAppDataDirOverride(folder.path());
        QList<FileUpdate> queue;
        try {
            queue = waitTask(FileStore(kSpreadsheet).loadSheetUpdates());
        } catch (const std::exception& e) {
            setAppDataDirOverride({});
            FAIL() << "the queue does not read after a kill: " << e.what();
        }
        setAppDataDirOverride({});
        // Every record after the acknowledged ones, in order; at most one fewer, whose
        // acknowledgement the kill swallowed.
        const int first = kRecords - int(queue.size());
        ASSERT_GE(first, lastAcked + 1);
        ASSERT_LE(first, lastAcked + 2);
        for (int i = 0; i < queue.size(); ++i) ASSERT_EQ(queue[i], numbered(first + i)) << "record " << first + i;
        lastAcked = first - 1;  // the next child goes on from what is stored
    }
}

}  // namespace queue_crash_test
