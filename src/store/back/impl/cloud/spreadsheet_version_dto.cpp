/*
 * Reads one version record from JSON through RecordReader and writes the same four members back.
 */
#include "store/back/impl/cloud/spreadsheet_version_dto.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"

namespace gridlark {

SpreadsheetVersionDTO SpreadsheetVersionDTO::fromJson(const Json& json) {
    const RecordReader reader(json, "version");
    SpreadsheetVersionDTO dto;
    dto.id = reader.requiredInt("id");
    dto.versionName = reader.textOr("versionName");
    dto.createdAt = reader.optionalTime("createdAt", true);
    // An answer without a count gives 0, so callers cannot tell an unknown count from a snapshot
    // without sheets.
    dto.sheetCount = reader.intOr("sheetCount", 0);
    return dto;
}

Json SpreadsheetVersionDTO::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["versionName"] = toStd(versionName);
    json["createdAt"] = timeToJson(createdAt);
    json["sheetCount"] = sheetCount;
    return json;
}

}  // namespace gridlark
