#pragma once
// The sheet synchronisation call: the cell changes of one sheet since a version the client
// knows, or the whole sheet as insert changes when no version is given.
#include "platform/async.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_dto.h"

#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

class SheetSyncService {
public:
    explicit SheetSyncService(std::shared_ptr<CloudAccount> account);
    // Status 200: the reply; any other status: BackStoreHttpException without body.
    Task<SheetDeltaDTO> sync(std::optional<QString> appVersion, std::optional<qint64> lastKnownVersion,
                             qint64 sheetId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
