#pragma once
// The reference constraint engine's view of the open spreadsheet: its schema and its cached
// rows.
#include "store/engines/reference_constraint_engine.h"

#include <memory>

namespace gridlark {

class AsyncStore;

class FrontStoreMetaSource : public ReferenceMetaSource {
public:
    explicit FrontStoreMetaSource(std::shared_ptr<AsyncStore> store) : store_(std::move(store)) {}

    Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) override;
    // The row's cell from the cached sheet; an uncached sheet raises UnavailableSheetsException.
    Task<std::optional<QString>> field(QString sheet, QString key, QString column) override;

private:
    std::shared_ptr<AsyncStore> store_;
};

}  // namespace gridlark
