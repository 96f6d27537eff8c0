// HTML to PDF with WeasyPrint as a child process: an argument list (no shell), a time-out, a
// limit on the size of what it writes, and nothing to read but what the request brought. The
// document is a stranger's text: left to the renderer, a link, a picture, a style sheet or an
// attachment could name any file the service can read (its database, its mails) or any address
// of its network, and put what it finds into the PDF.
#include "request_limits.h"
#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
//
// The renderer lays a document out in one thread at some milliseconds per table cell, so a long
// report is cut into parts that render side by side, each in a process forked from the driver
// (the renderer already loaded), and the parts' PDFs are joined. A part ends between two rows of
// a table, never before a row's nested tables nor within the first rows of a table; the next part
// opens the same elements again (marked continued) and goes on with the following row, as the
// next page would. Each part starts on a new page, so the page before a cut may end early; the
// text, its order and the look of every row stay those of the whole document. A document that
// cannot be cut (or when the joining tool is missing) renders whole, in one process.
const char* const kDriver = R"py(
import copy, gc, os, shutil, subprocess, sys
page, output, pictures_dir, rules, workers = sys.argv[1:6]
from weasyprint import CSS, HTML, default_url_fetcher
import html5lib
from xml.etree import ElementTree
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
with open(rules, encoding='utf-8') as f:
    stylesheet = CSS(string=f.read(), base_url=ORIGIN, url_fetcher=fetch)
def render(text, target):
    html = HTML(string=text, base_url=ORIGIN, url_fetcher=fetch)
    document = html.render(stylesheets=[stylesheet])
    document.metadata.attachments = []
    for rendered in document.pages:
        rendered.links[:] = [link for link in rendered.links if link[0] != 'attachment']
    document.write_pdf(target)

PART = 1500  # elements of the least part worth a process of its own (some six pages of rows)
def classes(element):
    return (element.get('class') or '').split()
def mark(element, name):
    element.set('class', ' '.join(classes(element) + [name]))
def split(root, parts):
    body = root.find('body')
    if body is None:
        return [root]
    elements = list(body.iter())
    parts = min(parts, len(elements) // PART)
    if parts < 2:
        return [root]
    parents = {child: parent for parent in root.iter() for child in parent}
    row = {}
    for group in root.iter('tbody'):
        for at, child in enumerate(c for c in group if c.tag == 'tr'):
            row[child] = at
    def may_cut_before(element):
        return (row.get(element, 0) >= 2 and
                not any(cell.tag == 'td' and 'nested' in classes(cell) for cell in element))
    share = len(elements) / parts
    cuts = []
    for seen, element in enumerate(elements):
        if len(cuts) < parts - 1 and seen >= share * (len(cuts) + 1) and may_cut_before(element):
            cuts.append(element)
    pieces, rest = [], root
    for target in cuts:
        path = [target]
        while path[0] is not rest:
            path.insert(0, parents[path[0]])
        copies = []
        for depth in range(len(path) - 1):
            node, child = path[depth], path[depth + 1]
            duplicate = ElementTree.Element(node.tag, dict(node.attrib))
            children = list(node)
            at = children.index(child)
            if depth == 0:
                duplicate.extend(copy.deepcopy(c) for c in children[:at] if c.tag == 'head')
            else:
                copies[-1][0].append(duplicate)
                parents[duplicate] = copies[-1][0]
                mark(node, 'gridlark-cut')
                mark(duplicate, 'gridlark-continued')
            moved = children[at:] if depth == len(path) - 2 else children[at + 1:]
            for c in moved:
                node.remove(c)
                parents[c] = duplicate
            copies.append((duplicate, moved))
        for duplicate, moved in copies:
            duplicate.extend(moved)
        pieces.append(rest)
        rest = copies[0][0]
    pieces.append(rest)
    return pieces

with open(page, encoding='utf-8') as f:
    text = f.read()
join = shutil.which('pdfunite')
usable = min(int(workers), len(os.sched_getaffinity(0)))
texts = [text]
if join and usable > 1:
    try:
        tree = html5lib.parse(text, namespaceHTMLElements=False)
        pieces = split(tree, usable)
        if len(pieces) > 1:
            texts = [ElementTree.tostring(piece, encoding='unicode', method='html') for piece in pieces]
        del tree, pieces
    except Exception:
        texts = [text]
with open('parts', 'w') as f:
    f.write(str(len(texts)))
if len(texts) == 1:
    render(text, output)
    sys.exit(0)
# What the driver holds is shared with the parts, not copied into each.
gc.collect()
gc.freeze()
children = []
for at, part in enumerate(texts):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            render(part, 'part%d.pdf' % at)
            code = 0
        finally:
            os._exit(code)
    children.append(pid)
failed = False
for pid in children:
    failed = os.waitpid(pid, 0)[1] != 0 or failed
if failed:
    sys.exit(1)
subprocess.run([join] + ['part%d.pdf' % at for at in range(len(texts))] + [output], check=True,
               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    // Where a long report is cut into parts, the elements cut show no edge at the cut, as a box
    // broken across two pages shows none.
    std::ofstream(rules, std::ios::binary)
        << "th, td { box-sizing: border-box; }\n"
           "tr:not(:has(> td.nested)) { break-inside: avoid; }\n"
           ".gridlark-cut { border-bottom-width: 0 !important; padding-bottom: 0 !important; margin-bottom: 0 !important; }\n"
           ".gridlark-continued { border-top-width: 0 !important; padding-top: 0 !important; margin-top: 0 !important; }\n";

    const std::string inputText = input.string(), outputText = output.string(), baseText = dir.path.string(),
                      picturesText = (dir.path / "pictures").string(), rulesText = rules.string();
    // -I: no environment variable, user folder or working folder adds modules to the driver.
    // Parts trade processor time (each part pays for its own process and fonts) for waiting time:
    // they are worth it only on cores that would otherwise stay idle. On busy cores a report
    // renders whole, as fast as the cores allow and at the least cost to the other work.
    int workers = std::max(1, options.pdfWorkers);
    if (!options.pdfPartsAlways) {
        cpu_set_t usable;
        double load = 0;
        if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && ::getloadavg(&load, 1) == 1)
            workers = std::clamp(CPU_COUNT(&usable) - int(load + 0.5), 1, workers);
    }
    const std::string workersText = std::to_string(workers);
    std::vector<const char*> argv = {python.c_str(),      "-I",                 "-c",
                                     kDriver,             inputText.c_str(),    outputText.c_str(),
                                     picturesText.c_str(), rulesText.c_str(),   workersText.c_str(),
                                     nullptr};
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
        // A group of its own: the driver, the parts it forks and the joining tool end together.
        ::setpgid(0, 0);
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
    ::setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(options.pdfTimeoutSeconds);
    int status = 0;
    // The driver's end is seen without reaping it, so its id (the group's) stays taken while the
    // rest of the group is ended: nothing of a render outlives it, and no other process is hit.
    auto endGroup = [pid, &status] {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    };
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        if (clientHasGoneAway()) {
            endGroup();
            logLine("PDF rendering stopped: the client closed its connection");
            fail(499, "the client closed the connection");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            endGroup();
            fail(504, "PDF rendering took too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    endGroup();
    std::string parts;
    std::getline(std::ifstream(dir.path / "parts"), parts);
    logLine("PDF rendered in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) +
            " ms, " + (parts.empty() ? std::string("?") : parts) + " parts, " + std::to_string(html.size()) + " bytes of HTML");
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
