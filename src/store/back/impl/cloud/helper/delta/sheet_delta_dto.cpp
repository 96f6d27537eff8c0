/*
 * Converts the sheet synchronisation messages between JSON and the structs that the delta cache
 * applies. Reading goes from the whole reply down to each change, and a value of the wrong kind
 * ends it with a JsonTypeError, so no half-read reply is returned. The small readers at the top
 * put the record and key into that error. Writing leaves out optional values that are not set.
 */
#include "store/back/impl/cloud/helper/delta/sheet_delta_dto.h"

#include "platform/json.h"
#include "platform/json_members.h"
#include "store/files/file_update.h"

#include <limits>

namespace gridlark {

namespace {

// Builds messages such as "CellChangeDTO.row: an integer expected". It never returns, so callers
// may use the checked value right after the call.
[[noreturn]] void fail(const char* record, const char* key, const char* expected) {
    throw JsonTypeError(std::string(record) + "." + key + ": " + expected + " expected");
}

const Json* deltaMember(const Json& json, const char* key) { return jsonMember(json, key); }

qint64 requiredInt(const Json& json, const char* record, const char* key) {
    return jsonRequiredInt(json, key, [record](const char* name) { fail(record, name, "an integer"); });
}

std::optional<qint64> optionalInt(const Json& json, const char* record, const char* key) {
    return jsonOptionalInt(json, key, [record](const char* name) { fail(record, name, "an integer"); });
}

std::optional<QString> optionalText(const Json& json, const char* record, const char* key) {
    return jsonOptionalText(json, key, [record](const char* name) { fail(record, name, "a string"); });
}

// Letter case is ignored, so "INSERT" and "insert" read alike, and the upper-case names that
// toJson writes can be read back. An unknown text is cut to 40 UTF-16 units to keep the error
// short.
ChangeTypeDTO changeTypeOf(const QString& text) {
    const QString lower = text.toLower();
    if (lower == QLatin1String("insert")) return ChangeTypeDTO::insert;
    if (lower == QLatin1String("update")) return ChangeTypeDTO::update;
    if (lower == QLatin1String("delete")) return ChangeTypeDTO::delete_;
    throw JsonTypeError("CellChangeDTO.type: unknown change type " + text.left(40).toStdString());
}

}  // namespace

// Column -1 passes for a delete alone, where SheetDeltaCache takes it as the removal of the whole
// row. Row 5 with column -1 is thus valid for a delete and refused for an insert or update. The
// upper limit is what an int holds.
bool isCellPosition(qint64 row, qint64 col, ChangeTypeDTO type) {
    constexpr qint64 kLast = std::numeric_limits<int>::max();
    const qint64 lowestCol = type == ChangeTypeDTO::delete_ ? -1 : 0;
    return row >= 0 && row <= kLast && col >= lowestCol && col <= kLast;
}

QString changeTypeName(ChangeTypeDTO type) {
    switch (type) {
    case ChangeTypeDTO::insert: return QStringLiteral("INSERT");
    case ChangeTypeDTO::update: return QStringLiteral("UPDATE");
    case ChangeTypeDTO::delete_: return QStringLiteral("DELETE");
    }
    // Reached only by a value that matches no case above.
    return {};
}

CellChangeDTO CellChangeDTO::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonTypeError("CellChangeDTO: an object expected");
    CellChangeDTO change;
    const qint64 row = requiredInt(json, "CellChangeDTO", "row");
    const qint64 col = requiredInt(json, "CellChangeDTO", "col");
    change.oldValue = optionalText(json, "CellChangeDTO", "oldValue");
    change.newValue = optionalText(json, "CellChangeDTO", "newValue");
    const std::optional<QString> type = optionalText(json, "CellChangeDTO", "type");
    if (!type) fail("CellChangeDTO", "type", "a string");
    change.type = changeTypeOf(*type);
    // Needs the type read first, since the lowest column depends on it, and must precede the
    // casts: row 4294967296 narrowed to a 32-bit int would become 0 and name a real row.
    if (!isCellPosition(row, col, change.type)) fail("CellChangeDTO", "row", "a cell position");
    change.row = int(row);
    change.col = int(col);
    return change;
}

Json CellChangeDTO::toJson() const {
    Json json = Json::object();
    json["row"] = row;
    json["col"] = col;
    if (oldValue) json["oldValue"] = oldValue->toStdString();
    // A set but empty text is still written: for an update the cache clears the cell on an empty
    // newValue and does nothing without one.
    if (newValue) json["newValue"] = newValue->toStdString();
    json["type"] = changeTypeName(type).toStdString();
    return json;
}

Json SheetSyncRequestDTO::toJson() const {
    Json json = Json::object();
    json["sheetId"] = sheetId;
    if (lastKnownVersion) json["lastKnownVersion"] = *lastKnownVersion;
    if (appVersion) json["appVersion"] = appVersion->toStdString();
    return json;
}

SheetDeltaDTO SheetDeltaDTO::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonTypeError("SheetDeltaDTO: an object expected");
    SheetDeltaDTO delta;
    delta.sheetId = requiredInt(json, "SheetDeltaDTO", "sheetId");
    delta.version = requiredInt(json, "SheetDeltaDTO", "version");
    if (const Json* changes = deltaMember(json, "changes")) {
        if (!changes->is_array()) fail("SheetDeltaDTO", "changes", "an array");
        delta.changes.reserve(qsizetype(changes->size()));
        // The order of the reply is kept, because a row inserted or removed shifts the positions
        // that later changes refer to. One malformed change throws and rejects the whole reply.
        for (const Json& change : *changes) delta.changes.append(CellChangeDTO::fromJson(change));
    }
    if (const Json* full = deltaMember(json, "isFullSync")) {
        if (!full->is_boolean()) fail("SheetDeltaDTO", "isFullSync", "a boolean");
        delta.isFullSync = full->get<bool>();
    }
    delta.totalChanges = optionalInt(json, "SheetDeltaDTO", "totalChanges");
    delta.previousVersion = optionalInt(json, "SheetDeltaDTO", "previousVersion");
    delta.syncType = optionalText(json, "SheetDeltaDTO", "syncType");
    delta.checksum = optionalText(json, "SheetDeltaDTO", "checksum");
    delta.metadatasCode = optionalText(json, "SheetDeltaDTO", "metadatasCode");
    delta.metadatasMessage = optionalText(json, "SheetDeltaDTO", "metadatasMessage");
    return delta;
}

Json SheetDeltaDTO::toJson() const {
    Json json = Json::object();
    json["sheetId"] = sheetId;
    json["version"] = version;
    // Starts as an array so that a reply without changes is written as [] and not as null.
    Json list = Json::array();
    for (const CellChangeDTO& change : changes) list.push_back(change.toJson());
    json["changes"] = std::move(list);
    json["isFullSync"] = isFullSync;
    if (totalChanges) json["totalChanges"] = *totalChanges;
    if (previousVersion) json["previousVersion"] = *previousVersion;
    if (syncType) json["syncType"] = syncType->toStdString();
    if (checksum) json["checksum"] = checksum->toStdString();
    if (metadatasCode) json["metadatasCode"] = metadatasCode->toStdString();
    if (metadatasMessage) json["metadatasMessage"] = metadatasMessage->toStdString();
    return json;
}

}  // namespace gridlark
