#pragma once
// What the device's locale decides beyond its language code (platform/environment.h).
#include <QString>
#include <optional>

namespace gridlark {

// The day, month and year of every date shown: "dd/MM/yyyy" on a French device, "MM/dd/yyyy" on
// any other, so that one window never shows one date two ways.
QString deviceDatePattern();

// The operating system's locale name ("de_DE", "zh-Hant_TW"); tests give one of their own.
QString systemLocaleName();
void setSystemLocaleNameForTests(const std::optional<QString>& name);

}  // namespace gridlark
