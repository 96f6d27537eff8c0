#pragma once
// The accounts of the service as its users area describes them, and one page of their list.
#include "platform/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

struct User {
    qint64 id = 0;
    QString username;
    QString email;
    // As the service names it: "ROLE_ADMIN" marks a system administrator.
    QString role;
    // Read as written: with a zone designator a UTC time, without one a local time.
    std::optional<QDateTime> createdAt;

    // Throws JsonTypeError for a missing or mistyped member or a time that does not read.
    static User fromJson(const Json& json);
    Json toJson() const;

    friend bool operator==(const User&, const User&) = default;
};

struct UserListResponse {
    QList<User> users;
    // Counted from 0.
    qint64 currentPage = 0;
    qint64 totalItems = 0;
    qint64 totalPages = 0;

    bool hasNextPage() const { return currentPage < totalPages - 1; }

    // All four members are required; throws JsonTypeError otherwise.
    static UserListResponse fromJson(const Json& json);
    Json toJson() const;
};

}  // namespace gridlark
