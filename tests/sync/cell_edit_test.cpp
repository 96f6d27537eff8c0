// A cell edit the whole way from the facade to the real local service, as the grid writes it: one
// record of its row in the queue, sent alone whether or not records may go in runs, taken off the
// queue once the service holds it, and the revision it made caught up. An edit the checks refuse
// on the way out reads as the same edit refused at once by a client that already knew the rows.
#include "sync/live_fixture.h"

#include "errors/store_exceptions.h"
#include "model/row_edit.h"
#include "store/back/spreadsheet_infos.h"
#include "utils/user_error.h"

namespace gridlark::test {
namespace cell_edit_test {

struct Sending {
    const char* name;
    const char* recordsPerRequest;  // null: the default, runs of records
};

const Sending kSendings[] = {
    {"OneRecordPerRequest", "1"},
    {"InRuns", nullptr},
};

class CellEditWalk : public LiveFixture, public ::testing::WithParamInterface<Sending> {
public:
    void SetUp() override {
        LiveFixture::SetUp();
        if (GetParam().recordsPerRequest) {
            Preferences::setString(Synchroniser::kRecordsPerRequestSetting,
                                   QString::fromLatin1(GetParam().recordsPerRequest));
        } else {
            Preferences::remove(Synchroniser::kRecordsPerRequestSetting);
        }
    }

    static RowEdit nameOf(const char* key, const char* text) {
        return RowEdit::ofCell(QStringLiteral("CLIENTS"), QString::fromUtf8(key), QStringLiteral("NAME"),
                               QString::fromUtf8(text));
    }
    // The row of the client whose key is given, as serviceRows shows it.
    QString serviceClient(const char* key) {
        for (const QString& row : serviceRows(QStringLiteral("CLIENTS")))
            if (row.section(QLatin1Char('|'), 0, 0) == QString::fromUtf8(key)) return row;
        return QString();
    }
    // The revisions the client keeps against those the service tells now.
    void expectRevisionsCaughtUp(LiveClient& client) {
        const SpreadsheetInfos fresh = waitTask(client.back->getSpreadsheetInfos());
        const std::shared_ptr<const SpreadsheetInfos> kept = client.store().spreadsheetInfos();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->revision, fresh.revision);
        EXPECT_EQ(kept->sheets.at(QStringLiteral("CLIENTS")).revision,
                  fresh.sheets.at(QStringLiteral("CLIENTS")).revision);
    }
};

TEST_P(CellEditWalk, LandsOnTheServiceAsItsRowsUpdateAndTheClientCatchesUp) {
    LiveClient& client = openClient();
    const QString revisionBefore = client.store().spreadsheetInfos()->sheets.at(QStringLiteral("CLIENTS")).revision;

    // A form's edit stays queued until the loop sends it: one record, the row's key and the cell.
    waitTask(client.front->modifyDatas(nameOf("C2", "Bolt & Co")));
    EXPECT_EQ(client.queue(), QList<FileUpdate>{FileUpdate(FileUpdate::kModify, QStringLiteral("CLIENTS"),
                                                           texts({{"ID", "C2"}, {"NAME", "Bolt & Co"}}))});
    client.loopDrain();
    EXPECT_TRUE(client.queue().isEmpty()) << client.store().errorState().message.value_or(QString()).toStdString();
    EXPECT_FALSE(client.store().errorState().error);
    EXPECT_EQ(serviceClient("C2").section(QLatin1Char('|'), 1, 1), QStringLiteral("Bolt & Co"));
    EXPECT_NE(client.store().spreadsheetInfos()->sheets.at(QStringLiteral("CLIENTS")).revision, revisionBefore);
    expectRevisionsCaughtUp(client);
    EXPECT_EQ(serviceRows(QStringLiteral("CLIENTS")), client.rows(QStringLiteral("CLIENTS")));

    // The grid's edit wakes a pass of its own and leaves one undo step.
    const quint64 pushed = client.front->undoRecordsPushed();
    const QStringList noAutoColumns;
    waitTask(client.front->modifyDatas(nameOf("C2", "Bolt again"), noAutoColumns, true));
    // The woken pass holds the service lock until it ends: a pass on demand waits for it.
    waitTask(client.front->synchronizeDatas(), std::chrono::seconds(60));
    EXPECT_TRUE(client.queue().isEmpty()) << client.store().errorState().message.value_or(QString()).toStdString();
    EXPECT_EQ(serviceClient("C2").section(QLatin1Char('|'), 1, 1), QStringLiteral("Bolt again"));
    EXPECT_EQ(client.front->undoRecordsPushed(), pushed + 1);
    expectRevisionsCaughtUp(client);
    expectSameRows(client, GetParam().name);
}

TEST_P(CellEditWalk, ARefusalOnTheWayOutReadsAsTheSameRefusalMadeAtOnce) {
    LiveClient& late = openClient();
    LiveClient& first = openClient();
    // The first client takes a unique name that the late one's rows do not hold yet.
    waitTask(first.front->modifyDatas(nameOf("C3", "Zulu")));
    ASSERT_TRUE(first.drainUntilEmpty()) << first.store().errorState().message.value_or(QString()).toStdString();

    // A client that knows the rows refuses the same name at once, queueing nothing.
    LiveClient& knowing = openClient();
    QString refusedAtOnce;
    try {
        waitTask(knowing.front->modifyDatas(nameOf("C2", "Zulu")));
        ADD_FAILURE() << "accepted";
    } catch (const StoreUniqueConflictException& e) {
        refusedAtOnce = UserError::getAndLogErrorMsg(e, ErrorPhase::update);
    }
    EXPECT_TRUE(knowing.queue().isEmpty());
    EXPECT_TRUE(refusedAtOnce.contains(QStringLiteral("Zulu"))) << refusedAtOnce.toStdString();

    // The late client queues it, and the checks against the service's rows refuse it on the way
    // out: the record stays first in the queue and the error state says what the knowing client
    // was told.
    waitTask(late.front->modifyDatas(nameOf("C2", "Zulu")));
    late.loopDrain();
    EXPECT_TRUE(late.store().errorState().error);
    EXPECT_EQ(late.store().errorState().message.value_or(QString()), refusedAtOnce);
    ASSERT_FALSE(late.queue().isEmpty());
    EXPECT_EQ(late.queue().first().datas.at(QStringLiteral("NAME")), QStringLiteral("Zulu"));
    EXPECT_NE(serviceClient("C2").section(QLatin1Char('|'), 1, 1), QStringLiteral("Zulu"));
}

INSTANTIATE_TEST_SUITE_P(Sent, CellEditWalk, ::testing::ValuesIn(kSendings),
                         [](const ::testing::TestParamInfo<Sending>& info) { return std::string(info.param.name); });

}  // namespace cell_edit_test
}  // namespace gridlark::test
