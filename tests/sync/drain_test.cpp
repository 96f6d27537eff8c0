// The drain of the queue against a service in memory: order, the removal's local-only records,
// refused records and their retry or skip, held removals, at-least-once sending.
#include "sync/sync_fixture.h"

#include "platform/async_mutex.h"
#include "store/back/metrics.h"
#include "support/store_parts.h"

namespace gridlark::test {
namespace drain_test {

// Adds nothing to the fixture, but gives these tests their suite name and the case table below a
// concrete type for its lambdas to take.
class Drain : public SyncFixture {};

TEST_F(Drain, SendsEveryKindInOrderAndEndsWithTheServiceEqualToTheClient) {
    waitTask(discard(store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C4"}, {"NAME", "Dune"}})), {}, false)));
    waitTask(
        store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "Visit again"}}))));
    // C1 takes its projects and their tasks; notes and billed tasks lose the reference.
    waitTask(store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C1")));
    waitTask(
        store().modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C2"}, {"NAME", "Bolt & Co"}}))));

    waitTask(front->synchronizeDatas());

    EXPECT_TRUE(queue().isEmpty());
    // The call log is filtered by prefix, so this fixes the order of the three saves among
    // themselves; where the removal fell between them is not checked here.
    EXPECT_EQ(callsStartingWith(QStringLiteral("saveData")),
              (QStringList{"saveData create CLIENTS", "saveData modify NOTES", "saveData modify CLIENTS"}));
    // Removing C1 queues several records, yet one call goes out. The sheet comparisons below then
    // show that this single call brought the service to the same cascade the client had applied
    // locally.
    EXPECT_EQ(callsStartingWith(QStringLiteral("removeData")).size(), 1);
    for (const char* sheet : {"CLIENTS", "PROJECTS", "TASKS", "NOTES", "INVOICES"}) {
        EXPECT_EQ(serviceRows(sheet), clientRows(sheet)) << sheet;
    }
    EXPECT_EQ(serviceRows("CLIENTS"), (QStringList{"C2|Bolt & Co|||", "C3|Corp|||", "C4|Dune|||"}));
    EXPECT_EQ(serviceRows("PROJECTS"), (QStringList{"P3|Mercury|C2|PRJ-003"}));
    // N1 pointed at C1 and ends with an empty reference. N2 keeps C2 although its edit named just
    // ID and TEXT, so a modification merges into the row instead of replacing it.
    EXPECT_EQ(serviceRows("NOTES"), (QStringList{"N1|Call back|", "N2|Visit again|C2"}));
    EXPECT_FALSE(store().errorState().error);
}

TEST_F(Drain, ARefusedRecordHoldsTheQueueUntilRetriedOrSkipped) {
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "first"}}))));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "second"}}))));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C3"}, {"NAME", "third"}}))));
    // Scripted outcomes are used up in order by matching calls: the null one lets the N1 save
    // through, the next one makes the N2 save throw. Swapping the two lines would refuse N1
    // instead.
    fail("saveData modify", nullptr);
    fail("saveData modify", std::make_exception_ptr(BackStoreHttpException(500, QStringLiteral("boom"))));

    loopDrain();
    ASSERT_TRUE(store().errorState().error);
    ASSERT_TRUE(store().errorState().update.has_value());
    // The error state carries the refused record itself, which tells the N2 edit apart from the N1
    // edit sent before it.
    EXPECT_EQ(store().errorState().update->datas.at(QStringLiteral("TEXT")), QStringLiteral("second"));
    EXPECT_TRUE(store().errorState().message.value_or(QString()).contains(QStringLiteral("500")));
    // Three were queued and N1 went out. The refused N2 edit stays at the head, with the C3 edit
    // untried behind it.
    EXPECT_EQ(queue().size(), 2);
    EXPECT_EQ(serviceRows("NOTES").first(), QStringLiteral("N1|first|C1"));

    // Retry sends the refused record alone; the one behind waits for the next drain.
    EXPECT_TRUE(waitTask(front->retry(false)));
    EXPECT_FALSE(store().errorState().error);
    // What is left is the C3 edit, which the next part of the test relies on.
    EXPECT_EQ(queue().size(), 1);
    EXPECT_EQ(serviceRows("NOTES").last(), QStringLiteral("N2|second|C2"));

    // A refused record skipped is dropped unsent, and the next one goes.
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "fourth"}}))));
    // The C3 edit is still ahead of the new N2 one, so this refusal lands on C3 and the skip below
    // drops C3, not the note.
    fail("saveData modify", std::make_exception_ptr(BackStoreHttpException(500)));
    loopDrain();
    ASSERT_TRUE(store().errorState().error);
    EXPECT_TRUE(waitTask(front->retry(true)));
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_FALSE(store().errorState().error);
    EXPECT_EQ(serviceRows("NOTES").last(), QStringLiteral("N2|fourth|C2"));
    // The service still has the old name, which shows that "third" was dropped and not sent late.
    EXPECT_EQ(serviceRows("CLIENTS").last(), QStringLiteral("C3|Corp|||"));
}

TEST_F(Drain, SkippingARefusedRemovalDropsItsLocalOnlyRecordsToo) {
    waitTask(store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C2")));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "kept"}}))));
    const int queued = int(queue().size());
    // The removal and the N1 edit account for two records. More than two proves that the removal
    // brought local-only records along, without which the skip would have nothing extra to drop.
    ASSERT_GT(queued, 2);
    fail("removeData", std::make_exception_ptr(BackStoreHttpException(500)));
    loopDrain();
    // A refused removal takes nothing off the queue, its local-only records included.
    ASSERT_EQ(queue().size(), queued);
    waitTask(front->retry(true));
    EXPECT_TRUE(queue().isEmpty());
    // The service never applied the removal, so C2 is still there, while the note edit queued
    // behind it does get through.
    EXPECT_TRUE(serviceRows("CLIENTS").contains(QStringLiteral("C2|Bolt|||")));
    EXPECT_EQ(serviceRows("NOTES").first(), QStringLiteral("N1|kept|C1"));
}

TEST_F(Drain, TheLoopHoldsARemovalBackWhileItsWindowIsOpen) {
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "before"}}))));
    // The window has to be open before the removal is queued and still open when the loop drains,
    // as that is the state under test.
    store().startCancelRemoveState();
    waitTask(store().removeData(QStringLiteral("NOTES"), QStringLiteral("N2"), false, false, true));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "after"}}))));

    loopDrain();
    // The loop sends what stands before the held removal and stops there. The "after" edit is not
    // sent around it, even though it touches another row, because the queue keeps its order.
    EXPECT_EQ(serviceRows("NOTES"), (QStringList{"N1|before|C1", "N2|Visit|C2"}));
    // The removal, its local-only record and the modification behind it.
    EXPECT_EQ(queue().size(), 3);

    // Any other drain sends it even inside the window.
    waitTask(front->synchronizeDatas());
    EXPECT_EQ(serviceRows("NOTES"), (QStringList{"N1|after|C1"}));
    EXPECT_TRUE(queue().isEmpty());
    store().resetCancelRemoveState();
}

TEST_F(Drain, AServiceThatGoesAwayKeepsTheQueueAndClearsTheErrorState) {
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "x"}}))));
    fail("saveData modify", std::make_exception_ptr(BackStoreHttpException(500)));
    loopDrain();
    ASSERT_TRUE(store().errorState().error);
    // From here the retry meets an absent service rather than a refusal: the error is cleared, but
    // the record must stay queued for a later drain.
    back->available = false;
    waitTask(front->retry(false));
    EXPECT_FALSE(store().errorState().error);
    EXPECT_EQ(queue().size(), 1);
    // The one logged call is the refused try of the loop above, so the retry did not get as far as
    // a second save.
    EXPECT_TRUE(callsStartingWith(QStringLiteral("saveData")).size() == 1);
}

// At-least-once: the process may die after the service applied a record and before the queue
// lost it. The service's checksum then refuses the resend (its revisions moved); after the
// refresh the record is recognised.
TEST_F(Drain, ARecordTheServiceAlreadyHoldsIsDroppedNotWrittenTwice) {
    // One way of reaching the state "applied but still queued": queueIt makes the client's record,
    // applyOnService writes the same result straight into the service, and sentCall is the log
    // prefix of the call that would send it.
    struct Case {
        const char* name;
        std::function<void(Drain&)> queueIt;
        std::function<void(Drain&)> applyOnService;
        const char* sentCall;
    };
    const QList<Case> cases = {
        {"create",
         [](Drain& t) {
             waitTask(discard(t.store().createDatas(
                 RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C9"}, {"NAME", "Nine"}})), {}, false)));
         },
         [](Drain& t) {
             // The sheet is copied, changed and set back directly on the service, so the client's
             // queue and local copy learn nothing of it.
             SheetGrid rows = t.back->sheet(QStringLiteral("CLIENTS")).rows;
             rows.append(QStringList{"C9", "Nine", "", "", ""});
             t.back->setSheet(QStringLiteral("CLIENTS"), rows);
         },
         "saveData create"},
        {"remove", [](Drain& t) { waitTask(t.store().removeData(QStringLiteral("NOTES"), QStringLiteral("N2"))); },
         [](Drain& t) {
             SheetGrid rows = t.back->sheet(QStringLiteral("NOTES")).rows;
             rows.removeLast();
             t.back->setSheet(QStringLiteral("NOTES"), rows);
         },
         "removeData"},
    };
    // The cases run on one fixture, so each must leave the queue empty, or its record would stand
    // ahead of the next case's.
    for (const Case& c : cases) {
        c.queueIt(*this);
        c.applyOnService(*this);
        // Drops calls logged earlier, so that the count below covers this case's drain alone.
        back->calls.clear();
        // The stale checksum of the resend.
        fail(c.sentCall == QStringLiteral("removeData") ? "removeData" : "saveData create",
             std::make_exception_ptr(BackStoreHttpException(409)));
        loopDrain();
        EXPECT_FALSE(store().errorState().error)
            << c.name << " " << store().errorState().message.value_or(QString()).toStdString();
        EXPECT_TRUE(queue().isEmpty()) << c.name;
        EXPECT_EQ(callsStartingWith(QString::fromUtf8(c.sentCall)).size(), 1) << c.name << ": only the refused try";
    }
    EXPECT_EQ(serviceRows("CLIENTS").filter(QStringLiteral("C9")).size(), 1);
    // The client shows the service's row once, not also the queued copy of it.
    EXPECT_EQ(serviceRows("CLIENTS"), clientRows("CLIENTS"));
    EXPECT_EQ(serviceRows("NOTES"), clientRows("NOTES"));
}

// After a restart the copy read from the service already holds the row that the queued create
// also lays over it: once the create is recognised, the row shows once.
TEST_F(Drain, ACreateTheFreshCopyAlreadyHoldsShowsOnce) {
    OrderedMap<QString, CustomFileState> picked;
    picked.insert_or_assign(QStringLiteral("LOGO"), CustomFileState(true, std::nullopt, QByteArray("PNGDATA")));
    waitTask(discard(store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C8"}, {"NAME", "Eight"}}), picked), {}, false)));
    SheetGrid rows = back->sheet(QStringLiteral("CLIENTS")).rows;
    // The service's row names an uploaded picture while the queued create still names a local
    // file. The two LOGO values differ, and the record must be recognised all the same.
    rows.append(QStringList{"C8", "Eight", "_media_8", "", ""});
    back->setSheet(QStringLiteral("CLIENTS"), rows);
    // The refresh comes before the drain here, so the row is already in the local copy and the
    // create is dropped without a single save, unlike the cases above that need a refused try
    // first.
    waitTask(front->checkAndRefresh());
    back->calls.clear();

    loopDrain();
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_TRUE(callsStartingWith(QStringLiteral("saveData")).isEmpty());
    EXPECT_EQ(serviceRows("CLIENTS"), clientRows("CLIENTS"));
}

TEST_F(Drain, ACreateWhoseKeyTheServiceHoldsWithOtherValuesStopsWithAClearError) {
    waitTask(discard(store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C9"}, {"NAME", "Mine"}})), {}, false)));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "behind"}}))));
    SheetGrid rows = back->sheet(QStringLiteral("CLIENTS")).rows;
    // Same key but another name: this is someone else's row, so the create must not be taken for
    // one already applied and silently dropped.
    rows.append(QStringList{"C9", "Theirs", "", "", ""});
    back->setSheet(QStringLiteral("CLIENTS"), rows);
    fail("saveData create", std::make_exception_ptr(BackStoreHttpException(409)));

    loopDrain();
    ASSERT_TRUE(store().errorState().error);
    EXPECT_EQ(store().errorState().update->action, FileUpdate::kCreate);
    EXPECT_TRUE(store().errorState().message.value_or(QString()).contains(QStringLiteral("C9")))
        << store().errorState().message.value_or(QString()).toStdString();
    // The create and the note edit behind it both wait. Neither row is overwritten or lost until
    // the conflict is settled.
    EXPECT_EQ(queue().size(), 2);
    EXPECT_TRUE(serviceRows("CLIENTS").contains(QStringLiteral("C9|Theirs|||")));
    EXPECT_FALSE(serviceRows("CLIENTS").contains(QStringLiteral("C9|Mine|||")));
}

TEST_F(Drain, ARemovalOfARowAlreadyGoneIsDropped) {
    waitTask(store().removeData(QStringLiteral("NOTES"), QStringLiteral("N2")));
    SheetGrid rows = back->sheet(QStringLiteral("NOTES")).rows;
    rows.removeLast();
    back->setSheet(QStringLiteral("NOTES"), rows);
    // Another user's removal has reached the local copy.
    waitTask(front->checkAndRefresh());
    waitTask(front->synchronizeDatas());
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_TRUE(callsStartingWith(QStringLiteral("removeData")).isEmpty());
    EXPECT_FALSE(store().errorState().error);
}

TEST_F(Drain, ASequenceValueTakenMeanwhileIsReassignedOnTheWayOut) {
    waitTask(discard(store().createDatas(
        RowEdit::ofRow(QStringLiteral("PROJECTS"),
                       texts({{"ID", "P4"}, {"NAME", "Io"}, {"CLIENT", "C2"}, {"CODE", "PRJ-007"}})),
        QStringList{QStringLiteral("CODE")}, false)));
    SheetGrid rows = back->sheet(QStringLiteral("PROJECTS")).rows;
    rows.append(QStringList{"P8", "Other", "C3", "PRJ-007"});
    // The highest code is now PRJ-012, so the new value is 12 + 1 = PRJ-013, and not PRJ-008,
    // which would merely follow the taken one.
    rows.append(QStringList{"P9", "Last", "C3", "PRJ-012"});
    back->setSheet(QStringLiteral("PROJECTS"), rows);
    waitTask(front->checkAndRefresh());
    Logger::clearForTests();
    waitTask(front->synchronizeDatas());
    EXPECT_TRUE(serviceRows("PROJECTS").contains(QStringLiteral("P4|Io|C2|PRJ-013")));
    EXPECT_EQ(logLinesWith(QStringLiteral("sequence PROJECTS.CODE: PRJ-007 taken, reassigned PRJ-013")), 1);
    // The client must show the reassigned code as well, not the PRJ-007 it first gave to P4.
    EXPECT_EQ(serviceRows("PROJECTS"), clientRows("PROJECTS"));
}

TEST_F(Drain, APickedPictureIsUploadedFirstAndItsLocalFileGoes) {
    OrderedMap<QString, CustomFileState> picked;
    picked.insert_or_assign(QStringLiteral("LOGO"), CustomFileState(true, std::nullopt, QByteArray("PNGDATA")));
    waitTask(discard(store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C5"}, {"NAME", "Pic"}}), picked), {}, false)));
    // Until it is sent, the record holds a local file name in place of the picture; the name is
    // kept to look the file up after the drain.
    const QString local = queue().first().datas.at(QStringLiteral("LOGO"));
    ASSERT_TRUE(local.startsWith(QStringLiteral("_LOCAL_")));

    waitTask(front->synchronizeDatas());
    settle();
    // Rows are compared as text joined by bars, so index 2 after ID and NAME is the LOGO column.
    const QString sent = serviceRows("CLIENTS").last().split(QLatin1Char('|'))[2];
    EXPECT_TRUE(sent.startsWith(QStringLiteral("_media_"))) << sent.toStdString();
    // The prefix "_media_" is 7 characters long, so mid(7) leaves the key under which the service
    // stores the bytes; "_media_8" would give "8".
    EXPECT_EQ(back->media.value(sent.mid(7)).bytes, QByteArray("PNGDATA"));
    EXPECT_FALSE(waitTask(files->loadFile(local)).has_value());
    // A later read of the local name finds the upload.
    EXPECT_EQ(waitTask(test::StoreParts::media(store()).getMediaRaw(local, true)),
              std::optional<QByteArray>(QByteArray("PNGDATA")));
}

// A pass rebuilds the sheets it touched once, at its end: whether it sends everything or a record
// stops it, the rows shown are the service's, another writer's row included, with what is still
// queued laid over them.
class DrainEnd : public SyncFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(DrainEnd, TheSheetsShowTheServiceRowsOnceThePassEnds) {
    const bool refused = GetParam();
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "first"}}))));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N2"}, {"TEXT", "second"}}))));
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C3"}, {"NAME", "third"}}))));
    // Taken from the service before anything is sent, so N1 and N2 still have their old texts here
    // and the pass has to write its edits on top of the added N9.
    SheetGrid notes = back->sheet(QStringLiteral("NOTES")).rows;
    notes.append(QStringList{"N9", "From elsewhere", "C3"});
    back->setSheet(QStringLiteral("NOTES"), notes);
    if (refused) {
        // Two passes for the two note edits, then a refusal for the C3 edit, so the stop comes
        // after NOTES has been touched.
        fail("saveData modify", nullptr);
        fail("saveData modify", nullptr);
        fail("saveData modify", std::make_exception_ptr(BackStoreHttpException(500)));
    }

    loopDrain();

    EXPECT_EQ(store().errorState().error, refused);
    EXPECT_EQ(queue().size(), refused ? 1 : 0);
    // Holds in both runs, since both note edits are sent before the possible stop. The test calls
    // no refresh, so N9 can reach the client only through the pass itself.
    EXPECT_EQ(clientRows("NOTES"), serviceRows("NOTES"));
    EXPECT_TRUE(clientRows("NOTES").contains(QStringLiteral("N9|From elsewhere|C3")));
    EXPECT_TRUE(clientRows("NOTES").contains(QStringLiteral("N2|second|C2")));
    // When stopped, the service still has the old name, and "third" shows because the queued edit
    // is laid over its row.
    EXPECT_TRUE(clientRows("CLIENTS").contains(QStringLiteral("C3|third|||")));
}

// Bool() runs the test with false and true, which appear as Sent and Stopped in the test names.
INSTANTIATE_TEST_SUITE_P(SentOrStopped, DrainEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stopped" : "Sent"; });

TEST_F(Drain, FiguresCountOnlyRecordsForTheService) {
    waitTask(store().removeData(QStringLiteral("CLIENTS"), QStringLiteral("C2")));
    const DatasStats stats = waitTask(store().readDatasStatsAsync());
    // Removing C2 queues local-only records too, but the service is to receive one removal, so the
    // pending figure is 1 while the queue is longer.
    EXPECT_EQ(stats.pendingCount, 1);
    EXPECT_GT(queue().size(), 1);
}

TEST_F(Drain, ClosingWaitsForThePassThatIsSending) {
    waitTask(store().modifyDatas(RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "x"}}))));
    // A pass in progress holds the service lock.
    auto pass = std::make_shared<std::optional<AsyncMutex::Guard>>();
    // Store and holder are passed as arguments, not captured: a coroutine copies its parameters
    // into its frame, while captures live in the lambda object.
    auto taking = [](AsyncStore* s, std::shared_ptr<std::optional<AsyncMutex::Guard>> out) -> Task<void> {
        auto guard = co_await test::StoreParts::serviceLock(*s).lock();
        // Moving the guard out keeps the lock held after this coroutine ends; a guard left local
        // would release it on return.
        out->emplace(std::move(guard));
    };
    waitTask(taking(&store(), pass));
    auto done = std::make_shared<bool>(false);
    auto closing = [](std::shared_ptr<FrontStore> f, std::shared_ptr<bool> d) -> Task<void> {
        ClearOptions options;
        // The N1 edit is still unsent when the stop is asked for, so the discard is confirmed up
        // front.
        options.discardUnsentConfirmed = true;
        co_await f->stop(options);
        *d = true;
    };
    // Spawned and not waited for: the stop cannot finish while this test holds the lock, so
    // waiting here would block for good.
    spawn(closing(front, done));
    // Gives the stop a chance to run up to the lock; without it the check that it is not done
    // would prove nothing.
    settle();
    EXPECT_FALSE(*done);
    // The stop has not touched the queue either, so a pass still sending would keep its records.
    EXPECT_EQ(queue().size(), 1);
    // Destroys the guard and so frees the lock, which lets the waiting stop go on.
    pass->reset();
    EXPECT_TRUE(pumpUntil([done] { return *done; }));
}

}  // namespace
}  // namespace gridlark::test
