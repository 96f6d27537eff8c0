/*
 * Translates permission levels between the enum and their texts, and one permission record between
 * JSON and its struct. The lower-case name is the base of every text form: the upper-case and
 * debug forms are built from it, and reading compares against it. A new level therefore has to be
 * added both to the switch and to the list that permissionTypeFromText tries.
 */
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"

namespace gridlark {

QString permissionTypeName(PermissionType type) {
    switch (type) {
    case PermissionType::view: return QStringLiteral("view");
    case PermissionType::edit: return QStringLiteral("edit");
    case PermissionType::admin: return QStringLiteral("admin");
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return QStringLiteral("view");
}

QString permissionTypeWire(PermissionType type) { return permissionTypeName(type).toUpper(); }

QString permissionTypeText(PermissionType type) { return QStringLiteral("PermissionType.") + permissionTypeName(type); }

PermissionType permissionTypeFromText(const QString& text) {
    const QString lower = text.toLower();
    for (const auto type : {PermissionType::view, PermissionType::edit, PermissionType::admin})
        if (lower == permissionTypeName(type)) return type;
    return PermissionType::view;
}

SpreadsheetPermissionDTO SpreadsheetPermissionDTO::fromJson(const Json& json) {
    const RecordReader reader(json, "permission");
    SpreadsheetPermissionDTO dto;
    dto.id = reader.requiredInt("id");
    dto.username = reader.requiredText("username");
    dto.email = reader.requiredText("email");
    // Any JSON value is taken by its text form; a level the client does not know reads as view.
    const Json* type = reader.find("permissionType");
    // An absent or null member keeps this text, which matches no level, so it reads as view
    // instead of throwing.
    QString text = QStringLiteral("null");
    if (type && type->is_string())
        text = toQ(type->get<std::string>());
    else if (type && !type->is_null())
        text = toQ(toJsonText(*type));
    dto.permissionType = permissionTypeFromText(text);
    return dto;
}

Json SpreadsheetPermissionDTO::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["username"] = toStd(username);
    json["email"] = toStd(email);
    // Written in lower case, unlike permissionTypeWire; fromJson reads either, since the
    // comparison ignores case.
    json["permissionType"] = toStd(permissionTypeName(permissionType));
    return json;
}

}  // namespace gridlark
