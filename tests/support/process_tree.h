#pragma once
// The processes a local service started (its PDF renderers), read from /proc, for tests that check
// that none outlives the request it worked for.
#include "support/test_server.h"

#include <QDir>

#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace gridlark::test {

struct RunningProcess {
    int pid = 0;
    int parent = 0;
    std::string name;         // as the process names itself (at most 15 bytes)
    std::string commandLine;  // the arguments, each ended by a NUL character
};

// The process as it runs now; none once it has ended, even while it waits to be reaped.
inline std::optional<RunningProcess> runningProcess(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string line;
    try {
        std::ifstream stat(folder + "/stat");
        if (!std::getline(stat, line)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // it ended while being read
    }
    // "pid (name) state ppid ...": the name may hold blanks and brackets, what follows its last
    // ")" does not.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    RunningProcess process{pid, 0, {}, {}};
    process.name = line.substr(open + 1, close - open - 1);
    rest >> state >> process.parent;
    if (state == "Z" || state == "X") return std::nullopt;
    // The process may end between the two reads: reading its arguments then fails (the stream
    // library throws on a failed read), and the process counts as ended.
    try {
        std::ifstream arguments(folder + "/cmdline");
        process.commandLine.assign(std::istreambuf_iterator<char>(arguments), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return process;
}

// Whether a process seen before still runs: the same id, the same command line.
inline bool stillRunning(const RunningProcess& seen) {
    const auto now = runningProcess(seen.pid);
    return now && now->commandLine == seen.commandLine;
}

// Every running process below the service of `server` (children, their children...); with a
// name, only those so named. The service's PDF renderer is named "pdf-waiting" while it waits,
// loaded, for the next report, and "pdf-render" from the report on (its parts too).
inline std::vector<RunningProcess> processesStartedBy(const TestServer& server, const std::string& name = {}) {
    std::map<int, RunningProcess> all;
    int service = 0;
    const std::string serviceArguments = std::string("--data") + '\0' + server.dataDir().toStdString() + '/';
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number) continue;
        if (auto process = runningProcess(pid)) {
            if (process->commandLine.find(serviceArguments) != std::string::npos) service = pid;
            all.emplace(pid, std::move(*process));
        }
    }
    std::vector<RunningProcess> found;
    for (const auto& [pid, process] : all) {
        for (int up = process.parent, steps = 0; up > 1 && steps < 64; ++steps) {
            if (up == service) {
                if (name.empty() || process.name == name) found.push_back(process);
                break;
            }
            const auto parent = all.find(up);
            up = parent == all.end() ? 0 : parent->second.parent;
        }
    }
    return found;
}

}  // namespace gridlark::test
