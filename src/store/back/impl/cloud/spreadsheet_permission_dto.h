#pragma once
// One user's permission on a spreadsheet, as the service lists it, and the levels that can be
// granted. The owner's own right is no level: it cannot be granted.
#include "platform/json_fwd.h"

#include <QString>

namespace gridlark {

enum class PermissionType { view, edit, admin };

// "view", "edit", "admin".
QString permissionTypeName(PermissionType type);
// The wire form: the name in upper case.
QString permissionTypeWire(PermissionType type);
// "PermissionType." and the name, as debug lines show a level.
QString permissionTypeText(PermissionType type);
// The service's text compared without regard to case; anything else (the owner's "OWNER"
// included) reads as view.
PermissionType permissionTypeFromText(const QString& text);

struct SpreadsheetPermissionDTO {
    qint64 id = 0;
    // Identifies the user in the revoke request.
    QString username;
    QString email;
    PermissionType permissionType = PermissionType::view;

    // Throws JsonTypeError for a missing or mistyped "id", "username" or "email".
    static SpreadsheetPermissionDTO fromJson(const Json& json);
    Json toJson() const;

    friend bool operator==(const SpreadsheetPermissionDTO&, const SpreadsheetPermissionDTO&) = default;
};

}  // namespace gridlark
