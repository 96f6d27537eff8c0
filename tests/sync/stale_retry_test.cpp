// The stale-data retry around every write: how many runs each kind of refusal gets, the
// refreshes between them, and what reaches the caller.
#include "sync/sync_fixture.h"
#include "support/store_parts.h"

namespace gridlark::test {
namespace stale_retry_test {

enum class Outcome { ok, stale409, missing404, refused500, rowGone };

// Success is the null pointer, which the caller tests before rethrowing. rowGone differs from the
// HTTP refusals: it is the client's own exception for a record, not a status of the service.
std::exception_ptr failureOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::stale409: return std::make_exception_ptr(BackStoreHttpException(409));
    case Outcome::missing404: return std::make_exception_ptr(BackStoreHttpException(404));
    case Outcome::refused500: return std::make_exception_ptr(BackStoreHttpException(500));
    case Outcome::rowGone:
        return std::make_exception_ptr(StoreRecordException(QStringLiteral("NOTES"), QStringLiteral("N9")));
    case Outcome::ok: break;
    }
    return nullptr;
}

// runs counts the calls of the action, staleLines the log lines about stale data, and refreshes
// the reads of the spreadsheet's listing. They are kept apart because they do not move together in
// every case.
struct RetryCase {
    const char* name;
    QList<Outcome> answers;  // one per run; the last repeats
    int runs;
    int staleLines;
    int refreshes;
    const char* failure;  // "" for success
};

class StaleRetry : public SyncFixture, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(StaleRetry, RunsRefreshesAndReports) {
    const RetryCase& c = GetParam();
    ScopedVirtualClock clock;
    auto runs = std::make_shared<int>(0);
    auto checksums = std::make_shared<QStringList>();
    const QList<Outcome> answers = c.answers;
    std::function<Task<void>(QString)> action = [runs, checksums, answers](QString checksum) -> Task<void> {
        checksums->append(checksum);
        // The index stops at the last answer: with the single answer of always_stale, runs 0 to 3
        // all read index 0.
        const Outcome outcome = answers[std::min<qsizetype>(*runs, answers.size() - 1)];
        // Counted before the failure is thrown, so refused runs are included.
        ++*runs;
        if (auto failure = failureOf(outcome)) std::rethrow_exception(failure);
        co_return;
    };
    // The log and the recorded calls also hold what came before, so both are emptied for the
    // counts below to cover this retry alone.
    Logger::clearForTests();
    back->calls.clear();
    std::string failure;
    try {
        waitTask(test::StoreParts::synchroniser(store()).withStaleDataRetry(action));
    } catch (const StaleDataException&) {
        failure = "stale";
    } catch (const BackStoreHttpException& e) {
        failure = std::to_string(e.statusCode);
    } catch (const StoreRecordException&) {
        failure = "record";
    }
    EXPECT_EQ(failure, c.failure) << c.name;
    EXPECT_EQ(*runs, c.runs) << c.name;
    EXPECT_EQ(logLinesWith(QStringLiteral("Stale data detected")), c.staleLines) << c.name;
    // Each attempt number must appear exactly once, so a counter that stood still or started again
    // would fail.
    for (int attempt = 1; attempt <= c.staleLines; ++attempt) {
        EXPECT_EQ(logLinesWith(QStringLiteral("refreshing (attempt %1/3)").arg(attempt)), 1) << c.name;
    }
    EXPECT_EQ(int(callsStartingWith(QStringLiteral("getSpreadsheetInfos")).size()), c.refreshes) << c.name;
    // Service data is never deleted to get past stale data.
    EXPECT_TRUE(callsStartingWith(QStringLiteral("deleteSheetById")).isEmpty()) << c.name;
    EXPECT_EQ(checksums->size(), c.runs);
}

// A 409 or a 404 gets up to three more runs, four in all. A lasting 409 reaches the caller as
// StaleDataException after a fourth refresh, while a lasting 404 keeps its own exception after
// three. A missing row is run again once, without a stale line, if it comes first; after a stale
// run it goes straight to the caller. A 500 is neither retried nor refreshed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleRetry,
    ::testing::Values(
        RetryCase{"two_stale_then_done", {Outcome::stale409, Outcome::stale409, Outcome::ok}, 3, 2, 2, ""},
        RetryCase{"always_stale", {Outcome::stale409}, 4, 3, 4, "stale"},
        RetryCase{"always_missing", {Outcome::missing404}, 4, 3, 3, "404"},
        RetryCase{"row_gone_once", {Outcome::rowGone, Outcome::ok}, 2, 0, 1, ""},
        RetryCase{"row_gone_after_stale", {Outcome::stale409, Outcome::rowGone}, 2, 1, 1, "record"},
        RetryCase{"other_refusal", {Outcome::refused500}, 1, 0, 0, "500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncFixture, TheChecksumSentFollowsTheRefreshedRevisions) {
    // The service moved on: the first run carries the old revisions, the retry the new ones.
    SheetGrid rows = back->sheet(QStringLiteral("NOTES")).rows;
    rows[0][1] = QStringLiteral("changed elsewhere");
    back->setSheet(QStringLiteral("NOTES"), rows);
    auto checksums = std::make_shared<QStringList>();
    std::function<Task<void>(QString)> action = [checksums](QString checksum) -> Task<void> {
        checksums->append(checksum);
        // The checksum is appended first, so a size of 1 means the first run.
        if (checksums->size() == 1) throw BackStoreHttpException(409);
        co_return;
    };
    waitTask(test::StoreParts::synchroniser(store()).withStaleDataRetry(action));
    ASSERT_EQ(checksums->size(), 2);
    EXPECT_NE(checksums->at(0), checksums->at(1));
    // The refresh between the runs must bring the rows too, not just the revisions that the new
    // checksum is made from.
    EXPECT_EQ(cell("NOTES", QStringLiteral("N1"), "TEXT"), QStringLiteral("changed elsewhere"));
}

}  // namespace
}  // namespace gridlark::test
