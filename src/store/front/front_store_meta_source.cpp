/*
 * Answers the constraint engine's questions from the open store: a descriptor is loaded and
 * awaited, while a cell is read from the sheet's cached rows without waiting.
 */
#include "store/front/front_store_meta_source.h"

#include "store/async/async_store.h"
#include "model/sheet_datas.h"

namespace gridlark {

Task<std::shared_ptr<const SheetDescriptor>> FrontStoreMetaSource::descriptor(QString sheet) {
    co_return co_await store_->loadDescriptor(sheet);
}

Task<std::optional<QString>> FrontStoreMetaSource::field(QString sheet, QString key, QString column) {
    auto datas = store_->getSheetDatas(sheet);
    const SheetRow* row = datas->getDataByPrimaryKey(key);
    // A missing row and a missing cell both give no value; a cell that is there gives its raw
    // value, even an empty one.
    if (!row) co_return std::nullopt;
    auto cell = row->find(column);
    if (cell == row->end()) co_return std::nullopt;
    co_return std::optional<QString>(cell->second.rawValue());
}

}  // namespace gridlark
