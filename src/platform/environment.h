#pragma once
#include <QString>

namespace gridlark {

// Name of the environment variable that marks test runs; its presence alone counts.
inline constexpr const char* kTestModeVariable = "GRIDLARK_TEST";

// True when the test-mode variable is present (read once).
bool isTestMode();
// Tests may force the mode either way.
void setTestModeOverride(int mode);  // -1: read the environment, 0: off, 1: on

// The running executable's version, "major.minor.patch".
QString appVersion();

// Per-user application-support directory holding the local folders (created on demand).
QString appDataDir();
// The system temporary directory.
QString tempDir();
// Tests point the application data somewhere disposable.
void setAppDataDirOverride(const QString& dir);

// The language code kept at start-up for number and date formatting ("en", "fr", ...).
QString deviceLocale();
void setDeviceLocale(const QString& languageCode);

}  // namespace gridlark
