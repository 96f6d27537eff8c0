// A record refused and skipped on the synchronisation state page never reaches the service: the
// client's rows must then be the service's again, whatever the record did locally, without
// waiting for another write to move the service's revisions.
#include "sync/live_fixture.h"

#include <functional>

namespace gridlark::test {
namespace skipped_record_test {

struct SkipCase {
    const char* name;
    // What another client of the spreadsheet writes and sends first; nothing when empty.
    std::function<void(LiveClient&)> other;
    // The records the client under test queues; the first is refused.
    std::function<void(LiveClient&)> write;
    // The request that fails on every try, sending the first record; none when the refusal is
    // the write's own (a key taken meanwhile).
    const char* method = nullptr;
    const char* path = nullptr;
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

void createClient(LiveClient& client, const char* key, const char* name) {
    waitTask(discard(client.store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", key}, {"NAME", name}})), {}, false)));
}

class SkippedRecord : public LiveFixture, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkippedRecord, LeavesTheClientWithTheServicesRows) {
    const SkipCase& c = GetParam();
    LiveClient& client = openClient();
    LiveClient& other = openClient();
    if (c.other) {
        c.other(other);
        ASSERT_TRUE(other.drainUntilEmpty());
    }
    c.write(client);
    if (c.method) server().injectFault(c.method, c.path, 1000, 500);
    client.loopDrain();
    server().clearFaults();
    ASSERT_TRUE(client.store().errorState().error);
    ASSERT_TRUE(client.store().errorState().update.has_value());

    EXPECT_TRUE(waitTask(client.front->retry(true), std::chrono::seconds(60)));
    EXPECT_FALSE(client.store().errorState().error)
        << client.store().errorState().message.value_or(QString()).toStdString();
    EXPECT_TRUE(client.queue().isEmpty());
    expectSameRows(client, c.name);
}

const SkipCase kSkipCases[] = {
    {"create_of_a_key_taken_meanwhile", [](LiveClient& other) { createClient(other, "C9", "Theirs"); },
     [](LiveClient& client) { createClient(client, "C9", "Mine"); }},
    {"create_of_a_key_taken_meanwhile_with_a_change_behind_it",
     [](LiveClient& other) { createClient(other, "C9", "Theirs"); },
     [](LiveClient& client) {
         createClient(client, "C9", "Mine");
         waitTask(client.store().modifyDatas(
             RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "sent after"}}))));
     }},
    {"refused_create", nullptr, [](LiveClient& client) { createClient(client, "C8", "Refused"); }, "POST",
     "rows/multiple$"},
    {"refused_modification", nullptr,
     [](LiveClient& client) {
         waitTask(client.store().modifyDatas(
             RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "refused"}}))));
     },
     "PUT", "rows$"},
    {"refused_removal_with_its_cascade", nullptr,
     [](LiveClient& client) { waitTask(client.store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1"))); },
     "POST", "batchUpdate$"},
};

INSTANTIATE_TEST_SUITE_P(EachKind, SkippedRecord, ::testing::ValuesIn(kSkipCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gridlark::test
