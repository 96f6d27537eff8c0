// gridlark-testserver: the local service. Options:
//   --data DIR            data folder (database, media, mails); required
//   --host ADDRESS        address to bind (default 127.0.0.1)
//   --port N              port (default: any free port)
//   --port-file FILE      the chosen port is written there once the service listens
//   --fault-injection     accepts fault rules on POST /__faults (tests only)
//   --seed none|users|demo  what a fresh data folder starts with (default demo)
//   --light-password-hashing  tests only: the smallest Argon2id cost
//   --exit-with-parent    stops when the process that started it is gone (tests)
//   --large-rows N        the first start also generates a spreadsheet of N rows
//   --max-body-mb N       largest request body accepted
//   --change-log-limit N  changes kept in each sheet's log (default 100,000)
//   --change-log-days N   days a logged change is kept (default 30)
// Seed passwords come from GRIDLARK_ADMIN_PASSWORD and GRIDLARK_DEMO_PASSWORD (or --admin-password,
// --demo-password); without them, random ones are written to the data folder.
#include "service.h"

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

gridlark::server::Service* running = nullptr;

void onSignal(int) {
    if (running) running->stop();
}

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "gridlark-testserver: " << message << "\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gridlark::server::Options options;
    bool exitWithParent = false;
    const pid_t parent = ::getppid();
    if (const char* value = std::getenv("GRIDLARK_ADMIN_PASSWORD")) options.adminPassword = value;
    if (const char* value = std::getenv("GRIDLARK_DEMO_PASSWORD")) options.demoPassword = value;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&]() {
            const std::string text = next();
            if (!gridlark::server::isDigits(text)) usage(arg + " needs a number");
            return std::stoll(text);
        };
        if (arg == "--data") options.dataDir = next();
        else if (arg == "--host") options.host = next();
        else if (arg == "--port") options.port = int(number());
        else if (arg == "--port-file") options.portFile = next();
        else if (arg == "--fault-injection") options.faultInjection = true;
        else if (arg == "--seed") {
            options.seed = next();
            if (options.seed != "none" && options.seed != "users" && options.seed != "demo") usage("--seed is none, users or demo");
        } else if (arg == "--light-password-hashing") options.lightHashing = true;
        else if (arg == "--exit-with-parent") exitWithParent = true;
        else if (arg == "--large-rows") options.largeRows = int(number());
        else if (arg == "--max-body-mb") options.maxBodyBytes = std::size_t(number()) << 20;
        else if (arg == "--change-log-limit") options.changeLogLimit = std::size_t(number());
        else if (arg == "--change-log-days") options.changeLogMaxAge = std::chrono::hours(24 * number());
        else if (arg == "--admin-password") options.adminPassword = next();
        else if (arg == "--demo-password") options.demoPassword = next();
        else usage("unknown option " + arg);
    }
    if (options.dataDir.empty()) usage("--data DIR is required");
    try {
        gridlark::server::Service service(options);
        const int port = service.bind();
        running = &service;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        if (!options.portFile.empty()) {
            const std::string temporary = options.portFile + ".part";
            std::ofstream(temporary) << port << "\n";
            std::rename(temporary.c_str(), options.portFile.c_str());
        }
        gridlark::server::logLine("listening on http://" + options.host + ":" + std::to_string(port));
        std::atomic<bool> done = false;
        std::thread watcher;
        // A test process that dies without stopping its service must not leave it running.
        if (exitWithParent)
            watcher = std::thread([&] {
                while (!done) {
                    if (::getppid() != parent) {
                        service.stop();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        service.listen();
        done = true;
        if (watcher.joinable()) watcher.join();
        running = nullptr;
    } catch (const std::exception& error) {
        std::cerr << "gridlark-testserver: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
