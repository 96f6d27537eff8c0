// HTML to PDF with WeasyPrint as a child process: an argument list (no shell), a time-out, a
// limit on the size of what it writes, and no network.
#include "service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

struct TempDir {
    std::filesystem::path path;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string renderPdf(const Options& options, const std::string& html, const std::map<std::string, std::string>& pictures) {
    const std::string program = findProgram(options.weasyprint);
    if (program.empty()) fail(503, "PDF rendering is not installed");
    TempDir dir{std::filesystem::temp_directory_path() / ("gridlark-pdf-" + randomToken().substr(0, 16))};
    std::filesystem::create_directories(dir.path);
    // Pictures are files beside the page: <img src="key.png"> (or src="key") finds them.
    std::string page = html;
    for (const auto& [key, bytes] : pictures) {
        std::ofstream(dir.path / (key + ".png"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        for (const char quote : {'"', '\''}) {
            const std::string from = std::string("src=") + quote + key + quote, to = std::string("src=") + quote + key + ".png" + quote;
            for (std::size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
                page.replace(at, from.size(), to);
        }
    }
    const auto input = dir.path / "page.html", output = dir.path / "out.pdf", rules = dir.path / "renderer.css";
    std::ofstream(input, std::ios::binary) << page;
    // Documents give their columns percentages of the table's width. The renderer adds each
    // cell's padding and border to the percentage in a fixed-layout table, so tables with
    // several columns ran past the right margin: the widths are taken as the cells' whole boxes.
    // A row of values is kept on one page (the renderer would print a two-line cell on the next
    // page and the rest of its row on this one); rows holding nested tables still break.
    std::ofstream(rules, std::ios::binary) << "th, td { box-sizing: border-box; }\n"
                                              "tr:not(:has(> td.nested)) { break-inside: avoid; }\n";

    const std::string inputText = input.string(), outputText = output.string(), baseText = dir.path.string(),
                      rulesText = rules.string();
    std::vector<const char*> argv = {program.c_str(), "--encoding",       "utf-8",          "--base-url",      baseText.c_str(),
                                     "--stylesheet",  rulesText.c_str(), inputText.c_str(), outputText.c_str(), nullptr};
    // The environment the child gets: resources outside the page's folder are unreachable.
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + baseText, "http_proxy=http://127.0.0.1:9",
                                        "https_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                                        "HTTPS_PROXY=http://127.0.0.1:9", "LANG=C.UTF-8"};
    std::vector<const char*> envp;
    for (const auto& e : envText) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const rlim_t limit = rlim_t(options.maxPdfBytes);

    const pid_t pid = ::fork();
    if (pid < 0) fail(503, "PDF rendering could not start");
    if (pid == 0) {
        struct rlimit size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.pdfTimeoutSeconds);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            fail(504, "PDF rendering took too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

}  // namespace gridlark::server
