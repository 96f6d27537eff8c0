#pragma once
// The sheet synchronisation call: the cell changes of one sheet since a version the client
// knows, or the whole sheet as insert changes when no version is given.
#include "platform/async.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_dto.h"

#include <QByteArray>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

// The text of a reply read into its record: the service's usual form by a fast reader, anything
// else by the strict one. Throws JsonParseError or JsonTypeError as SheetDeltaDTO::fromJson does,
// and JsonParseError for an object that names a member twice.
SheetDeltaDTO parseSheetDelta(const QByteArray& bytes);

class SheetSyncService {
public:
    explicit SheetSyncService(std::shared_ptr<CloudAccount> account);
    // Status 200: the reply; any other status: BackStoreHttpException without body.
    Task<SheetDeltaDTO> sync(std::optional<QString> appVersion, std::optional<qint64> lastKnownVersion, qint64 sheetId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
