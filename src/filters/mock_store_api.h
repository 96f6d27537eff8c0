#pragma once
// The store of a dry run: it keeps no rows and answers every sheet of the schema with one
// made-up row, so that an expression can be checked before it is accepted.
#include "filters/store_api.h"

#include <QString>
#include <memory>

namespace gridlark {

struct MetaDatas;

class MockStoreApi : public StoreApi {
public:
    explicit MockStoreApi(std::shared_ptr<const MetaDatas> metadatas);

    const std::shared_ptr<const MetaDatas>& metadatas() const { return metadatas_; }

    // One sample row of the sheet: "0" in NUMBER columns, "DATE('2024-01-01')" in DATE columns
    // (which therefore read as no date), "sample" elsewhere. Raises UnavailableSheetsException
    // for a sheet the schema lacks.
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override;

private:
    std::shared_ptr<const MetaDatas> metadatas_;
};

}  // namespace gridlark
