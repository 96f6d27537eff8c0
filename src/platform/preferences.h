#pragma once
// Per-user persistent key-value store of short strings. Under test mode it lives in memory so
// tests never touch the user's settings.
#include <QString>
#include <optional>

namespace gridlark {

class Preferences {
public:
    static std::optional<QString> getString(const QString& key);
    static QString getString(const QString& key, const QString& fallback);
    static void setString(const QString& key, const QString& value);
    static void remove(const QString& key);
    // Drops every in-memory value (test mode only).
    static void clearForTests();
};

}  // namespace gridlark
