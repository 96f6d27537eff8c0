// One fault on each call a pass makes, against the real local service: once the fault is gone,
// the service's rows equal the client's, nothing is lost or applied twice, the queue is empty.
#include "sync/live_fixture.h"

#include "platform/logger.h"

#include <QRegularExpression>

namespace gridlark::test {
namespace fault_table_test {

// The client's call limit in this table, and a delay that outlasts it with room to spare.
constexpr int kCallLimitMs = 2500;
constexpr int kSlowAnswerMs = 5000;

struct Fault {
    const char* name;
    const char* method;
    const char* path;
    int status = 0;
    int delayMs = 0;
    const char* drop = "";
    // How many requests in a row meet it. The network layer sends a request again, twice at
    // most, when its connection closes before any answer: a drop on three tries reaches the
    // pass, a drop on one is met by that second sending alone. An upload is never sent again
    // once it went out whole: its first drop reaches the pass.
    int count = 1;
};

class SingleFault : public LiveFixture, public ::testing::WithParamInterface<Fault> {};

// A pass that makes every kind of call: a new row with a picture (upload, append), a changed
// row (update), a removal with its cascade and reference clears (sheet reads, batch), and the
// revision checks and sheet reads after each record.
void queueEveryKind(LiveClient& client) {
    OrderedMap<QString, CustomFileState> picked;
    picked.insert_or_assign(QStringLiteral("LOGO"),
                            CustomFileState(true, std::nullopt, QByteArray("\x89PNG-bytes", 10)));
    waitTask(discard(client.store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C9"}, {"NAME", "Zoë Ltd"}}), picked), {}, false)));
    waitTask(client.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "Visit\nthen call"}}))));
    waitTask(client.store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
}

TEST_P(SingleFault, ThePassRecoversWithoutLossOrDoubleWrite) {
    const Fault& fault = GetParam();
    // A slow answer must outlast the client's call limit, and nothing else may.
    LiveClient& client = openClient(nullptr, std::chrono::milliseconds(kCallLimitMs));
    queueEveryKind(client);

    server().injectFault(fault.method, fault.path, fault.count, fault.status, fault.delayMs, fault.drop);
    Logger::clearForTests();
    client.loopDrain();
    // The fault was met: a stale answer is retried within the pass, anything else stops it.
    if (fault.status == 409 || fault.status == 404) {
        int retried = 0;
        for (const QString& line : Logger::debugMessages())
            if (line.contains(QStringLiteral("Stale data detected (%1)").arg(fault.status))) ++retried;
        EXPECT_EQ(retried, 1) << fault.name;
    } else if (fault.count > 1 || std::string(fault.drop).empty()) {
        // A lost connection is a failure even when the service made the change: the client
        // cannot know, and the next pass must find the change there instead of making it twice.
        EXPECT_TRUE(client.store().errorState().error) << fault.name;
    }
    server().clearFaults();
    ASSERT_TRUE(client.drainUntilEmpty())
        << fault.name << ": " << client.store().errorState().message.value_or(QString()).toStdString();

    expectSameRows(client, fault.name);
    const QStringList clients = serviceRows(QStringLiteral("CLIENTS"));
    EXPECT_EQ(clients.filter(QRegularExpression(QStringLiteral("^C9\\|Zoë Ltd\\|_media_\\d+$"))).size(), 1)
        << fault.name << " " << clients.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(clients.filter(QStringLiteral("C1|")).isEmpty()) << fault.name;
    EXPECT_EQ(serviceRows(QStringLiteral("PROJECTS")), (QStringList{"P3|Mercury|C2|PRJ-003"})) << fault.name;
    EXPECT_EQ(serviceRows(QStringLiteral("NOTES")), (QStringList{"N1|Call back", "N2|Visit\nthen call|C2"}))
        << fault.name;
}

const Fault kFaults[] = {
    {"append_500", "POST", "rows/multiple$", 500},
    {"append_409", "POST", "rows/multiple$", 409},
    {"append_404", "POST", "rows/multiple$", 404},
    {"append_drop_before", "POST", "rows/multiple$", 0, 0, "before", 3},
    {"append_drop_after", "POST", "rows/multiple$", 0, 0, "after", 3},
    {"append_slow", "POST", "rows/multiple$", 0, kSlowAnswerMs},
    {"update_500", "PUT", "rows$", 500},
    {"update_409", "PUT", "rows$", 409},
    {"update_404", "PUT", "rows$", 404},
    {"update_drop_before", "PUT", "rows$", 0, 0, "before", 3},
    {"update_drop_after", "PUT", "rows$", 0, 0, "after", 3},
    {"update_slow", "PUT", "rows$", 0, kSlowAnswerMs},
    {"batch_500", "POST", "batchUpdate$", 500},
    {"batch_409", "POST", "batchUpdate$", 409},
    {"batch_404", "POST", "batchUpdate$", 404},
    {"batch_drop_before", "POST", "batchUpdate$", 0, 0, "before", 3},
    {"batch_drop_after", "POST", "batchUpdate$", 0, 0, "after", 3},
    {"batch_slow", "POST", "batchUpdate$", 0, kSlowAnswerMs},
    // Sent again at once after the service applied it: the checksum it carries is stale by then.
    {"append_drop_after_sent_again", "POST", "rows/multiple$", 0, 0, "after", 1},
    {"batch_drop_after_sent_again", "POST", "batchUpdate$", 0, 0, "after", 1},
    {"upload_500", "POST", "media/spreadsheet/\\d+$", 500},
    {"upload_drop_after", "POST", "media/spreadsheet/\\d+$", 0, 0, "after", 3},
    {"sync_500", "POST", "sheets/sync$", 500},
    {"sync_drop_before", "POST", "sheets/sync$", 0, 0, "before", 3},
    {"revision_500", "GET", "spreadsheets/\\d+$", 500},
    {"revision_slow", "GET", "spreadsheets/\\d+$", 0, kSlowAnswerMs},
};

INSTANTIATE_TEST_SUITE_P(OnEachCall, SingleFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gridlark::test
