// HTML to PDF with WeasyPrint as a child process: an argument list (no shell), a time-out, a
// limit on the size of what it writes, and nothing to read but what the request brought. The
// document is a stranger's text: left to the renderer, a link, a picture, a style sheet or an
// attachment could name any file the service can read (its database, its mails) or any address
// of its network, and put what it finds into the PDF.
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

// The renderer's driver. Every resource the document names goes through `fetch`, which serves
// only `data:` URLs and the pictures sent with the request (read into memory before rendering,
// under an origin that is never contacted); anything else, `file:` and the network included, is
// refused, and the renderer leaves it out. Attachments (<link rel=attachment>, <a rel=attachment>)
// are dropped whatever they name.
const char* const kDriver = R"py(
import os, sys
page, output, pictures_dir, rules = sys.argv[1:5]
from weasyprint import CSS, HTML, default_url_fetcher
ORIGIN = 'https://pictures.invalid/'
pictures = {}
for name in os.listdir(pictures_dir):
    with open(os.path.join(pictures_dir, name), 'rb') as f:
        pictures[ORIGIN + name] = f.read()
def fetch(url):
    if url.startswith('data:'):
        return default_url_fetcher(url)
    if url in pictures:
        return {'string': pictures[url]}
    raise ValueError('only the pictures sent with the report are read')
with open(page, encoding='utf-8') as f:
    html = HTML(string=f.read(), base_url=ORIGIN, url_fetcher=fetch)
with open(rules, encoding='utf-8') as f:
    stylesheet = CSS(string=f.read(), base_url=ORIGIN, url_fetcher=fetch)
document = html.render(stylesheets=[stylesheet])
document.metadata.attachments = []
for rendered in document.pages:
    rendered.links[:] = [link for link in rendered.links if link[0] != 'attachment']
document.write_pdf(output)
)py";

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
    const std::string python = program.empty() ? std::string() : interpreterOf(program);
    if (python.empty()) fail(503, "PDF rendering is not installed");
    TempDir dir{std::filesystem::temp_directory_path() / ("gridlark-pdf-" + randomToken().substr(0, 16))};
    std::filesystem::create_directories(dir.path / "pictures");
    // Pictures are named relative to the page: <img src="key.png"> (or src="key") finds them.
    std::string page = html;
    for (const auto& [key, bytes] : pictures) {
        std::ofstream(dir.path / "pictures" / (key + ".png"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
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
                      picturesText = (dir.path / "pictures").string(), rulesText = rules.string();
    // -I: no environment variable, user folder or working folder adds modules to the driver.
    std::vector<const char*> argv = {python.c_str(),     "-I",           "-c",             kDriver,           inputText.c_str(),
                                     outputText.c_str(), picturesText.c_str(), rulesText.c_str(), nullptr};
    // The environment the child gets; the proxies lead nowhere should anything still try the network.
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
        if (::chdir(baseText.c_str()) != 0) ::_exit(127);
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
