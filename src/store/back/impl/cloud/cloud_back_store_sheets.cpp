// Reading the sheets of the open spreadsheet: each service sheet is kept as a synchronised copy
// that the service's changes since its version are applied to; any disagreement with the
// service's checksum throws the copy away for one whole read.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "platform/worker.h"
#include "store/back/owning_store.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/impl/cloud/transactional_update.h"
#include "errors/app_exception.h"
#include "utils/app_version.h"
#include "platform/logger.h"

#include <QThreadPool>
#include <set>
#include <utility>

namespace gridlark {

namespace {

const QString kMetadatasSheet = QStringLiteral("_METADATAS");

Task<SheetDeltaDTO> syncing(SheetSyncService service, std::optional<QString> appVersion, std::optional<qint64> version,
                            qint64 sheetId) {
    auto call = service.sync(std::move(appVersion), version, sheetId);
    co_return co_await std::move(call);
}

// A whole sheet (a million cells for a large one) becomes a copy on a worker thread, so that the
// window stays responsive; the copy is handed over whole. The reply's changes are freed there
// too: releasing a million texts is a stall of its own. Throws what the apply throws.
Task<std::shared_ptr<SheetDeltaCache>> wholeSheetCopy(std::optional<qint64> fromVersion, SheetDeltaDTO reply) {
    SheetDeltaCache::logWholeApply(fromVersion, reply);
    auto building = runOnWorker([reply = std::move(reply)]() mutable {
        std::exception_ptr failure;
        std::shared_ptr<SheetDeltaCache> built;
        try {
            built = std::make_shared<SheetDeltaCache>(SheetDeltaCache::builtFromWholeSheet(reply));
        } catch (...) {
            failure = std::current_exception();
        }
        reply.changes = {};
        if (failure) std::rethrow_exception(failure);
        return built;
    });
    std::shared_ptr<SheetDeltaCache> built = co_await std::move(building);
    co_return built;
}

// Above this many changes a reply is applied on a worker thread, whatever the sheet's size.
constexpr qsizetype kChangesAppliedInPlace = 2000;

// A reply applied to a sheet's copy. A large sheet's copy is left as it is and the reply applied
// to a copy of it on a worker thread (the rows it leaves alone are shared): copying the list of
// rows and moving rows walk every row. Throws what the apply throws.
Task<std::shared_ptr<SheetDeltaCache>> appliedCopy(std::shared_ptr<SheetDeltaCache> base, SheetDeltaDTO reply) {
    if (base->matrix().size() < kSheetRowsBuiltInPlace && reply.changes.size() < kChangesAppliedInPlace) {
        base->applyUpdatesAndConvertToMatrix(reply);
        co_return base;
    }
    base->logApplyOf(reply);
    auto applying = runOnWorker(
        [base = std::shared_ptr<const SheetDeltaCache>(std::move(base)), reply = std::move(reply)]() mutable {
            std::exception_ptr failure;
            std::shared_ptr<SheetDeltaCache> applied;
            try {
                applied = std::make_shared<SheetDeltaCache>(base->appliedQuietly(reply));
            } catch (...) {
                failure = std::current_exception();
            }
            reply.changes = {};
            if (failure) std::rethrow_exception(failure);
            return applied;
        });
    std::shared_ptr<SheetDeltaCache> applied = co_await std::move(applying);
    co_return applied;
}

// Puts a sheet's new copy in its slot. The copy it replaces is freed on a worker thread when
// nothing else holds it: freeing a large sheet's million texts takes longer than the window may
// wait.
void replaceCopy(std::shared_ptr<SheetDeltaCache>& slot, std::shared_ptr<SheetDeltaCache> fresh) {
    std::shared_ptr<SheetDeltaCache> previous = std::exchange(slot, std::move(fresh));
    QThreadPool* pool = workerPool();  // none once the process is ending
    if (pool && previous && previous.use_count() == 1 && previous->matrix().size() >= kSheetRowsBuiltInPlace) {
        pool->start([previous = std::move(previous)]() mutable { previous.reset(); });
    }
}

// The update travels in the coroutine's frame: it must outlive the call.
Task<void> sendingBatch(TransactionalUpdate update, QList<BatchOperation> operations, QString checksum,
                        std::optional<QString> appVersion) {
    auto call = update.execute(std::move(operations), std::move(checksum), std::move(appVersion));
    co_await std::move(call);
}

// What a read keeps of a reply once its changes have been handed on.
struct ReplyFacts {
    bool isFullSync = false;
    std::optional<QString> checksum;
    std::optional<QString> metadatasCode;
    explicit ReplyFacts(const SheetDeltaDTO& reply)
        : isFullSync(reply.isFullSync), checksum(reply.checksum), metadatasCode(reply.metadatasCode) {}
};

}  // namespace

CloudBackStore::~CloudBackStore() {
    for (auto& [sheetId, copy] : deltaCaches_) replaceCopy(copy, nullptr);
}

std::shared_ptr<const SheetDeltaCache> CloudBackStore::deltaCache(qint64 sheetId) const {
    auto it = deltaCaches_.find(sheetId);
    return it == deltaCaches_.end() ? nullptr : it->second;
}

void CloudBackStore::forgetSheetCopy(const QString& sheet) {
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) return;
    auto it = deltaCaches_.find(*sheetId);
    if (it == deltaCaches_.end()) return;
    // A read under way keeps its own reference and puts its result back in a new slot.
    replaceCopy(it->second, nullptr);
    deltaCaches_.erase(it);
}

const SheetGrid* CloudBackStore::keptSheetRows(const QString& sheet) const {
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) return nullptr;
    auto it = deltaCaches_.find(*sheetId);
    return it == deltaCaches_.end() || !it->second ? nullptr : &it->second->matrix();
}

Task<QStringList> CloudBackStore::getSheetNames() {
    co_await ensureSpreadsheetInfos();
    QStringList names;
    for (const auto& [name, id] : _getSheetsId()) names << name;
    co_return names;
}

Task<SheetGrid> CloudBackStore::getMetadatasDatasRows() {
    const QString appVersion = co_await AppVersion::getMajorMinor();
    const std::optional<QString> version = appVersion;
    co_return co_await getRawSheet(kMetadatasSheet, version);
}

Task<SheetGrid> CloudBackStore::getRawSheet(QString sheet) {
    const std::optional<QString> anyVersion;
    co_return co_await getRawSheet(sheet, anyVersion);
}

Task<SheetDeltaDTO> CloudBackStore::syncSheet(std::optional<QString> appVersion, std::optional<qint64> version,
                                              qint64 sheetId) {
    auto operation = syncing(SheetSyncService(account()), std::move(appVersion), version, sheetId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<SheetGrid> CloudBackStore::getRawSheet(QString sheet, std::optional<QString> appVersion) {
    Logger::debug(QStringLiteral("Cloud getRawSheet ") + sheet);
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> sheetId = _getSheetFileId(sheet);
    if (!sheetId) co_return SheetGrid();
    auto guard = co_await sheetReadLock_.lock();
    const bool isMetadatas = sheet == kMetadatasSheet;

    auto handOver = [this, isMetadatas](const ReplyFacts& reply) {
        auto store = owningStore();
        if (!store) return;
        if (isMetadatas) store->keepMetadatasCode(reply.metadatasCode);
        store->countSheetDownload(reply.isFullSync);
    };

    std::shared_ptr<SheetDeltaCache>& slot = deltaCaches_[*sheetId];
    if (!slot) slot = std::make_shared<SheetDeltaCache>();
    std::shared_ptr<SheetDeltaCache> cache = slot;
    // The schema is always read whole.
    const std::optional<qint64> version = isMetadatas ? std::nullopt : cache->version();
    SheetDeltaDTO reply = co_await syncSheet(appVersion, version, *sheetId);
    const ReplyFacts facts(reply);

    bool applied = false;
    if (reply.isFullSync) {
        const std::optional<qint64> fromVersion = cache->version();
        cache.reset();
        cache = co_await wholeSheetCopy(fromVersion, std::move(reply));
        replaceCopy(deltaCaches_[*sheetId], cache);
        applied = true;
    } else {
        try {
            std::shared_ptr<SheetDeltaCache> base = std::exchange(cache, nullptr);
            cache = co_await appliedCopy(std::move(base), std::move(reply));
            std::shared_ptr<SheetDeltaCache>& current = deltaCaches_[*sheetId];
            if (cache != current) replaceCopy(current, cache);
            applied = true;
        } catch (const std::exception&) {
            Logger::error(QStringLiteral(
                "****** Inconsistent datas (error during matrix partial update). Performing full synchronization"));
        }
    }
    if (applied) {
        if (facts.checksum && *facts.checksum == cache->computeChecksum()) {
            handOver(facts);
            co_return SheetGrid(cache->matrix());
        }
        Logger::error(QStringLiteral("****** Inconsistent datas. Performing full synchronization"));
    }

    // One whole read, never repeated.
    cache.reset();
    replaceCopy(deltaCaches_[*sheetId], std::make_shared<SheetDeltaCache>());
    SheetDeltaDTO full = co_await syncSheet(appVersion, std::nullopt, *sheetId);
    const ReplyFacts fullFacts(full);
    std::shared_ptr<SheetDeltaCache> fresh;
    if (full.isFullSync) {
        fresh = co_await wholeSheetCopy(std::nullopt, std::move(full));
    } else {
        auto empty = std::make_shared<SheetDeltaCache>();
        fresh = co_await appliedCopy(std::move(empty), std::move(full));
    }
    replaceCopy(deltaCaches_[*sheetId], fresh);
    const QString checksum = fresh->computeChecksum();
    Logger::debug(QStringLiteral("checksum : ") + checksum + QStringLiteral(" serverChecksum : ") +
                  fullFacts.checksum.value_or(QStringLiteral("null")));
    if (fullFacts.checksum != checksum) {
        // Returning rows the service disagrees with would let them reach the local copy; the
        // next read starts again from a whole sheet.
        fresh.reset();
        replaceCopy(deltaCaches_[*sheetId], nullptr);
        deltaCaches_.erase(*sheetId);
        throw AppException(QStringLiteral("Inconsistent data for the sheet ") + sheet +
                           QStringLiteral(" after a full synchronization"));
    }
    handOver(fullFacts);
    co_return SheetGrid(fresh->matrix());
}

Task<std::vector<CloudBackStore::MovedCopy>> CloudBackStore::_movingCopies(QList<BatchOperation> operations) {
    auto isColumnChange = [](const BatchOperation& op) {
        return op.type == QLatin1String("INSERT_COLUMN") || op.type == QLatin1String("MOVE_COLUMN") ||
               op.type == QLatin1String("DELETE_COLUMN");
    };
    std::map<qint64, QList<BatchOperation>> changes;
    std::set<qint64> otherwise;
    for (const BatchOperation& op : operations) {
        if (isColumnChange(op)) {
            changes[op.sheetId].append(op);
            continue;
        }
        if (op.sheetId != 0) otherwise.insert(op.sheetId);
        if (op.sheetName) {
            if (const std::optional<qint64> id = _getSheetFileId(*op.sheetName)) otherwise.insert(*id);
        }
        if (op.deleteRows) {
            for (const RowDeleteInfo& row : *op.deleteRows) otherwise.insert(row.sheetId);
        }
    }
    std::vector<MovedCopy> result;
    for (auto& [sheetId, list] : changes) {
        if (otherwise.count(sheetId)) continue;
        auto it = deltaCaches_.find(sheetId);
        if (it == deltaCaches_.end() || !it->second || !it->second->version()) continue;
        MovedCopy copy{sheetId, it->second, it->second->version(), nullptr};
        // The service gives each sheet that a batch changes the next version. Should another
        // write come in between, that version is not this copy's: the service then answers the
        // next read whole, or its checksum disagrees with the copy, which is then read again.
        const qint64 next = *copy.fromVersion + 1;
        // The matrix as it stands now, shared: a read that changes the copy meanwhile changes
        // its own matrix, never this one.
        auto move = [matrix = it->second->matrix(), list = list, next] {
            return std::make_shared<SheetDeltaCache>(SheetDeltaCache::withColumnChanges(matrix, list, next));
        };
        try {
            if (it->second->matrix().size() < kSheetRowsBuiltInPlace) {
                copy.moved = move();
            } else {
                copy.moved = co_await runOnWorker(std::move(move));
            }
        } catch (const std::exception& error) {
            // The copy stays as it is: the next read brings the sheet whole.
            Logger::error(QStringLiteral("column changes not carried to the copy: ") + QString::fromUtf8(error.what()));
            continue;
        }
        result.push_back(std::move(copy));
    }
    co_return result;
}

Task<void> CloudBackStore::_sendBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck,
                                      std::optional<QString> appVersion) {
    Task<std::vector<MovedCopy>> moving = _movingCopies(operations);
    std::exception_ptr failure;
    try {
        auto call = sendingBatch(TransactionalUpdate(account(), batchCheck), std::move(operations), std::move(checksum),
                                 std::move(appVersion));
        co_await callService(std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    std::vector<MovedCopy> moved = co_await std::move(moving);
    if (failure) std::rethrow_exception(failure);
    if (moved.empty()) co_return;
    auto guard = co_await sheetReadLock_.lock();
    for (MovedCopy& copy : moved) {
        auto it = deltaCaches_.find(copy.sheetId);
        if (it == deltaCaches_.end() || it->second != copy.from || it->second->version() != copy.fromVersion) continue;
        copy.from.reset();
        replaceCopy(it->second, std::move(copy.moved));
    }
}

}  // namespace gridlark
