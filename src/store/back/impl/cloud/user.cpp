/*
 * Converts accounts and pages of accounts between JSON and their structs, with the same member
 * names both ways. Reading goes through RecordReader, which checks the members; a page hands its
 * array to readArray with User::fromJson, and writes it back through User::toJson. Nothing is
 * shared between calls.
 */
#include "store/back/impl/cloud/user.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"

namespace gridlark {

User User::fromJson(const Json& json) {
    const RecordReader reader(json, "user");
    User user;
    user.id = reader.requiredInt("id");
    user.username = reader.requiredText("username");
    user.email = reader.requiredText("email");
    user.role = reader.requiredText("role");
    user.createdAt = reader.optionalTime("createdAt", false);
    return user;
}

Json User::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["username"] = toStd(username);
    json["email"] = toStd(email);
    json["role"] = toStd(role);
    json["createdAt"] = timeToJson(createdAt);
    return json;
}

UserListResponse UserListResponse::fromJson(const Json& json) {
    const RecordReader reader(json, "user list");
    UserListResponse page;
    const Json* users = reader.find("users");
    // This check must end the read: the next line dereferences the pointer, which is null when the
    // member is missing.
    if (!users || !users->is_array()) reader.fail("users", "an array");
    page.users = RecordReader::readArray(*users, "user", &User::fromJson);
    page.currentPage = reader.requiredInt("currentPage");
    page.totalItems = reader.requiredInt("totalItems");
    page.totalPages = reader.requiredInt("totalPages");
    return page;
}

Json UserListResponse::toJson() const {
    Json json = Json::object();
    // Started as an array so that a page without users is written as [] rather than null.
    Json list = Json::array();
    for (const auto& user : users) list.push_back(user.toJson());
    json["users"] = std::move(list);
    json["currentPage"] = currentPage;
    json["totalItems"] = totalItems;
    json["totalPages"] = totalPages;
    return json;
}

}  // namespace gridlark
