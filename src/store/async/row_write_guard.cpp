#include "store/async/row_write_guard.h"

#include "store/async/cascade_planner.h"
#include "store/async/write_checks.h"

namespace gridlark {

namespace {

// The write checks and the removal planning over the store's local rows. Each call reads the
// rows afresh: a write must see every record queued before it.
class StoreRowWriteGuard : public RowWriteGuard {
public:
    explicit StoreRowWriteGuard(AsyncStore* store) : rows_(store), checks_(&rows_), planner_(&rows_, &checks_) {}

    Task<void> checkWrite(QString sheet, RowValues values, bool creating) override {
        ConstraintCheckOptions options;
        options.creating = creating;
        co_await checks_._checkConstraints(sheet, values, false, options);
    }

    Task<bool> keyExists(QString sheet, QString key) override {
        const std::shared_ptr<RawRowsMemo> noMemo;
        const std::shared_ptr<RowsByKeyMemo> noKeyMemo;
        co_return co_await checks_._keyExists(sheet, key, false, noMemo, noKeyMemo);
    }

    Task<RemovalOutline> planRemoval(std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                     bool withReferencesToClear) override {
        auto plan = std::make_shared<RemovalPlan>();
        if (withReferencesToClear) plan->referencesToClear = QList<ReferenceToClear>();
        // One memo for the plan and its check, so both judge the same rows.
        auto memo = std::make_shared<RawRowsMemo>();
        co_await planner_.prepareCascadeRemove(plan, metadatas, sheet, key, true, memo);
        co_await planner_.checkRemovePrevented(plan->items, true, memo);
        co_return RemovalOutline{plan->items, plan->referencesToClear.value_or(QList<ReferenceToClear>())};
    }

private:
    AsyncWriteCheckStore rows_;
    WriteChecks checks_;
    CascadePlanner planner_;
};

}  // namespace

std::unique_ptr<RowWriteGuard> RowWriteGuard::forStore(AsyncStore* store) {
    return std::make_unique<StoreRowWriteGuard>(store);
}

}  // namespace gridlark
