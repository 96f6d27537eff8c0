/*
 * Keeps string preferences by key in one of two stores, the system's QSettings or a hash in
 * memory, with a flag that each call checks to choose between them.
 */
#include "platform/preferences.h"

#include <QHash>
#include <QSettings>

namespace gridlark {

namespace {
QHash<QString, QString>& memoryStore() {
    static QHash<QString, QString> store;
    return store;
}
bool& inMemory() {
    static bool memory = false;
    return memory;
}
// Built on first use, so a process that switches to memory before any access never opens the
// stored settings.
QSettings& settings() {
    static QSettings s(QStringLiteral("Gridlark"), QStringLiteral("Gridlark"));
    return s;
}
}  // namespace

std::optional<QString> Preferences::getString(const QString& key) {
    if (inMemory()) {
        auto it = memoryStore().constFind(key);
        if (it == memoryStore().constEnd()) return std::nullopt;
        return *it;
    }
    QVariant v = settings().value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

// The fallback replaces only a missing key; a stored empty string comes back as it is.
QString Preferences::getString(const QString& key, const QString& fallback) {
    return getString(key).value_or(fallback);
}

void Preferences::setString(const QString& key, const QString& value) {
    if (inMemory()) {
        memoryStore().insert(key, value);
        return;
    }
    settings().setValue(key, value);
    // Writes the change out now instead of leaving it to QSettings' delayed save.
    settings().sync();
}

void Preferences::remove(const QString& key) {
    if (inMemory()) {
        memoryStore().remove(key);
        return;
    }
    settings().remove(key);
    settings().sync();
}

// Values already in the settings are no longer seen after this, as reads don't fall through to
// them.
void Preferences::keepInMemory() { inMemory() = true; }

void Preferences::clearForTests() {
    // Without the memory mode this does nothing, so the user's stored settings survive.
    if (inMemory()) memoryStore().clear();
}

}  // namespace gridlark
