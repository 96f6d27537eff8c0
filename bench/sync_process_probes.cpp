/*
 * Measures the CPU and core-waiting time of this process, its threads and the processes below it,
 * and pins those processes to cores. Processes are found by walking /proc, matched by kernel name
 * and by having this process as an ancestor; pinning and both descendant readings rest on that
 * walk. The readings are running totals, so a window's cost is the difference between one taken
 * before and one after. Pinning happens once, on the first call, and reaches the processes already
 * running then.
 */
#include "sync_process_probes.h"

#include "sync_database_probes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace gridlark::syncbench {

namespace {

// This process's descendants named `name` (as /proc/PID/stat names them: "postgres", the database
// server and its backends; "gridlark-testse", the service processes), each with the CPU ticks of
// itself and of its waited-for children, so that backends that ended meanwhile count through their
// server.
struct Descendant {
    qint64 pid = 0;
    // Clock ticks, not seconds: divide by sysconf(_SC_CLK_TCK).
    double ticks = 0;
};
// Works in two passes, because a match's ancestors may have any name and any pid: the whole
// process table is read first, then each match is followed upwards through it.
std::vector<Descendant> descendantsNamed(const QByteArray& name) {
    struct Process {
        qint64 parent = 0;
        QByteArray name;
        double ticks = 0;
    };
    std::map<qint64, Process> all;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        // /proc also holds folders such as "sys"; those with a numeric name are processes.
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // A name may contain spaces and parentheses itself, so it ends at the last ')': "812 (a b)
        // c) S 700" gives the name "a b) c", then state S and parent 700.
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        // After the name: state, parent, ...; utime, stime, cutime, cstime are 12 to 15.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2) continue;
        Process process{fields[1].toLongLong(), line.mid(open + 1, close - open - 1), 0};
        // Indexes count from 0 after the name. Values 250, 100, 40 and 10 make 400 ticks, 4
        // seconds at 100 ticks a second. Children count here once waited for, so a live backend is
        // not also in its server's figure.
        if (fields.size() >= 15)
            for (int i = 11; i <= 14; ++i) process.ticks += fields[i].toDouble();
        all.emplace(id, std::move(process));
    }
    std::vector<Descendant> found;
    const qint64 self = ::getpid();
    for (const auto& [id, process] : all) {
        if (process.name != name) continue;
        // The climb starts at the parent, so this process never matches itself. It gives up at pid
        // 1 or at a parent missing from the table, which may have ended during the scan.
        for (qint64 up = process.parent; up > 1;) {
            if (up == self) {
                found.push_back({id, process.ticks});
                break;
            }
            const auto parent = all.find(up);
            if (parent == all.end()) break;
            up = parent->second.parent;
        }
    }
    return found;
}

// The cores a `--NAME 2,3` argument lists; nullopt without it.
std::optional<cpu_set_t> coresArgument(const QString& name) {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        cpu_set_t cores;
        CPU_ZERO(&cores);
        for (const QString& core : arguments[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts))
            CPU_SET(core.toInt(), &cores);
        return cores;
    }
    return std::nullopt;
}

// Every thread of the processes given kept to `cores` (threads and database connections made
// later inherit it).
void pinProcesses(const std::vector<qint64>& pids, const cpu_set_t& cores) {
    // Linux sets affinity per thread, so each entry of the task folder gets its own call; setting
    // the process id alone would move just its main thread.
    for (const qint64 pid : pids)
        for (const QString& task :
             QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            ::sched_setaffinity(pid_t(task.toLongLong()), sizeof cores, &cores);
}

}  // namespace

// Covers all threads of this process, the relay's included; threadsCpuSeconds() gives the part to
// subtract for those. Child processes are not in it.
double clientCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Call it once the database and the services are up: the static makes later calls do nothing, so a
// process started afterwards is pinned only if it inherits the cores from its parent.
void pinLayout() {
    static const bool done = [] {
        auto pidsOf = [](const QByteArray& name) {
            std::vector<qint64> pids;
            for (const auto& found : descendantsNamed(name)) pids.push_back(found.pid);
            std::sort(pids.begin(), pids.end());
            return pids;
        };
        if (const auto cores = coresArgument(QStringLiteral("--database-cores")))
            pinProcesses(pidsOf("postgres"), *cores);
        // Linux keeps 15 characters of a process name, so the name is matched in that cut form.
        std::vector<qint64> services = pidsOf("gridlark-testse");
        const auto second = coresArgument(QStringLiteral("--second-service-cores"));
        // The highest pid is taken as the second service, as pids normally rise in starting order.
        // It leaves the list so that `--service-cores` does not pin it again. With a single
        // service this argument has no effect.
        if (second && services.size() > 1) {
            pinProcesses({services.back()}, *second);
            services.pop_back();
        }
        if (const auto cores = coresArgument(QStringLiteral("--service-cores"))) pinProcesses(services, *cores);
        return true;
    }();
    (void)done;
}

double descendantsCpuSeconds(const QByteArray& name) {
    double ticks = 0;
    for (const Descendant& process : descendantsNamed(name)) ticks += process.ticks;
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Counts threads alive at the call; one that has ended takes its ticks out of the sum.
double threadsCpuSeconds(const QByteArray& name) {
    double ticks = 0;
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        // The kernel ends the name with a newline, hence the trim.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() > 12) ticks += fields[11].toDouble() + fields[12].toDouble();
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Unlike CPU ticks, waiting time is not passed on to a parent: what an ended backend waited is
// gone from the next reading.
double descendantsRunQueueSeconds(const QByteArray& name) {
    double waited = 0;
    for (const Descendant& process : descendantsNamed(name)) waited += runQueueSecondsOf(process.pid);
    return waited;
}

// Call with true, then false, around each window: the start is kept in the static between the two
// calls, and the second appends a line such as "120.500000 125.250000". Without the environment
// variable nothing is recorded.
void profilerWindow(bool on) {
    static double started = 0;
    const QString path = QString::fromLocal8Bit(qgetenv("GRIDLARK_BENCH_WINDOWS"));
    if (path.isEmpty()) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    if (on) {
        started = seconds;
        return;
    }
    QFile windows(path);
    if (windows.open(QIODevice::Append | QIODevice::Text))
        windows.write(QByteArray::number(started, 'f', 6) + ' ' + QByteArray::number(seconds, 'f', 6) + '\n');
}

}  // namespace gridlark::syncbench
