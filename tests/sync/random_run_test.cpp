// A long mixed run against the real local service: a few hundred writes of every kind with
// faults injected at random, while a second client writes other rows of the same spreadsheet.
// At the end both clients and the service hold the same rows.
#include "sync/live_fixture.h"

#include <iostream>
#include <random>

namespace gridlark::test {
namespace random_run_test {

// Adds nothing to LiveFixture; it only gives the run a suite name of its own.
class RandomRun : public LiveFixture {};

// One fault to inject. The path is a regular expression matched against the request. A fault
// either answers with an HTTP status or, with status 0, drops the connection before the request
// reaches the service.
struct RandomFault {
    const char* method;
    const char* path;
    int status;
    const char* drop;
};

// Drawn with equal chance by index, so adding or moving a row changes which faults the fixed seed
// picks.
const RandomFault kRandomFaults[] = {
    {"POST", "rows/multiple$", 500, ""},
    {"POST", "rows/multiple$", 409, ""},
    {"POST", "rows/multiple$", 0, "before"},
    {"PUT", "rows$", 500, ""},
    {"PUT", "rows$", 404, ""},
    {"PUT", "rows$", 0, "before"},
    {"POST", "batchUpdate$", 500, ""},
    {"POST", "batchUpdate$", 409, ""},
    {"POST", "batchUpdate$", 0, "before"},
    {"POST", "sheets/sync$", 500, ""},
    {"GET", "spreadsheets/\\d+$", 503, ""},
    {"POST", "media/spreadsheet/\\d+$", 500, ""},
};

// Writes of one client, chosen by the seed; a write its local checks refuse is just skipped.
class Writer {
public:
    // Holds the client by reference, so the client must outlive the writer. The prefix keeps the
    // keys of two writers apart, as in AC1 and BN2.
    Writer(LiveClient& client, QString prefix, unsigned seed)
        : client_(client), prefix_(std::move(prefix)), random_(seed) {}

    // Out of ten draws, three create a client, two a project, three rename a client and two remove
    // one. With no client left it creates one, which also keeps the modulo by clients_.size()
    // below from dividing by zero.
    void clientsAndProjects() {
        const int kind = int(random_() % 10);
        try {
            if (kind < 3 || clients_.isEmpty()) {
                // The counter moves before the write, so a refused key is not used again.
                const QString key = prefix_ + QStringLiteral("C%1").arg(++counter_);
                OrderedMap<QString, CustomFileState> files;
                if (random_() % 3 == 0) {
                    files.insert_or_assign(QStringLiteral("LOGO"),
                                           CustomFileState(true, std::nullopt, QByteArray("img-") + key.toUtf8()));
                }
                // The toUtf8() temporaries live until the end of this statement; their pointers
                // must not be kept beyond it.
                waitTask(discard(client_.store().createDatas(
                    RowEdit::ofRow(
                        QStringLiteral("CLIENTS"),
                        texts({{"ID", key.toUtf8().constData()}, {"NAME", ("Société " + key).toUtf8().constData()}}),
                        files),
                    {}, false)));
                // Reached only when the creation was accepted, so later draws pick from clients
                // that were really created.
                clients_ << key;
            } else if (kind < 5) {
                const QString owner = clients_[int(random_() % clients_.size())];
                const QString key = prefix_ + QStringLiteral("P%1").arg(++counter_);
                waitTask(discard(client_.store().createDatas(
                    RowEdit::ofRow(QStringLiteral("PROJECTS"), texts({{"ID", key.toUtf8().constData()},
                                                                      {"NAME", "Projet"},
                                                                      {"CLIENT", owner.toUtf8().constData()},
                                                                      {"CODE", ("X-" + key).toUtf8().constData()}})),
                    {}, false)));
            } else if (kind < 8) {
                const QString key = clients_[int(random_() % clients_.size())];
                waitTask(client_.store().modifyDatas(RowEdit::ofRow(
                    QStringLiteral("CLIENTS"),
                    texts({{"ID", key.toUtf8().constData()},
                           {"NAME",
                            QStringLiteral("Nom %1\nligne %2").arg(key).arg(++counter_).toUtf8().constData()}}))));
            } else {
                // The key leaves the list before the removal is tried: if that is refused, the row
                // stays but this writer no longer touches it.
                const QString key = clients_.takeAt(int(random_() % clients_.size()));
                waitTask(client_.store().removeData(QStringLiteral("CLIENTS"), key));
            }
            ++writes;
        } catch (const std::exception&) {
        }
    }

    // Out of six draws, three create a note, two change one and one removes one. The notes point
    // to C3, which no writer creates or removes since their own keys start with the prefix.
    void notes() {
        const int kind = int(random_() % 6);
        try {
            if (kind < 3 || notes_.isEmpty()) {
                const QString key = prefix_ + QStringLiteral("N%1").arg(++counter_);
                waitTask(discard(client_.store().createDatas(
                    RowEdit::ofRow(QStringLiteral("NOTES"),
                                   texts({{"ID", key.toUtf8().constData()}, {"TEXT", "à faire"}, {"CLIENT", "C3"}})),
                    {}, false)));
                notes_ << key;
            } else if (kind < 5) {
                const QString key = notes_[int(random_() % notes_.size())];
                waitTask(client_.store().modifyDatas(
                    RowEdit::ofRow(QStringLiteral("NOTES"),
                                   texts({{"ID", key.toUtf8().constData()},
                                          {"TEXT", QStringLiteral("fait %1").arg(++counter_).toUtf8().constData()}}))));
            } else {
                waitTask(
                    client_.store().removeData(QStringLiteral("NOTES"), notes_.takeAt(int(random_() % notes_.size()))));
            }
            ++writes;
        } catch (const std::exception&) {
        }
    }

    // Counts writes accepted locally, whether or not they have reached the service yet.
    int writes = 0;

private:
    LiveClient& client_;
    QString prefix_;
    std::mt19937 random_;
    int counter_ = 0;
    QStringList clients_;
    QStringList notes_;
};

TEST_F(RandomRun, TwoClientsAndRandomFaultsEndWithTheSameRowsEverywhere) {
    LiveClient& first = openClient();
    LiveClient& second = openClient();
    Writer a(first, QStringLiteral("A"), 1234);
    Writer b(second, QStringLiteral("B"), 99);
    // Faults have their own generator, so their draws do not shift those of the writers.
    std::mt19937 faults(7);
    // bench/sync_long_run sets a longer run (thousands of writes).
    const int steps = qEnvironmentVariableIntValue("GRIDLARK_SYNC_RUN_STEPS") > 0
                          ? qEnvironmentVariableIntValue("GRIDLARK_SYNC_RUN_STEPS")
                          : 45;
    // Each step tries four writes on the first client and one on the second. Faults come in about
    // half of the steps, and since both clients share the service, either may meet them.
    for (int step = 0; step < steps; ++step) {
        for (int i = 0; i < 4; ++i) a.clientsAndProjects();
        b.notes();
        if (faults() % 2 == 0) {
            const RandomFault& fault = kRandomFaults[faults() % std::size(kRandomFaults)];
            server().injectFault(fault.method, fault.path, 1, fault.status, 0, fault.drop);
        }
        // Each client's loop: a pass held by an error waits until the user retries.
        for (LiveClient* client : {&first, &second}) {
            // A held client gets a retry about one time in three; until then its writes pile up in
            // the queue. The error is tested again below because the retry may just have cleared
            // it.
            if (client->store().errorState().error && faults() % 3 == 0) client->front->initErrorState();
            if (!client->store().errorState().error) client->loopDrain();
        }
    }
    // A fault not yet used would otherwise strike during the final drains.
    server().clearFaults();
    // Five writes are tried per step, 225 for 45 steps, and at least 180 must be accepted, so that
    // a run where most were refused does not pass.
    EXPECT_GE(a.writes + b.writes, steps * 4);
    std::cout << "writes: " << a.writes + b.writes << std::endl;
    ASSERT_TRUE(first.drainUntilEmpty()) << first.store().errorState().message.value_or(QString()).toStdString();
    // Both queues are emptied before either comparison, as writes still waiting here would change
    // the service after the first client was compared.
    ASSERT_TRUE(second.drainUntilEmpty()) << second.store().errorState().message.value_or(QString()).toStdString();
    expectSameRows(first, "first client");
    expectSameRows(second, "second client");
}

}  // namespace
}  // namespace gridlark::test
