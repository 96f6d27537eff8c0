#include "store/async/row_write_guard.h"

#include "store/async/async_store.h"
#include "store/front/sheet.h"
#include "store/front/store_exceptions.h"
#include "store/front/unimplemented_operation_error.h"

namespace gridlark {

namespace {

// Interim checks: the key checks only, until the constraint checks and the removal planning
// join the store.
class KeyOnlyRowWriteGuard : public RowWriteGuard {
public:
    explicit KeyOnlyRowWriteGuard(AsyncStore* store) : store_(store) {}

    Task<void> checkWrite(QString sheet, RawRow values, bool creating) override {
        if (!creating) co_return;
        auto metadatas = co_await store_->getMetadatas();
        const QString keyColumn = metadatas->descriptors.at(sheet).primaryKeyColumn;
        auto key = values.find(keyColumn);
        if (key != values.end() && co_await keyExists(sheet, key->second)) {
            throw StoreDuplicateKeyException(sheet, key->second);
        }
    }

    Task<bool> keyExists(QString sheet, QString key) override {
        auto metadatas = co_await store_->getMetadatas();
        const QString keyColumn = metadatas->descriptors.at(sheet).primaryKeyColumn;
        const QList<RawRow> rows = co_await store_->rawRows().loadRawDatas(sheet, false);
        for (const RawRow& row : rows) {
            auto cell = row.find(keyColumn);
            if (cell != row.end() && cell->second == key) co_return true;
        }
        co_return false;
    }

    Task<RemovalOutline> planRemoval(std::shared_ptr<const MetaDatas>, QString, QString, bool) override {
        throw UnimplementedOperationError::notAvailable(QStringLiteral("removeData"));
        co_return RemovalOutline{};
    }

private:
    AsyncStore* store_;
};

}  // namespace

std::unique_ptr<RowWriteGuard> RowWriteGuard::forStore(AsyncStore* store) {
    return std::make_unique<KeyOnlyRowWriteGuard>(store);
}

}  // namespace gridlark
