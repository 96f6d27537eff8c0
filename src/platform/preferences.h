#pragma once
// Per-user persistent key-value store of short strings, kept in the user's settings unless
// keepInMemory() was called (the tests' entry calls it, so tests never touch the user's settings).
#include <QString>
#include <optional>

namespace gridlark {

class Preferences {
public:
    static std::optional<QString> getString(const QString& key);
    static QString getString(const QString& key, const QString& fallback);
    static void setString(const QString& key, const QString& value);
    static void remove(const QString& key);
    // From now on every value lives in memory only, for the rest of the process.
    static void keepInMemory();
    // Drops every in-memory value (kept in memory only).
    static void clearForTests();
};

}  // namespace gridlark
