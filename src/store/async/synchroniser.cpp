// The synchroniser: the drain that sends the queue in runs or one record at a time, the
// stale-data retry, the data loop of the open spreadsheet, and the error state that a refused
// record leaves. The pass, the acknowledgements, the revision check and the retry are in
// synchroniser_pass.cpp.
#include "store/async/synchroniser.h"

#include "store/async/store_seams.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "utils/home_screen_notices.h"
#include "store/back/metrics.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"
#include "platform/preferences.h"

#include <atomic>

namespace gridlark {

namespace {

constexpr int kStaleRetries = 3;

std::atomic<bool>& loopsEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

QString syncBoolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// ---- the synchroniser ----------------------------------------------------------------------------

Task<void> Synchroniser::drain(QList<FileUpdate> queue, bool forcePastHeld) {
    Neighbours& neighbours = *neighbours_;
    while (!queue.isEmpty()) {
        if (!forcePastHeld && neighbours.holdsBack(queue)) {
            Logger::debug(QStringLiteral("_synchronizeDatas cancellable remove"));
            break;
        }
        // Records left in the queue wait for the service, or for the next open.
        if (!neighbours.canSend()) break;
        if (neighbours.sendsRuns() && recordsPerRequest() > 1) {
            // Not held while the run is sent and taken off (see below).
            QList<FileUpdate> runQueue = std::exchange(queue, {});
            auto sending = sendRun(std::move(runQueue), forcePastHeld);
            Run run = co_await std::move(sending);
            if (!run.records.isEmpty() && !run.refusal) {
                auto acknowledging = acknowledgeRun(std::move(run.records));
                co_await std::move(acknowledging);
                queue = co_await neighbours.queued();
                co_await neighbours.betweenRecords();
                continue;
            }
            queue = co_await neighbours.queued();
            if (run.refusal && !run.records.isEmpty()) {
                try {
                    std::rethrow_exception(run.refusal);
                } catch (const std::exception& e) {
                    Logger::debug(QStringLiteral("run of ") + QString::number(run.records.size()) +
                                  QStringLiteral(" records refused, sent one at a time: ") + errorText(e));
                } catch (...) {
                }
                // From the run's first record, one at a time, until its records have left the
                // queue: the one that fails is thrown with its own refusal.
                QList<FileUpdate> pending = std::move(run.records);
                while (!pending.isEmpty() && !queue.isEmpty()) {
                    if (queue.constFirst() != pending.constFirst()) {
                        // Taken off with an earlier record (the local-only records of a removal).
                        pending.removeFirst();
                        continue;
                    }
                    if (!neighbours.canSend()) co_return;
                    const FileUpdate head = queue.constFirst();
                    queue = {};
                    co_await neighbours.send(head);
                    co_await acknowledge(head);
                    pending.removeFirst();
                    queue = co_await neighbours.queued();
                    co_await neighbours.betweenRecords();
                }
                continue;
            }
            if (queue.isEmpty()) break;
            if (!forcePastHeld && neighbours.holdsBack(queue)) break;
            if (!neighbours.canSend()) break;
        }
        const FileUpdate head = queue.constFirst();
        // Not held while the record is sent and taken off: the files store drops it from its own
        // list in place only while nobody shares that list.
        queue = {};
        co_await neighbours.send(head);
        co_await acknowledge(head);
        // Read again, never trusted from before the record: the record's removal may have taken
        // local-only records with it and writes may have appended.
        queue = co_await neighbours.queued();
        co_await neighbours.betweenRecords();
    }
}

qsizetype Synchroniser::recordsPerRequest() {
    const QString text = Preferences::getString(kRecordsPerRequestSetting, QString());
    bool ok = false;
    const qsizetype given = text.toLongLong(&ok);
    if (!ok || given < 1) return kDefaultRecordsPerRequest;
    return given;
}

Task<void> Synchroniser::withStaleDataRetry(std::function<Task<void>(QString)> action) {
    Neighbours& neighbours = *neighbours_;
    int attempt = 0;
    bool refreshed = false;
    while (true) {
        const QString checksum = co_await neighbours.checksum();
        std::exception_ptr failure;
        try {
            co_await action(checksum);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        int status = 0;
        bool rowOrSheet = false;
        try {
            std::rethrow_exception(failure);
        } catch (const BackStoreHttpException& e) {
            status = e.statusCode;
        } catch (const StoreRecordException&) {
            rowOrSheet = true;
        } catch (const StoreSheetException&) {
            rowOrSheet = true;
        } catch (...) {
        }
        if ((status == 409 || status == 404) && attempt < kStaleRetries) {
            ++attempt;
            Logger::debug(QStringLiteral("Stale data detected (") + QString::number(status) +
                          QStringLiteral("), refreshing (attempt ") + QString::number(attempt) + QLatin1Char('/') +
                          QString::number(kStaleRetries) + QLatin1Char(')'));
            co_await checkAndRefresh();
            co_await sleepFor(std::chrono::milliseconds(std::min(50 << (attempt - 1), 1000)));
            refreshed = true;
            continue;
        }
        if (rowOrSheet && !refreshed) {
            co_await checkAndRefresh();
            refreshed = true;
            continue;
        }
        if (status == 409) {
            logSheetMismatch();
            co_await checkAndRefresh();
            throw StaleDataException();
        }
        std::rethrow_exception(failure);
    }
}

// ---- the data loop -------------------------------------------------------------------------------

bool Synchroniser::backgroundLoopsEnabled() { return loopsEnabled().load(); }
void Synchroniser::setBackgroundLoopsEnabled(bool enabled) { loopsEnabled().store(enabled); }

void Synchroniser::scheduleLoop(std::weak_ptr<void> owner) {
    if (!backgroundLoopsEnabled() || loopStarted) return;
    loopStarted = true;
    spawn(loop(std::move(owner), this));
    neighbours_->loopStarted();
}

Task<void> Synchroniser::loop(std::weak_ptr<void> owner, Synchroniser* self) {
    // Starts on the next turn of the event loop, once whoever opened the store has bound it.
    co_await sleepFor(std::chrono::milliseconds(0));
    while (true) {
        {
            auto held = owner.lock();
            if (!held || !self->neighbours_->open()) co_return;
            co_await self->cycle();
        }
        Metrics& metrics = Metrics::_instance();
        for (int i = 0; i < metrics.dataDuration; ++i) {
            {
                auto held = owner.lock();
                if (!held) co_return;
                self->secondsToNext = metrics.dataDuration - i;
            }
            co_await sleepFor(std::chrono::seconds(1));
        }
    }
}

Task<void> Synchroniser::cycle() {
    Neighbours& neighbours = *neighbours_;
    cycleRunning = true;
    try {
        if (store_seams::loopsTalkToService()) {
            if (!state_.error) {
                Logger::debug(QStringLiteral("Asyncstore refreshTread backstore ") +
                              syncBoolText(neighbours.serviceReachable()) + QLatin1Char(' '));
                auto guard = co_await lock_.lock();
                // A store closed while this cycle waited for the lock sends nothing more.
                if (neighbours.open()) {
                    const SyncOptions loopOptions{false, false, true};
                    co_await pass(false, loopOptions);
                }
            }
        } else {
            co_await neighbours.queued();
        }
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Asyncstore refreshTread ERROR  ") + errorText(e));
    }
    secondsToNext = Metrics::_instance().dataDuration;
    cycleRunning = false;
    lastRun = QDateTime::fromMSecsSinceEpoch(nowMs());
}

void Synchroniser::wake(std::weak_ptr<void> owner) { spawn(wokenPass(std::move(owner), this)); }

Task<void> Synchroniser::wokenPass(std::weak_ptr<void> owner, Synchroniser* self) {
    auto held = owner.lock();
    if (!held) co_return;
    auto guard = co_await self->lock_.lock();
    // Failures of the pass belong to the store's state, never to the writer that woke it.
    try {
        if (self->synchronizationPass) {
            co_await self->synchronizationPass();
        } else if (self->neighbours_->open()) {
            const SyncOptions wokenOptions{true, false, false};
            co_await self->pass(false, wokenOptions);
        }
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

// ---- error state -------------------------------------------------------------------------------

void Synchroniser::saveError(std::exception_ptr error, ErrorPhase phase) {
    auto labelOf = [this](const QString& sheet) { return neighbours_->sheetLabel(sheet); };
    std::exception_ptr shown = error;
    try {
        std::rethrow_exception(error);
    } catch (const StoreRecordException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName))
                shown = std::make_exception_ptr(StoreRecordException(e.sheetName, e.id, label));
        }
    } catch (const StoreSheetException& e) {
        if (!e.sheetLabel) {
            if (auto label = labelOf(e.sheetName))
                shown = std::make_exception_ptr(StoreSheetException(e.sheetName, label));
        }
    } catch (...) {
    }
    state_.message = UserError::getAndLogErrorMsg(shown, phase);
    state_.error = true;
    spawn(HomeScreenNotices::stateChanged());
}

DatasStats Synchroniser::stats() const {
    DatasStats stats;
    stats.running = cycleRunning;
    stats.secondsToNext = secondsToNext;
    stats.lastRun = lastRun;
    return stats;
}

}  // namespace gridlark
