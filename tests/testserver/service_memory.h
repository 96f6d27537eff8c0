#pragma once
// The service's own memory, read from its process's status: what a test of a bound on what one
// request may hold measures.
#include "support/test_server.h"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace gridlark::test {

// The service's process, found by its data folder; 0 when there is none.
inline int serviceProcess(const TestServer& server) {
    const std::string arguments = std::string("--data") + '\0' + server.dataDir().toStdString();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number) continue;
        std::string text;
        try {
            std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
            text.assign(std::istreambuf_iterator<char>(commandLine), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // a process that ended while read
        }
        if (text.find(arguments) != std::string::npos) return pid;
    }
    ADD_FAILURE() << "the service's process was not found";
    return 0;
}

// A figure of the service's memory in bytes: "VmHWM" the highest it has held so far, "VmRSS" now.
// None once the service has ended (the stream library throws when the process ends as it is read).
inline std::optional<std::size_t> serviceMemory(int pid, const std::string& field = "VmHWM") {
    std::string text;
    try {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        text.assign(std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + ":", 0) == 0) return std::size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
    return std::nullopt;
}

// The last lines the service wrote, which tell how it ended when it has.
inline std::string serviceLogEnd(const TestServer& server) {
    const std::string log = server.log().toStdString();
    return "\nthe end of the service's log:\n" + log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
}

// Forgets the service's peak so far: the next "VmHWM" counts from what it holds now. False when
// the system does not let it be forgotten.
inline bool resetServicePeak(int pid) {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5" << std::flush;
    return reset.good();
}

}  // namespace gridlark::test
