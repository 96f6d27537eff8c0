#pragma once
// What the test-mode environment variable changes in a process, kept in one place: the
// application applies it at start when the variable is present, and every test executable applies
// it before its own doubles. No other code asks for the variable.

namespace gridlark {

// A spreadsheet's local files kept in memory, errors read as their raw texts (and logged as test
// errors), no metrics report, the local test service as the origin when no setting names one,
// the data and media loops talking to the service whatever the build, settings kept in memory.
void applyTestModeBehaviour();

// Applies it when the variable is present; whether it was.
bool applyTestModeFromEnvironment();

}  // namespace gridlark
