// The synchroniser's pass over the queue under the service lock, the acknowledgement that takes a
// record the service holds off the queue, the revision check that reloads what moved on the
// service, and the retry of a refused record.
#include "store/async/synchroniser.h"

#include "errors/app_exception.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "model/sheet.h"
#include "platform/logger.h"
#include "store/async/live_manager.h"
#include "utils/home_screen_notices.h"
#include "utils/user_error.h"

namespace gridlark {

namespace {

const QString kPassMetadatasServiceSheet = QStringLiteral("_METADATAS");

std::optional<QString> passStackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        if (!e.stackTrace().isEmpty()) return e.stackTrace().toString();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

// ---- the pass ------------------------------------------------------------------------------------

Task<void> Synchroniser::synchronize() {
    auto guard = co_await lock_.lock();
    co_await pass(false);
}

Task<void> Synchroniser::pass(bool onlyFirst, SyncOptions options) {
    Neighbours& neighbours = *neighbours_;
    std::exception_ptr failure;
    try {
        if (neighbours.serviceReachable()) {
            Logger::debug(QStringLiteral("apply updates"));
            QList<FileUpdate> queue = co_await neighbours.queued();
            const bool wasEmpty = queue.isEmpty();
            if (onlyFirst) {
                if (!queue.isEmpty()) {
                    const FileUpdate head = queue.constFirst();
                    co_await neighbours.send(head);
                    co_await acknowledge(head);
                }
            } else {
                // Each record's revision check brings the sheet copies up to date (the next
                // record's checks and checksum need them), but a sheet's cache is rebuilt once,
                // after the last record: rebuilding it per record made a pass quadratic. For the
                // same reason the copies are held in memory and written to the folder now and
                // then rather than whole after every record; the service has what they lack.
                neighbours.beginPass();
                std::exception_ptr passFailure;
                try {
                    co_await drain(std::move(queue), options.forcePastCancellable);
                } catch (...) {
                    passFailure = std::current_exception();
                }
                std::exception_ptr rebuildFailure;
                try {
                    co_await neighbours.rebuildAfterPass();
                } catch (...) {
                    rebuildFailure = std::current_exception();
                }
                // Written on every way out of the pass, the rebuild's own copy included.
                co_await neighbours.releaseCopies();
                if (passFailure) {
                    if (rebuildFailure) {
                        try {
                            std::rethrow_exception(rebuildFailure);
                        } catch (const std::exception& e) {
                            Logger::debug(QStringLiteral("sheet rebuild after a failed pass: ") + errorText(e));
                        } catch (...) {
                        }
                    }
                    std::rethrow_exception(passFailure);
                }
                if (rebuildFailure) std::rethrow_exception(rebuildFailure);
            }
            if (options.gridSelfRefreshingMode) {
                notifiedRevision = spreadsheetRevision;
            } else {
                if (wasEmpty) co_await checkAndRefresh();
                if (spreadsheetRevision != notifiedRevision) {
                    spawn(LiveManager::instance().updateLiveEditors());
                    notifiedRevision = spreadsheetRevision;
                }
            }
        }
        state_.error = false;
        state_.update.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (neighbours.serviceReachable()) {
        std::exception_ptr inner = failure;
        try {
            std::rethrow_exception(failure);
        } catch (const UpdateException& e) {
            state_.update = *e.update;
            inner = e.error;
        } catch (...) {
        }
        Logger::error(QStringLiteral("AsyncStore ERROR  ") + errorText(inner), passStackOf(inner));
        saveError(inner, ErrorPhase::update);
    }
    if (!options.silentMode) {
        if (options.gridSelfRefreshingMode) std::rethrow_exception(failure);
        spawn(LiveManager::instance().updateLiveEditors());
    }
}

Task<bool> Synchroniser::retry(bool skip) {
    // The skip and the send are one critical section: a pass running meanwhile could otherwise
    // send the very record the user asked to drop.
    auto guard = co_await lock_.lock();
    if (skip) {
        const QList<FileUpdate> queue = co_await neighbours_->queued();
        if (!queue.isEmpty()) {
            Logger::debug(QStringLiteral("skip record ") + queue.first().toString());
            co_await acknowledge(queue.first());
            co_await neighbours_->reloadAfterDropped(queue);
        }
    }
    const SyncOptions syncOptions{true, true, true};
    co_await pass(true, syncOptions);
    co_return true;
}

// ---- acknowledgements ----------------------------------------------------------------------------

Task<void> Synchroniser::acknowledge(FileUpdate record) {
    std::function<Task<void>()> dequeuing = [this, record]() -> Task<void> { co_await neighbours_->dequeue(record); };
    co_await acknowledgeThenCheck(dequeuing);
}

Task<void> Synchroniser::acknowledgeRun(QList<FileUpdate> run) {
    std::function<Task<void>()> dequeuing = [this, run]() -> Task<void> { co_await neighbours_->dequeueRun(run); };
    co_await acknowledgeThenCheck(dequeuing);
}

Task<void> Synchroniser::acknowledgeThenCheck(std::function<Task<void>()> dequeuing) {
    std::function<Task<void>()> underLock = [this, dequeuing]() -> Task<void> {
        if (!neighbours_->serviceReachable()) {
            co_await dequeuing();
            co_await checkAndRefresh(true);
            co_return;
        }
        // The revision check's first request goes out before the acknowledgement is written, so
        // that the service answers it while the disk syncs. Its answer is read, and anything
        // refreshed, only once the records have left the queue: a refresh never lays a sent
        // record over rows that already hold it.
        Task<SpreadsheetInfos> asking = neighbours_->askSpreadsheetInfos();
        std::exception_ptr ackFailure;
        try {
            co_await dequeuing();
        } catch (...) {
            ackFailure = std::current_exception();
        }
        if (ackFailure) {
            // The request is let finish before its frame goes; its answer no longer matters.
            try {
                co_await std::move(asking);
            } catch (...) {
            }
            std::rethrow_exception(ackFailure);
        }
        co_await checkAndRefreshWith(std::move(asking), true);
    };
    co_await neighbours_->holdingCaches(underLock);
}

// ---- revision check ------------------------------------------------------------------------------

Task<void> Synchroniser::checkAndRefresh(bool synchronizedMode) {
    if (!neighbours_->serviceReachable()) co_return;
    Task<SpreadsheetInfos> asking = neighbours_->askSpreadsheetInfos();
    co_await checkAndRefreshWith(std::move(asking), synchronizedMode);
}

Task<void> Synchroniser::checkAndRefreshWith(Task<SpreadsheetInfos> asking, bool synchronizedMode) {
    Neighbours& neighbours = *neighbours_;
    const std::optional<QString> previous = spreadsheetRevision;
    std::shared_ptr<const SpreadsheetInfos> infos;
    int refusal = 0;
    try {
        SpreadsheetInfos fresh = co_await std::move(asking);
        infos = std::make_shared<const SpreadsheetInfos>(std::move(fresh));
    } catch (const BackStoreHttpException& e) {
        refusal = e.statusCode;
        if (refusal != 403 && refusal != 404) throw;
    }
    const QString spreadsheetId = neighbours.spreadsheetId();
    if (refusal == 403) {
        co_await HomeScreenNotices::sheetStoreForbidden(spreadsheetId);
        throw BackStoreHttpException(403);
    }
    if (refusal == 404) {
        co_await HomeScreenNotices::sheetStoreNotFound(spreadsheetId);
        throw BackStoreHttpException(404);
    }
    neighbours.keepSpreadsheetInfos(infos);
    spreadsheetRevision = infos->revision;
    Logger::debug((previous == spreadsheetRevision ? QStringLiteral("revision NOT changed ! ")
                                                   : QStringLiteral("revision changed ! ")) +
                  infos->revision);

    const std::optional<QString> schemaRevision = neighbours.metadatasRevision();
    bool schemaChanged = !schemaRevision;
    if (!schemaChanged && neighbours.serviceReachable()) {
        auto listed = infos->sheets.find(kPassMetadatasServiceSheet);
        schemaChanged = listed == infos->sheets.end() || listed->second.revision != *schemaRevision;
    }
    if (schemaChanged) co_await neighbours.loadMetadatas(!neighbours.serviceReachable());
    co_await neighbours.followRevisions(infos, schemaChanged, synchronizedMode);
    const QString outcome = neighbours.metadatasOutcome();
    std::shared_ptr<const SpreadsheetInfos> kept = neighbours.spreadsheetInfos();
    co_await HomeScreenNotices::sheetStoreUpdated(kept, outcome);
}

void Synchroniser::logSheetMismatch() const {
    // The schema and the service may disagree on the sheets; that is reported, never mended here
    // by deleting anything on the service.
    auto metadatas = neighbours_->cachedMetadatas();
    auto infos = neighbours_->spreadsheetInfos();
    if (!metadatas || !infos) return;
    QStringList onlyInSchema;
    QStringList onlyOnService;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        if (!infos->sheets.contains(code)) onlyInSchema << code;
    }
    for (const auto& [name, summary] : infos->sheets) {
        if (name != kPassMetadatasServiceSheet && !metadatas->descriptors.contains(name)) onlyOnService << name;
    }
    if (!onlyInSchema.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in metadatas and NOT in spreadsheetInfos : [") +
                      onlyInSchema.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    if (!onlyOnService.isEmpty()) {
        Logger::debug(QStringLiteral("Sheet found in spreadsheetInfos and NOT in METADATAS : [") +
                      onlyOnService.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
}

}  // namespace gridlark
