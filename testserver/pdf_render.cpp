// HTML to PDF with WeasyPrint as a child process: an argument list (no shell), a time-out, a
// limit on the size of what it writes, and nothing to read but what the request brought. The
// document is a stranger's text: left to the renderer, a link, a picture, a style sheet or an
// attachment could name any file the service can read (its database, its mails) or any address
// of its network, and put what it finds into the PDF.
#include "pdf_render.h"
#include "pdf_driver.h"
#include "request_limits.h"
#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace gridlark::server {

namespace {

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The interpreter the renderer is installed for, from the first line of its program.
std::string interpreterOf(const std::string& program) {
    std::ifstream in(program);
    std::string line;
    if (!std::getline(in, line) || line.rfind("#!", 0) != 0) return {};
    std::istringstream words(line.substr(2));
    std::string first, second;
    words >> first >> second;
    if (first.size() >= 4 && first.compare(first.size() - 4, 4, "/env") == 0) return findProgram(second);
    return first;
}

// A driver's process (the leader of its own group), the socket it is spoken to on, and its
// folder: the loaded driver, or the process of one report.
struct Renderer {
    pid_t pid = -1;
    int request = -1;
    std::filesystem::path dir;
};

void removeFolder(const std::filesystem::path& dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// Ends a driver's whole group and reaps it: its id is the group's, and it stays taken until the
// driver is reaped, so no other process is hit. Returns the driver's wait status.
int endRenderer(Renderer& renderer) {
    int status = 0;
    if (renderer.request >= 0) ::close(renderer.request);
    renderer.request = -1;
    if (renderer.pid > 0) {
        ::kill(-renderer.pid, SIGKILL);
        ::waitpid(renderer.pid, &status, 0);
    }
    renderer.pid = -1;
    return status;
}

bool hasEnded(const Renderer& renderer) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(renderer.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == renderer.pid;
}

// Each renderer works in a folder of its own under this process's render folder (see
// claimRenderFolder): what a killed process left there is removed at the next start of any.
std::filesystem::path renderRoot(const Options& options) { return options.dataDir / "render"; }
std::filesystem::path renderFolders(const Options& options) {
    return options.renderDir.empty() ? renderRoot(options) : options.renderDir;
}

std::optional<Renderer> startRenderer(const Options& options) {
    const std::string program = findProgram(options.weasyprint);
    const std::string python = program.empty() ? std::string() : interpreterOf(program);
    if (python.empty()) return std::nullopt;
    Renderer renderer{-1, -1, renderFolders(options) / ("pdf-" + randomToken().substr(0, 16))};
    std::error_code error;
    std::filesystem::create_directories(renderer.dir, error);
    if (error || !(std::ofstream(renderer.dir / "renderer.css", std::ios::binary) << kRendererRules)) {
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    // A socket rather than a pipe: a driver that died makes the write fail instead of raising a
    // signal. Each message is one request for a report's process: its folder, and its socket.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    const std::string baseText = renderer.dir.string();
    // -I: no environment variable, user folder or working folder adds modules to the driver.
    std::vector<const char*> argv = {python.c_str(), "-I", "-c", pdfDriverProgram().c_str(), nullptr};
    // The environment the child gets; the proxies lead nowhere should anything still try the network.
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + baseText, "http_proxy=http://127.0.0.1:9",
                                        "https_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                                        "HTTPS_PROXY=http://127.0.0.1:9", "LANG=C.UTF-8",
                                        // A report's layout takes a few hundred megabytes in small
                                        // pieces: mapped in pages of 2 MB, a third fewer page faults
                                        // (some 5-10 % of a report's processor time here). The
                                        // interpreter's blocks of 1 MB come from the heap too, and
                                        // the heap is not given back during a report only to be
                                        // faulted in again.
                                        "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4194304:"
                                        "glibc.malloc.trim_threshold=4294967296"};
    std::vector<const char*> envp;
    for (const auto& e : envText) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const rlim_t fileLimit = rlim_t(options.maxPdfBytes), memoryLimit = rlim_t(options.maxPdfMemoryBytes);
    const pid_t service = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        removeFolder(renderer.dir);
        return std::nullopt;
    }
    if (pid == 0) {
        // A renderer never outlives the service: killed when it ends, however it ends (the
        // service may already be gone by now). The signal follows the thread that forked, one of
        // the service's workers, which live as long as the service.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != service) ::_exit(127);
        // A group of its own, apart from the service's (each report's process makes its own: the
        // process, the parts it forks and the joining tool end together).
        ::setpgid(0, 0);
        struct rlimit size {
            fileLimit, fileLimit
        };
        ::setrlimit(RLIMIT_FSIZE, &size);
        // Each process of a render (the driver, each report's process and every part) may address
        // this much.
        struct rlimit memory {
            memoryLimit, memoryLimit
        };
        ::setrlimit(RLIMIT_AS, &memory);
        if (::chdir(baseText.c_str()) != 0) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0) ::_exit(127);
        ::dup2(ends[1], 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // Nothing else of the service (its listening socket, its database) reaches the driver.
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
    ::close(ends[1]);
    renderer.pid = pid;
    renderer.request = ends[0];
    return renderer;
}

// The loaded driver, and the process of each report forked from it. The first report of the
// service's life starts the driver, and it stays, loaded, for the next ones: a service that never
// renders runs no renderer and spends nothing on loading one. One that has died (killed, or
// out of memory) is replaced as a report asks for its process, once; once a render has ended,
// a driver that died during it is replaced before the next report comes.
class LoadedDriver {
public:
    ~LoadedDriver() {
        std::lock_guard guard(mutex_);
        if (loaded_) end();
    }

    void prepare(const Options& options) {
        std::lock_guard guard(mutex_);
        if (loaded_ && hasEnded(*loaded_)) ended();
        if (!loaded_) loaded_ = startRenderer(options);
    }

    // The process of one report, in a new folder of its own; none when the driver could not be
    // loaded or ended twice before answering. Throws as the report's client leaves or its deadline
    // passes while the driver loads (a driver past the deadline is ended: it may hang).
    std::optional<Renderer> fork(const Options& options, std::chrono::steady_clock::time_point deadline,
                                 bool* installed) {
        std::lock_guard guard(mutex_);
        *installed = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (loaded_ && hasEnded(*loaded_)) ended();
            if (!loaded_) loaded_ = startRenderer(options);
            if (!loaded_) {
                *installed = false;
                return std::nullopt;
            }
            if (auto report = ask(options, deadline)) return report;
            // A driver that answered nothing is dead or dying: its socket closes before it can be
            // waited for, so asking it again would fail the report. Its end is awaited here and
            // the next attempt starts another.
            ended();
        }
        return std::nullopt;
    }

private:
    void end() {
        endRenderer(*loaded_);
        removeFolder(loaded_->dir);
        loaded_.reset();
    }
    void ended() {
        const int status = endRenderer(*loaded_);
        logLine("PDF renderer had ended while waiting (status " + std::to_string(status) + "), starting another");
        removeFolder(loaded_->dir);
        loaded_.reset();
    }

    // Sends the driver a report's folder and socket and waits for the id of the process it forked.
    std::optional<Renderer> ask(const Options& options, std::chrono::steady_clock::time_point deadline) {
        Renderer report{-1, -1, renderFolders(options) / ("pdf-" + randomToken().substr(0, 16))};
        int ends[2] = {-1, -1};
        struct Undo {
            Renderer& report;
            int& theirs;
            bool keep = false;
            ~Undo() {
                if (theirs >= 0) ::close(theirs);
                if (keep) return;
                if (report.request >= 0) ::close(report.request);
                removeFolder(report.dir);
            }
        } undo{report, ends[1]};
        std::error_code error;
        std::filesystem::create_directories(report.dir / "pictures", error);
        if (!error) std::filesystem::create_directories(report.dir / "overlays", error);
        if (error || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
        report.request = ends[0];

        const std::string folder = report.dir.string();
        iovec text{const_cast<char*>(folder.data()), folder.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &text;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* passed = CMSG_FIRSTHDR(&message);
        passed->cmsg_level = SOL_SOCKET;
        passed->cmsg_type = SCM_RIGHTS;
        passed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(passed), &ends[1], sizeof(int));
        if (::sendmsg(loaded_->request, &message, MSG_NOSIGNAL) < 0) return std::nullopt;
        ::close(ends[1]);
        ends[1] = -1;

        // The answer comes at once from a loaded driver, after its loading from a new one.
        char answer[32];
        for (;;) {
            pollfd wait{loaded_->request, POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0) {
                const auto got = ::recv(loaded_->request, answer, sizeof answer - 1, MSG_DONTWAIT);
                if (got <= 0) return std::nullopt;
                answer[got] = 0;
                break;
            }
            if (hasEnded(*loaded_)) return std::nullopt;
            if (clientHasGoneAway()) {
                logLine("PDF rendering stopped: the client closed its connection");
                fail(499, "the client closed the connection");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                end();
                fail(504, "PDF rendering took too long");
            }
        }
        char* last = nullptr;
        const long pid = std::strtol(answer, &last, 10);
        // Forked as the service's own child: only such a process is waited for and ended here.
        siginfo_t info{};
        if (pid <= 0 || *last != 0 || ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return std::nullopt;
        report.pid = pid_t(pid);
        // Also here, so that its group exists whichever of the two runs first.
        ::setpgid(report.pid, report.pid);
        undo.keep = true;
        return report;
    }

    std::mutex mutex_;
    std::optional<Renderer> loaded_;
};

LoadedDriver& loadedDriver() {
    static LoadedDriver driver;
    return driver;
}

// How long one report may render: a minute, and three more for every megabyte of its document,
// never more than a quarter of an hour. The renderer spends some 45-60 ms of processor per
// kilobyte of the application's reports (a 500-page report is about 4 MB); on two cores shared
// with other work a 400-page report of 3.4 MB took 385 s, some 110 ms per kilobyte. This leaves
// room beyond that, while any request still ends in a known time. The application waits as long
// and a minute more for its answer.
std::chrono::seconds pdfTimeLimit(const Options& options, std::size_t htmlBytes) {
    constexpr std::size_t kBytesPerSecond = (std::size_t(1) << 20) / 180;
    constexpr std::chrono::seconds kCeiling{15 * 60};
    const auto base = std::chrono::seconds(std::max(1, options.pdfTimeoutSeconds));
    const auto allowed = base + std::chrono::seconds(htmlBytes / kBytesPerSecond);
    return std::min(allowed, std::max(kCeiling, base));
}

// Reports render one after another beyond a bound: each may hold a renderer, with a part on every
// idle core and gigabytes of memory a process, for up to a quarter of an hour. A report waits
// for its turn, first come first served, and one whose turn does not come in time, or that
// finds the line already long, is told to come back (503 with Retry-After) rather than holding
// one of the service's workers. A waiting report whose client leaves gives up its place in line.
//
// One account has a share of the places: at most half of them (at least one), so that one user's
// long reports never shut out everybody else's for a quarter of an hour. Its reports beyond its
// share wait in line (at most four per place of its share) while other accounts' reports pass
// them by to the places left; the first in line whose account is within its share goes next.
class RenderTurns {
public:
    class Turn {
    public:
        Turn(RenderTurns& turns, std::int64_t account) : turns_(turns), account_(account) {}
        ~Turn() { turns_.leave(account_); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        RenderTurns& turns_;
        std::int64_t account_;
    };

    static int shareOf(int places) { return std::max(1, places / 2); }

    // Returns once the report may render; throws the answer for a report that may not.
    void enter(int places, std::chrono::seconds patience, std::int64_t account) {
        const auto until = std::chrono::steady_clock::now() + patience;
        const int share = shareOf(places);
        std::unique_lock lock(mutex_);
        if (firstReady(places, share) == waiting_.end() && rendering_ < places && renderingOf(account) < share) {
            start(account);
            return;
        }
        if (int(waiting_.size()) >= places * kLinePerPlace) busy("the line of reports waiting to render is full");
        const auto ofAccount =
            std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.account == account; });
        if (ofAccount >= share * kLinePerPlace) busy("the account's line of reports waiting to render is full");
        const std::uint64_t ticket = nextTicket_++;
        waiting_.push_back(Waiting{ticket, account});
        logLine("PDF report waiting for its turn: " + std::to_string(rendering_) + " rendering, " +
                std::to_string(renderingOf(account)) + " of them the account's, " + std::to_string(waiting_.size()) +
                " waiting");
        for (;;) {
            const auto ready = firstReady(places, share);
            if (ready != waiting_.end() && ready->ticket == ticket) break;
            lock.unlock();
            const bool gone = clientHasGoneAway();
            lock.lock();
            if (gone) {
                drop(ticket);
                logLine("PDF report given up while waiting for its turn: the client closed its connection");
                fail(499, "the client closed the connection");
            }
            if (std::chrono::steady_clock::now() > until) {
                drop(ticket);
                busy("no turn to render came in time");
            }
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        drop(ticket);
        start(account);
    }

private:
    static constexpr int kLinePerPlace = 4;
    struct Waiting {
        std::uint64_t ticket;
        std::int64_t account;
    };

    int renderingOf(std::int64_t account) const {
        const auto it = byAccount_.find(account);
        return it == byAccount_.end() ? 0 : it->second;
    }
    // The first report in line that may render now.
    std::deque<Waiting>::iterator firstReady(int places, int share) {
        if (rendering_ >= places) return waiting_.end();
        return std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const Waiting& w) { return renderingOf(w.account) < share; });
    }
    void start(std::int64_t account) {
        ++rendering_;
        ++byAccount_[account];
        changed_.notify_all();
    }
    void leave(std::int64_t account) {
        std::lock_guard guard(mutex_);
        --rendering_;
        if (--byAccount_[account] <= 0) byAccount_.erase(account);
        changed_.notify_all();
    }
    void drop(std::uint64_t ticket) {
        waiting_.erase(
            std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; }));
        changed_.notify_all();
    }
    [[noreturn]] static void busy(const std::string& why) {
        logLine("PDF report refused: " + why);
        throw HttpError{503, ojson{{"message", "busy rendering other reports, try again"}}.dump(), 10};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int rendering_ = 0;
    std::map<std::int64_t, int> byAccount_;  // reports rendering, by account
    std::uint64_t nextTicket_ = 0;
    std::deque<Waiting> waiting_;
};

RenderTurns& renderTurns() {
    static RenderTurns turns;
    return turns;
}

// Processor time of every core so far, from /proc/stat, in clock ticks: idle (waiting for
// input or output counts as idle) and all.
struct CoreTimes {
    unsigned long long idle = 0, all = 0;
};
std::map<int, CoreTimes> readCoreTimes() {
    std::map<int, CoreTimes> cores;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        int core = -1;
        fields >> core;
        // user nice system idle iowait irq softirq steal; the guests' time is already in user.
        CoreTimes times;
        unsigned long long value = 0;
        for (int at = 0; at < 8 && fields >> value; ++at) {
            times.all += value;
            if (at == 3 || at == 4) times.idle += value;
        }
        if (core >= 0) cores[core] = times;
    }
    return cores;
}

// Processor time a process has used so far, in clock ticks (0 when it cannot be read).
unsigned long long processTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name (in parentheses) may hold blanks: the fields are counted after its end.
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int at = 3; at <= 13; ++at) fields >> field;
    fields >> utime >> stime;
    return utime + stime;
}

// How idle the cores this process may run on are, read twice around the report's preparation.
// The load average is the whole machine's, over a minute: pinned to two free cores of a busy
// machine it would say busy, and a machine that has just gone quiet would still look busy.
// What the report's own process spends meanwhile (the driver it was forked from may still be
// loading) counts as idle.
class IdleCores {
public:
    explicit IdleCores(pid_t renderer)
        : renderer_(renderer),
          started_(std::chrono::steady_clock::now()),
          before_(readCoreTimes()),
          rendererBefore_(processTicks(renderer)) {}

    // Some idle cores' worth (at least a tenth of a second after the first reading); none when
    // the times cannot be read.
    std::optional<double> count() const {
        std::this_thread::sleep_until(started_ + std::chrono::milliseconds(100));
        const auto after = readCoreTimes();
        const unsigned long long renderer = processTicks(renderer_);
        cpu_set_t usable;
        if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return std::nullopt;
        unsigned long long idle = 0, all = 0;
        int cores = 0;
        for (const auto& [core, later] : after) {
            const auto earlier = before_.find(core);
            if (core >= CPU_SETSIZE || !CPU_ISSET(core, &usable) || earlier == before_.end()) continue;
            idle += later.idle - earlier->second.idle;
            all += later.all - earlier->second.all;
            ++cores;
        }
        if (cores == 0 || all == 0) return std::nullopt;
        const double own = renderer >= rendererBefore_ ? double(renderer - rendererBefore_) : 0;
        return std::min(double(cores), cores * (double(idle) + own) / double(all));
    }

private:
    pid_t renderer_;
    std::chrono::steady_clock::time_point started_;
    std::map<int, CoreTimes> before_;
    unsigned long long rendererBefore_;
};

// How a driver handed a report ended.
enum class Handed { Rendered, DiedBeforeTaking };

// Waits for a driver handed its report: the report ends with the driver, with the client going
// away, or at the deadline (the two last fail the request; the driver's group ends with it).
// Reports whether the driver had taken the report, which it says with one byte, before it ended.
Handed awaitRenderer(Renderer& renderer, std::chrono::steady_clock::time_point deadline) {
    bool taken = false;
    auto readAnswer = [&] {
        char answer = 0;
        if (!taken && ::recv(renderer.request, &answer, 1, MSG_DONTWAIT) == 1) taken = true;
    };
    while (!hasEnded(renderer)) {
        readAnswer();
        if (clientHasGoneAway()) {
            logLine("PDF rendering stopped: the client closed its connection");
            fail(499, "the client closed the connection");
        }
        if (std::chrono::steady_clock::now() > deadline) fail(504, "PDF rendering took too long");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What it wrote before it ended is still there to read.
    readAnswer();
    return taken ? Handed::Rendered : Handed::DiedBeforeTaking;
}

}  // namespace

int claimRenderFolder(Options& options) {
    const auto root = renderRoot(options);
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto folder = root / ("p-" + randomToken().substr(0, 16));
        const auto lockName = std::filesystem::path(folder.string() + ".lock");
        const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // Another process's start may have taken the lock first and removed the file as a
        // leftover: the lock only counts while it is on the file still named so.
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::stat(lockName.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            options.renderDir = folder;
            return fd;
        }
        ::close(fd);
    }
    throw std::runtime_error("no render folder could be claimed in " + root.string());
}

void releaseRenderFolder(const Options& options, int claim) {
    if (claim < 0) return;
    std::error_code ignored;
    // The folder before its lock file: a folder without one is anybody's to remove.
    std::filesystem::remove_all(options.renderDir, ignored);
    std::filesystem::remove(std::filesystem::path(options.renderDir.string() + ".lock"), ignored);
    ::close(claim);
}

void clearRenderFolders(const Options& options) {
    const auto root = renderRoot(options);
    std::error_code ignored;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            // A lock nobody holds: its process has ended.
            const int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::filesystem::remove_all(root / name.substr(0, name.size() - 5), ignored);
                std::filesystem::remove(entry, ignored);
            }
            ::close(fd);
        } else if (!std::filesystem::exists(std::filesystem::path(entry.string() + ".lock"), ignored)) {
            // Its lock was made before it and goes after it: a folder without one has no owner.
            std::filesystem::remove_all(entry, ignored);
        }
    }
}

std::string renderPdf(const Options& options, const std::string& html,
                      const std::map<std::string, std::string>& pictures,
                      const std::map<std::string, PdfOverlay>& overlays, std::int64_t account) {
    cpu_set_t usable;
    const int usableCores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    const int places = options.pdfRendersAtOnce > 0 ? options.pdfRendersAtOnce : std::max(1, usableCores);
    renderTurns().enter(places, std::chrono::seconds(std::max(1, options.pdfQueueSeconds)), account);
    RenderTurns::Turn turn(renderTurns(), account);
    // The time limit counts from the report's turn: the application waits for the line as well.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + pdfTimeLimit(options, html.size());

    // Pictures are named relative to the page: <img src="key.png"> (or src="key") finds them.
    std::string page = html;
    std::set<std::string> keys;
    for (const auto& entry : pictures) keys.insert(entry.first);
    for (const auto& entry : overlays) keys.insert(entry.first);
    for (const auto& key : keys) {
        for (const char quote : {'"', '\''}) {
            const std::string from = std::string("src=") + quote + key + quote,
                              to = std::string("src=") + quote + key + ".png" + quote;
            for (std::size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
                page.replace(at, from.size(), to);
        }
    }

    // Parts trade processor time (each part pays for its own process) for waiting time: they are
    // worth it only on cores that would otherwise stay idle. On busy cores a report renders whole,
    // as fast as the cores allow and at the least cost to the other work.
    const bool judgeCores = !options.pdfPartsAlways && options.pdfWorkers > 1 && mayBeCut(page);

    // A report's process may die before it takes the report (killed with the driver's group as
    // it is forked): one that ends without having taken it is replaced, once.
    for (int attempt = 0;; ++attempt) {
        bool installed = true;
        std::optional<Renderer> taken = loadedDriver().fork(options, deadline, &installed);
        if (!installed) fail(503, "PDF rendering is not installed");
        if (!taken) fail(422, "the report could not be rendered");
        Renderer renderer = *taken;
        std::optional<IdleCores> idleCores;
        if (judgeCores) idleCores.emplace(renderer.pid);
        // Whatever way the request ends: the render's group ended, its folder removed, a driver
        // that died meanwhile replaced.
        struct Done {
            const Options& options;
            Renderer& renderer;
            ~Done() {
                endRenderer(renderer);
                removeFolder(renderer.dir);
                loadedDriver().prepare(options);
            }
        } done{options, renderer};

        for (const auto& [key, bytes] : pictures)
            std::ofstream(renderer.dir / "pictures" / (key + ".png"), std::ios::binary)
                .write(bytes.data(), std::streamsize(bytes.size()));
        for (const auto& [key, overlay] : overlays) {
            if (!overlay.picture.empty())
                std::ofstream(renderer.dir / "overlays" / (key + ".picture"), std::ios::binary)
                    .write(overlay.picture.data(), std::streamsize(overlay.picture.size()));
            std::ofstream(renderer.dir / "overlays" / (key + ".layer"), std::ios::binary)
                .write(overlay.layer.data(), std::streamsize(overlay.layer.size()));
        }
        const auto output = renderer.dir / "out.pdf";
        if (!(std::ofstream(renderer.dir / "page.html", std::ios::binary) << page))
            fail(503, "PDF rendering could not start");

        int workers = std::max(1, options.pdfWorkers);
        std::string idleText = "?";
        if (!judgeCores && !options.pdfPartsAlways) {
            workers = 1;
        } else if (judgeCores) {
            if (const auto idle = idleCores->count()) {
                workers = std::clamp(int(*idle + 0.5), 1, workers);
                std::ostringstream shown;
                shown.precision(2);
                shown << *idle;
                idleText = shown.str();
            } else {
                double load = 0;
                if (::getloadavg(&load, 1) == 1) workers = std::clamp(usableCores - int(load + 0.5), 1, workers);
            }
        }
        // The render's own deadline, a little after the service's: the service ends it at its
        // deadline, the renderer ends itself should the service no longer be there to.
        const auto seconds =
            std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count() + 5;
        const std::string request = std::to_string(workers) + " " + std::to_string(std::max<long long>(1, seconds)) +
                                    " " + std::to_string(std::max<std::int64_t>(1, options.pdfPicturePixels)) + "\n";

        // A driver that died before its request shows as a failed write or as its end below.
        [[maybe_unused]] const auto written = ::send(renderer.request, request.data(), request.size(), MSG_NOSIGNAL);
        const auto rendering = std::chrono::steady_clock::now();
        if (awaitRenderer(renderer, deadline) == Handed::DiedBeforeTaking && attempt == 0) {
            const int status = endRenderer(renderer);
            logLine("PDF renderer had ended while waiting (status " + std::to_string(status) +
                    ") before taking the report, starting another");
            continue;
        }
        const int status = endRenderer(renderer);
        std::string parts, version;
        std::getline(std::ifstream(renderer.dir / "parts"), parts);
        std::getline(std::ifstream(renderer.dir / "renderer"), version);
        logLine("PDF rendered in " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rendering)
                        .count()) +
                " ms, " + (parts.empty() ? std::string("?") : parts) + " parts, " + std::to_string(html.size()) +
                " bytes of HTML, " + idleText + " of " + std::to_string(usableCores) + " cores idle, renderer " +
                (version.empty() ? std::string("?") : version));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(422, "the report could not be rendered");
        std::error_code error;
        const auto size = std::filesystem::file_size(output, error);
        if (error || size == 0) fail(422, "the report could not be rendered");
        if (size > options.maxPdfBytes) fail(413, "the PDF is too large");
        std::ifstream in(output, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
}

}  // namespace gridlark::server
