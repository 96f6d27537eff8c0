#pragma once
// The records of the sheet synchronisation call: what the client asks ("since which version")
// and the cell changes the service answers with.
#include "platform/json_fwd.h"

#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

enum class ChangeTypeDTO { insert, update, delete_ };

// The name in upper case, as the service writes it ("INSERT", "UPDATE", "DELETE").
QString changeTypeName(ChangeTypeDTO type);

// Whether a change may name that cell: a row and a column from 0 that an int holds, or the
// column -1 (the whole row) on a deletion.
bool isCellPosition(qint64 row, qint64 col, ChangeTypeDTO type);

struct CellChangeDTO {
    int row = 0;
    // -1 on a deletion stands for the whole row.
    int col = 0;
    std::optional<QString> oldValue;
    std::optional<QString> newValue;
    ChangeTypeDTO type = ChangeTypeDTO::update;

    // Throws JsonTypeError for a missing member, a member of another type, an unknown type name
    // or a position that is not a cell's (see isCellPosition).
    static CellChangeDTO fromJson(const Json& json);
    Json toJson() const;
    friend bool operator==(const CellChangeDTO&, const CellChangeDTO&) = default;
};

struct SheetSyncRequestDTO {
    qint64 sheetId = 0;
    std::optional<qint64> lastKnownVersion;
    std::optional<QString> appVersion;

    Json toJson() const;
};

struct SheetDeltaDTO {
    qint64 sheetId = 0;
    qint64 version = 0;
    QList<CellChangeDTO> changes;
    bool isFullSync = false;
    std::optional<qint64> totalChanges;
    std::optional<qint64> previousVersion;
    std::optional<QString> syncType;
    std::optional<QString> checksum;
    std::optional<QString> metadatasCode;
    std::optional<QString> metadatasMessage;

    static SheetDeltaDTO fromJson(const Json& json);
    Json toJson() const;
};

}  // namespace gridlark
