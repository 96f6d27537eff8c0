/*
 * Answers questions about the process's surroundings: test mode, version, data folders and locale.
 * Overrides live in function-local statics, created on first use and shared by the whole process,
 * and a setting that has an override consults it before the environment or the system.
 */
#include "platform/environment.h"
#include "platform/device_locale.h"

#include <QDir>
#include <QLocale>
#include <QStandardPaths>

namespace gridlark {

namespace {
int& testModeOverride() {
    static int mode = -1;
    return mode;
}
QString& appDataOverride() {
    static QString dir;
    return dir;
}
std::optional<QString>& systemLocaleOverride() {
    static std::optional<QString> name;
    return name;
}
QString& localeSlot() {
    static QString code = QStringLiteral("en");
    return code;
}
}  // namespace

bool isTestMode() {
    if (testModeOverride() >= 0) return testModeOverride() == 1;
    // Reached only without an override. The result is then fixed for the life of the process, so
    // setting the variable later changes nothing.
    static const bool present = qEnvironmentVariableIsSet(kTestModeVariable);
    return present;
}

void setTestModeOverride(int mode) { testModeOverride() = mode; }

QString appVersion() { return QStringLiteral(GRIDLARK_VERSION); }

QString appDataDir() {
    QString dir = appDataOverride();
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty()) dir = QDir::home().filePath(QStringLiteral(".gridlark"));
    QDir().mkpath(dir);
    return dir;
}

QString tempDir() { return QDir::tempPath(); }

void setAppDataDirOverride(const QString& dir) { appDataOverride() = dir; }

QString deviceLocale() { return localeSlot(); }

QString deviceDatePattern() {
    // The whole code is compared, so the slot must hold a bare language code: "fr" puts the day
    // first, while "fr_FR" would put the month first.
    return deviceLocale() == QLatin1String("fr") ? QStringLiteral("dd/MM/yyyy") : QStringLiteral("MM/dd/yyyy");
}

QString systemLocaleName() { return systemLocaleOverride().value_or(QLocale::system().name()); }

void setSystemLocaleNameForTests(const std::optional<QString>& name) { systemLocaleOverride() = name; }

void setDeviceLocale(const QString& languageCode) {
    localeSlot() = languageCode.isEmpty() ? QStringLiteral("en") : languageCode;
}

}  // namespace gridlark
