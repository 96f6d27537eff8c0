// Saving a map page's location edits: creations, then modifications, then removals, each an
// ordinary queued write. A save that fails part way keeps what it saved recorded, so that
// saving the same edits again repeats none of it.
#include "sync/live_fixture.h"

#include "store/engines/annotation_engine.h"
#include "errors/store_exceptions.h"

namespace gridlark::test {
namespace save_spots_test {

class SaveSpots : public LiveFixture {
protected:
    // CLIENTS gains a column holding each client's marker on the plan of its main project.
    PinColumn locateClients(LiveClient& client) {
        MetaDatas schema = waitTask(client.front->getMetadatas())->clone();
        SheetDescriptor& clients = schema.descriptors.at(QStringLiteral("CLIENTS"));
        PersistentColumnDescriptor spot = clients.columns.at(QStringLiteral("NAME")).clone();
        spot.columnCode = QStringLiteral("SPOT");
        spot.label = QStringLiteral("Spot");
        clients.columns.insert_or_assign(QStringLiteral("SPOT"), spot);
        waitTask(client.front->updateMetadatas(schema), std::chrono::seconds(30));
        return PinColumn{QStringLiteral("CLIENTS"), QStringLiteral("SPOT"),
                         std::make_shared<AnnotationDescriptor>(QStringLiteral("MAIN"), QStringLiteral("LOGO"),
                                                                QStringLiteral("NAME"))};
    }
    static SpotChange spot(QString id, std::optional<QString> label, std::optional<AnnotationPoint> point,
                           bool deleted = false) {
        return SpotChange{std::move(id), std::move(label), std::move(point), deleted};
    }
    static AnnotationPoint at(double x, double y) { return AnnotationPoint(x, y, 0, 0); }
};

TEST_F(SaveSpots, CreationsModificationsAndRemovalsBecomeQueuedWritesInThatOrder) {
    LiveClient& client = openClient();
    const PinColumn pin = locateClients(client);
    const QList<SpotChange> changes = {
        spot("C3", std::nullopt, std::nullopt, true),              // removal, sent last
        spot("C2", QStringLiteral("Bolt & fils"), at(0.5, 0.25)),  // modification
        spot("~1", QStringLiteral("Dépôt"), at(0.1, 0.2)),         // creation, sent first
        spot("~2", std::nullopt, std::nullopt, true),              // never created: nothing sent
        spot("C1", std::nullopt, std::nullopt),                    // nothing to change
    };
    // C3 is still invoiced: removing it is refused once the rest is saved.
    EXPECT_THROW(waitTask(client.front->saveSpots(pin, QStringLiteral("P2"), changes)), StoreReferencedRecordException);

    const QList<FileUpdate> queue = client.queue();
    ASSERT_EQ(queue.size(), 2);
    EXPECT_EQ(queue[0].action, FileUpdate::kCreate);
    EXPECT_EQ(queue[1].action, FileUpdate::kModify);
    ASSERT_TRUE(client.drainUntilEmpty());
    const QStringList rows = serviceRows(QStringLiteral("CLIENTS"));
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[1], QStringLiteral("C2|Bolt & fils||||0.5000;0.2500"));
    EXPECT_TRUE(rows[3].endsWith(QStringLiteral("|Dépôt|||P2|0.1000;0.2000"))) << rows[3].toStdString();
}

TEST_F(SaveSpots, SavingAgainAfterAFailureInTheMiddleRepeatsNothing) {
    LiveClient& client = openClient();
    const PinColumn pin = locateClients(client);
    const QList<SpotChange> changes = {
        spot("~1", QStringLiteral("Delta"), at(0.25, 0.5)),
        spot("~2", QStringLiteral("Écho"), at(0.75, 0.5)),
        spot("C2", QStringLiteral("Bravo"), std::nullopt),
        spot("C3", std::nullopt, std::nullopt, true),
    };
    auto progress = std::make_shared<SpotSaveProgress>();
    EXPECT_THROW(waitTask(client.front->saveSpots(pin, QStringLiteral("P1"), changes, progress)),
                 StoreReferencedRecordException);
    ASSERT_EQ(progress->created.size(), 2);
    const auto firstKeys = progress->created;

    // The invoice that held C3 goes; the same edits are saved again.
    waitTask(client.front->removeData(QStringLiteral("INVOICES"), QStringLiteral("I1")));
    const auto created = waitTask(client.front->saveSpots(pin, QStringLiteral("P1"), changes, progress));

    EXPECT_EQ(created, firstKeys);
    ASSERT_TRUE(client.drainUntilEmpty());
    QStringList names;
    for (const QString& row : serviceRows(QStringLiteral("CLIENTS"))) names << row.section(QLatin1Char('|'), 1, 1);
    EXPECT_EQ(names, (QStringList{"Acme", "Bravo", "Delta", "Écho"}));
}

}  // namespace
}  // namespace gridlark::test
