// Runs of queued records sent as one batch, against the real local service. The same queue is
// sent in runs on one spreadsheet and one record per request on a twin: both end with the same
// rows, in fewer requests for the runs. A refused or lost batch is sent again one record at a
// time, and a record that fails inside a run fails as it does alone.
#include "sync/live_fixture.h"

#include "store/back/impl/cloud/rest_call.h"
#include "platform/logger.h"

#include <QRegularExpression>
#include <functional>

namespace gridlark::test {
namespace record_run_test {

void setRecordsPerRequest(const char* count) {
    if (count) {
        Preferences::setString(Synchroniser::kRecordsPerRequestSetting, QString::fromLatin1(count));
    } else {
        Preferences::remove(Synchroniser::kRecordsPerRequestSetting);
    }
}

// A queue of every kind that a run takes, and of what ends runs: new and changed clients, a
// removal with its cascade and reference clears, a note (another sheet tied to the clients by
// references), then a client again, and the second change of a row.
void queueMixed(LiveClient& client) {
    auto create = [&](const char* key, const char* name) {
        waitTask(discard(client.store().createDatas(
            RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", key}, {"NAME", name}})), {}, false)));
    };
    create("C4", "Delta");
    create("C5", "Écho\nsuite");
    waitTask(client.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C2"}, {"NAME", "Bolt bis"}}))));
    waitTask(client.store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
    create("C6", "Foxtrot");
    waitTask(client.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "Visit\nthen call"}}))));
    waitTask(client.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C4"}, {"NAME", "Delta 2"}}))));
    create("C7", "Golf");
    waitTask(client.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C4"}, {"NAME", "Delta 3"}}))));
}

class RecordRuns : public LiveFixture {
public:
    // The mixed queue sent one record per request on a twin spreadsheet: its rows per sheet.
    QMap<QString, QStringList> oneByOneRows() {
        const qint64 twin = addFirmsSpreadsheet();
        setRecordsPerRequest("1");
        LiveClient& client = openClient(nullptr, std::chrono::seconds(10), twin);
        queueMixed(client);
        EXPECT_TRUE(client.drainUntilEmpty()) << client.store().errorState().message.value_or(QString()).toStdString();
        QMap<QString, QStringList> rows;
        for (const QString& sheet : kFirmsSheets) rows[sheet] = serviceRows(sheet, twin);
        setRecordsPerRequest(nullptr);
        return rows;
    }

    void expectServiceRows(const QMap<QString, QStringList>& expected, const std::string& context) {
        for (const QString& sheet : kFirmsSheets) {
            EXPECT_EQ(serviceRows(sheet), expected.value(sheet)) << context << " " << sheet.toStdString();
        }
    }
};

TEST_F(RecordRuns, ARunEndsWithTheRowsOfOneRecordPerRequestInFewerRequests) {
    setRecordsPerRequest("1");
    const qint64 twin = addFirmsSpreadsheet();
    LiveClient& single = openClient(nullptr, std::chrono::seconds(10), twin);
    queueMixed(single);
    const quint64 beforeSingle = RestCall::sentCount();
    single.loopDrain();
    const quint64 singleRequests = RestCall::sentCount() - beforeSingle;
    ASSERT_TRUE(single.queue().isEmpty()) << single.store().errorState().message.value_or(QString()).toStdString();

    setRecordsPerRequest(nullptr);
    LiveClient& client = openClient();
    queueMixed(client);
    Logger::clearForTests();
    const quint64 before = RestCall::sentCount();
    client.loopDrain();
    const quint64 runRequests = RestCall::sentCount() - before;
    ASSERT_TRUE(client.queue().isEmpty()) << client.store().errorState().message.value_or(QString()).toStdString();
    EXPECT_FALSE(client.store().errorState().error);

    QStringList runs;
    for (const QString& line : Logger::debugMessages())
        if (line.contains(QRegularExpression(QStringLiteral("run of \\d+ records, \\d+ operations")))) runs << line;
    // The clients up to the note, and the clients up to the second change of C4; the note and
    // that change go alone, each on its own request.
    EXPECT_EQ(runs.size(), 2) << runs.join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(runRequests, singleRequests);
    for (const QString& sheet : kFirmsSheets) {
        EXPECT_EQ(serviceRows(sheet), serviceRows(sheet, twin)) << sheet.toStdString();
    }
    expectSameRows(client, "runs");
    expectSameRows(single, "one by one");
}

struct RunFault {
    const char* name;
    int status = 0;
    const char* drop = "";
    // The network layer sends a request again, twice at most, when its connection closes first.
    int count = 1;
};

class RefusedRun : public RecordRuns, public ::testing::WithParamInterface<RunFault> {};

// The first run's batch refused, lost before it reached the service, or lost once the service
// committed it: the records go again one at a time (a stale answer is retried as a run) and the
// end is the one-by-one end, each record applied once.
TEST_P(RefusedRun, IsSentAgainOneRecordAtATimeAndEndsTheSame) {
    const RunFault& fault = GetParam();
    const QMap<QString, QStringList> expected = oneByOneRows();
    LiveClient& client = openClient();
    queueMixed(client);
    server().injectFault("POST", "batchUpdate$", fault.count, fault.status, 0, fault.drop);
    Logger::clearForTests();
    client.loopDrain();
    server().clearFaults();
    int stale = 0;
    int refused = 0;
    for (const QString& line : Logger::debugMessages()) {
        if (line.contains(QStringLiteral("Stale data detected (409)"))) ++stale;
        if (line.contains(QStringLiteral("refused, sent one at a time"))) ++refused;
    }
    if (fault.status == 409) {
        EXPECT_EQ(stale, 1) << fault.name;
        EXPECT_EQ(refused, 0) << fault.name;
    } else {
        EXPECT_EQ(refused, 1) << fault.name;
    }
    ASSERT_TRUE(client.drainUntilEmpty())
        << fault.name << ": " << client.store().errorState().message.value_or(QString()).toStdString();
    expectServiceRows(expected, fault.name);
    expectSameRows(client, fault.name);
}

const RunFault kRunFaults[] = {
    {"refused_500", 500},
    {"refused_400", 400},
    {"stale_409", 409},
    {"lost_before", 0, "before", 3},
    {"lost_after_commit", 0, "after", 3},
};

INSTANTIATE_TEST_SUITE_P(OnTheFirstRun, RefusedRun, ::testing::ValuesIn(kRunFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A change of a row that another client removed meanwhile, between two records that can go:
// in a run as one record per request, the record before it reaches the service, the change
// fails with the same message and stays at the head of the queue with the record after it.
TEST_F(RecordRuns, ARecordThatFailsInARunFailsAsItDoesAlone) {
    struct Outcome {
        QStringList notes;
        QString message;
        std::optional<FileUpdate> failed;
        QList<FileUpdate> queue;
    };
    auto runWith = [&](const char* count) {
        setRecordsPerRequest(count);
        const qint64 spreadsheet = addFirmsSpreadsheet();
        LiveClient& client = openClient(nullptr, std::chrono::seconds(10), spreadsheet);
        LiveClient& other = openClient(nullptr, std::chrono::seconds(10), spreadsheet);
        waitTask(client.store().modifyDatas(
            RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "Rappeler"}}))));
        waitTask(client.store().modifyDatas(
            RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "Visite"}}))));
        waitTask(discard(client.store().createDatas(
            RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N3"}, {"TEXT", "Nouvelle"}})), {}, false)));
        waitTask(other.store().removeData(QStringLiteral("NOTES"), QStringLiteral("N2")));
        EXPECT_TRUE(other.drainUntilEmpty());
        client.loopDrain();
        Outcome outcome;
        outcome.notes = serviceRows(QStringLiteral("NOTES"), spreadsheet);
        EXPECT_TRUE(client.store().errorState().error) << count;
        outcome.message = client.store().errorState().message.value_or(QString());
        outcome.failed = client.store().errorState().update;
        outcome.queue = client.queue();
        return outcome;
    };
    const Outcome single = runWith("1");
    const Outcome runs = runWith(nullptr);
    EXPECT_EQ(single.notes, (QStringList{"N1|Rappeler|C1"}));
    EXPECT_EQ(runs.notes, single.notes);
    EXPECT_FALSE(single.message.isEmpty());
    EXPECT_EQ(runs.message, single.message);
    ASSERT_TRUE(single.failed && runs.failed);
    EXPECT_EQ(runs.failed->toString(), single.failed->toString());
    EXPECT_EQ(single.failed->datas.at(QStringLiteral("ID")), QStringLiteral("N2"));
    ASSERT_EQ(single.queue.size(), 2);
    EXPECT_EQ(runs.queue, single.queue);
}

}  // namespace record_run_test
}  // namespace gridlark::test
