#pragma once
// One remembered spreadsheet of the home screen: enough to list it and reopen it at start-up.
#include "platform/json_fwd.h"

#include <QHash>
#include <QString>
#include <optional>

namespace gridlark {

struct SpreadsheetStore {
    QString spreadSheetId;  // the service's id, as text; the key of the entry
    QString spreadSheetName;
    QString spreadSheetLocale;  // language code
    QString userRole;           // "OWNER", "ADMIN", "EDIT", "VIEW"
    // The schema compatibility code the service last reported; "ERROR" marks a schema this version
    // cannot use. Absent and empty are different values.
    std::optional<QString> metadatasCode;

    // The home screen compares entries to decide whether the service reported new details.
    bool operator==(const SpreadsheetStore& other) const = default;

    // Members in field order, "metadatasCode" written as null when absent.
    Json toJson() const;
    // Throws std::invalid_argument when a required member is missing or is not a string; members
    // it does not know are ignored.
    static SpreadsheetStore fromJson(const Json& object);
};

size_t qHash(const SpreadsheetStore& store, size_t seed = 0) noexcept;

}  // namespace gridlark

template <>
struct std::hash<gridlark::SpreadsheetStore> {
    size_t operator()(const gridlark::SpreadsheetStore& store) const noexcept { return gridlark::qHash(store); }
};
