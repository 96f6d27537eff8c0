/*
 * Works out the major and minor version once and answers later calls from a static optional, which
 * the test setter clears when it changes the source.
 */
#include "utils/app_version.h"

#include "platform/environment.h"

#include <QStringList>

namespace gridlark {

namespace {
AppVersion::VersionReader& reader() {
    static AppVersion::VersionReader current;
    return current;
}
std::optional<QString>& cached() {
    static std::optional<QString> value;
    return value;
}

QString majorMinorOf(const std::optional<QString>& version) {
    if (!version || version->isEmpty()) return QStringLiteral("0.0");
    QStringList parts = version->split(QLatin1Char('.'));
    if (parts.size() < 2) return *version;
    return parts[0] + QLatin1Char('.') + parts[1];
}
}  // namespace

Task<QString> AppVersion::getMajorMinor() {
    if (!cached()) {
        // An empty std::function tests false, which selects the platform's version.
        std::optional<QString> version = reader() ? reader()() : std::optional<QString>(appVersion());
        // The fallback "0.0" is kept as well, so a failed read is not tried again.
        cached() = majorMinorOf(version);
    }
    QString result = *cached();
    co_return result;
}

void AppVersion::setVersionReaderForTest(VersionReader versionReader) {
    reader() = std::move(versionReader);
    cached().reset();
}

}  // namespace gridlark
