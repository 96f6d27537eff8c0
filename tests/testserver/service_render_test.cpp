// A report's PDF holds what its request carried and nothing else: whatever the document names
// (files of the machine, addresses of its network), only its own pictures reach the PDF.
#include "support/process_tree.h"
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include "store/report/report_html.h"

#include <httplib.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sched.h>

#include <array>
#include <atomic>
#include <functional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace gridlark::test {
namespace service_render_test {

void writeFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), qint64(bytes.size()));
}

// A PDF in a file of its own, for the poppler tools to read: `run` answers what a tool writes
// given these arguments, the file's path in place of "{}".
class PdfFile {
public:
    explicit PdfFile(const std::string& pdf) : path_(dir_.filePath(QStringLiteral("report.pdf"))) {
        writeFile(path_, pdf);
    }
    QString run(const QString& tool, QStringList args) const {
        for (QString& arg : args)
            if (arg == QLatin1String("{}")) arg = path_;
        QProcess process;
        process.start(tool, args);
        EXPECT_TRUE(process.waitForFinished(60000)) << tool.toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    QString folder() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QString path_;
};

// What the poppler tools say of a PDF.
struct PdfReading {
    std::string attachments;                  // pdfdetach -list
    std::string text;                         // pdftotext
    std::vector<std::pair<int, int>> images;  // width and height of each picture (pdfimages -list)
};

PdfReading readPdf(const std::string& pdf) {
    const PdfFile file(pdf);
    PdfReading reading;
    reading.attachments =
        file.run(QStringLiteral("pdfdetach"), {QStringLiteral("-list"), QStringLiteral("{}")}).toStdString();
    reading.text = file.run(QStringLiteral("pdftotext"), {QStringLiteral("{}"), QStringLiteral("-")}).toStdString();
    // Lines of "page num type width height ..." under two lines of headings.
    const QStringList lines = file.run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), QStringLiteral("{}")})
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() > 4) reading.images.emplace_back(fields[3].toInt(), fields[4].toInt());
    }
    return reading;
}

// The lines of a PDF's text as laid out, blanks squeezed, page ends and empty lines left out:
// what a reader sees, whatever page each line falls on.
std::vector<std::string> textLines(const std::string& pdf) {
    std::vector<std::string> lines;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString text = PdfFile(pdf).run(QStringLiteral("pdftotext"),
                                          {QStringLiteral("-layout"), QStringLiteral("{}"), QStringLiteral("-")});
    for (QString line : text.split(QLatin1Char('\n'))) {
        line = line.replace(blanks, QStringLiteral(" ")).trimmed();
        if (!line.isEmpty()) lines.push_back(line.toStdString());
    }
    return lines;
}

// The words of a PDF in the order they are drawn, each with its distance from the page's left
// edge (tenths of a point): where a reader finds them across the page, whatever page they fall on.
std::vector<std::string> placedWords(const std::string& pdf) {
    const QString boxes =
        PdfFile(pdf).run(QStringLiteral("pdftotext"),
                         {QStringLiteral("-raw"), QStringLiteral("-bbox"), QStringLiteral("{}"), QStringLiteral("-")});
    static const QRegularExpression word(QStringLiteral(R"re(<word xMin="([0-9.]+)"[^>]*>([^<]*)<)re"));
    std::vector<std::string> words;
    for (auto it = word.globalMatch(boxes); it.hasNext();) {
        const auto m = it.next();
        words.push_back(m.captured(2).toStdString() + "@" +
                        QString::number(m.captured(1).toDouble(), 'f', 1).toStdString());
    }
    return words;
}

// The words of each page of a PDF with their places (left and top edges, hundredths of a point),
// sorted: what stands where on which page.
std::vector<std::vector<std::string>> wordsByPage(const std::string& pdf) {
    const QString boxes = PdfFile(pdf).run(QStringLiteral("pdftotext"),
                                           {QStringLiteral("-bbox"), QStringLiteral("{}"), QStringLiteral("-")});
    static const QRegularExpression word(
        QStringLiteral(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)"[^>]*>([^<]*)<)re"));
    std::vector<std::vector<std::string>> pages;
    for (const QString& page : boxes.split(QStringLiteral("<page ")).mid(1)) {
        std::vector<std::string> words;
        for (auto it = word.globalMatch(page); it.hasNext();) {
            const auto m = it.next();
            words.push_back(m.captured(3).toStdString() + "@" +
                            QString::number(m.captured(1).toDouble(), 'f', 2).toStdString() + "," +
                            QString::number(m.captured(2).toDouble(), 'f', 2).toStdString());
        }
        std::sort(words.begin(), words.end());
        pages.push_back(std::move(words));
    }
    return pages;
}

// Each page of a PDF as a picture (PNG bytes, 50 dots an inch unless said): what a reader sees, to
// the pixel.
std::vector<QByteArray> pagePictures(const std::string& pdf, int dotsAnInch = 50) {
    const PdfFile file(pdf);
    const QDir dir(file.folder());
    file.run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QString::number(dotsAnInch), QStringLiteral("-png"),
                                          QStringLiteral("{}"), dir.filePath(QStringLiteral("page"))});
    std::vector<QByteArray> pages;
    for (const QString& name : dir.entryList({QStringLiteral("page-*.png")}, QDir::Files, QDir::Name)) {
        QFile picture(dir.filePath(name));
        EXPECT_TRUE(picture.open(QIODevice::ReadOnly));
        pages.push_back(picture.readAll());
    }
    return pages;
}

// The names of the fonts a PDF embeds (pdffonts), sorted.
std::vector<std::string> fontsOf(const std::string& pdf) {
    // Two lines of headings, then one font a line, its name first (after a subset's prefix).
    std::vector<std::string> names;
    const QStringList lines =
        PdfFile(pdf).run(QStringLiteral("pdffonts"), {QStringLiteral("{}")}).split(QLatin1Char('\n'));
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QString name = lines[i].section(QLatin1Char(' '), 0, 0);
        if (!name.isEmpty()) names.push_back(name.section(QLatin1Char('+'), -1).toStdString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

int pageCount(const std::string& pdf) {
    return PdfFile(pdf)
        .run(QStringLiteral("pdfinfo"), {QStringLiteral("{}")})
        .section(QStringLiteral("Pages:"), 1)
        .section(QLatin1Char('\n'), 0, 0)
        .trimmed()
        .toInt();
}

// A report in the application's shape and style: objects grouped by building, each building's
// objects in a table nested in its group row, every seventh with a note of two lines, every
// fortieth with the picture "photo". `last` is written in the last object's name cell. With
// `heads`, each group is a table of its own with its rows' header and its group row in its head,
// repeated on every page it runs onto, as the application writes a grouped level; without, one
// table holds every group and no head is repeated.
std::string inventoryReport(int rows, const std::string& last = {}, bool heads = false) {
    std::string body = "<h1>Inventaire</h1><div class=\"record\" style=\"margin-left:0pt;\">";
    const std::string header = "<tr><th style=\"width:100.00%;\">Bâtiment</th></tr>";
    if (!heads) body += "<table class=\"level nests\">" + header;
    constexpr int groups = 2;
    for (int g = 0; g < groups; ++g) {
        if (heads)
            body += g == 0 ? "<table class=\"level nests\"><thead>" + header
                           : std::string("<table class=\"level nests\" style=\"margin-top:0pt;\"><thead>");
        body += "<tr class=\"group\"><td>Bâtiment n°" + std::to_string(g + 1) + "</td></tr>" +
                (heads ? "</thead><tbody>" : "") +
                "<tr><td class=\"nested\" colspan=\"1\"><div><table class=\"level\">" + (heads ? "<thead>" : "") +
                "<tr>";
        // Columns of unlike widths: text wraps where they put it.
        for (const auto& [label, width] : std::vector<std::pair<std::string, std::string>>{{"Numéro", "17.00"},
                                                                                           {"Désignation", "21.00"},
                                                                                           {"Note", "32.00"},
                                                                                           {"Prix", "12.00"},
                                                                                           {"Photo", "18.00"}})
            body += "<th style=\"width:" + width + "%;\">" + label + "</th>";
        body += heads ? "</tr></thead><tbody>" : "</tr>";
        for (int i = g * rows / groups, end = (g + 1) * rows / groups; i < end; ++i) {
            const bool odd = (i - g * rows / groups) % 2 == 1, picture = i % 40 == 0;
            body += odd && picture ? "<tr class=\"odd pic\">"
                    : odd          ? "<tr class=\"odd\">"
                    : picture      ? "<tr class=\"pic\">"
                                   : "<tr>";
            body += "<td>OBJ-" + std::to_string(100000 + i) + "</td><td>Écran réglable n°" + std::to_string(i) +
                    (i == rows - 1 ? last : std::string()) + "</td><td>" +
                    (i % 7 == 0 ? std::string("Vérifié en mars.<br/>À remplacer l&#39;an prochain.") : std::string()) +
                    "</td><td class=\"num\">" + std::to_string(i * 37 % 1200) + ".50</td>" +
                    (picture ? "<td class=\"imgcell\"><img class=\"pic\" style=\"height:40.0pt;\" src=\"photo\"/></td>"
                             : "<td></td>") +
                    "</tr>";
        }
        body += heads ? "</tbody></table></div></td></tr></tbody></table>" : "</table></div></td></tr>";
    }
    if (!heads) body += "</table>";
    body += "</div>";
    return report::HtmlWriter::htmlDocument(QString::fromStdString(body), 595.28).toStdString();
}

// The cores this process (and the service it starts) may run on.
int usableCores() {
    cpu_set_t usable;
    return ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
}

template <typename F>
bool eventually(F done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Nothing of the service runs but one renderer, loaded and waiting for the next report.
bool onlyTheNextRendererWaits(const TestServer& server) {
    const auto all = processesStartedBy(server);
    return all.size() == 1 && all.front().name == "pdf-waiting";
}

// The renderer of the report now rendering, paused once it has taken the report: it keeps the
// report's place without taking a core while a test looks at the line behind it, and runs on when
// the object goes (before its client leaves, so that the report ends as any other does).
class PausedRender {
public:
    explicit PausedRender(const TestServer& server) {
        std::vector<RunningProcess> rendering;
        // The "parts" file it writes in its folder shows it took the report (and has its own group).
        const bool taken = eventually(
            [&] {
                rendering = processesStartedBy(server, "pdf-render");
                for (const RunningProcess& process : rendering) {
                    std::error_code unreadable;
                    if (std::filesystem::exists("/proc/" + std::to_string(process.pid) + "/cwd/parts", unreadable)) {
                        pid_ = process.pid;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(taken) << "no renderer took its report";
        if (pid_ > 0) {
            EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
        }
    }
    ~PausedRender() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    PausedRender(const PausedRender&) = delete;
    PausedRender& operator=(const PausedRender&) = delete;

private:
    int pid_ = 0;
};

// The first sheet of `who`'s spreadsheet.
long long firstSheetOf(TestServer& server, const ServerSession& who, long long spreadsheet) {
    return parsed(server.request("GET", "spreadsheets/" + std::to_string(spreadsheet), who.token))
        .at("sheets")
        .at(0)
        .at("id")
        .get<long long>();
}

// A service started with its own arguments, a user of it and the first sheet of a new
// spreadsheet of theirs, to which reports are sent.
struct ReportingService {
    explicit ReportingService(QStringList arguments)
        : server(TestServerOptions{.extraArguments = withRenderTime(std::move(arguments))}) {
        owner = server.createUser(QStringLiteral("reporter"));
        spreadsheet = server.createSpreadsheet(owner);
        sheet = firstSheetOf(server, owner, spreadsheet);
    }
    ServerReply render(const json& body) {
        return server.request("POST", "sheets/" + std::to_string(sheet) + "/pdf", owner.token, body.dump());
    }

    // A report sent on a connection of its own, left to render for as long as the connection stays.
    bool send(RawConnection& connection, const std::string& html, const ServerSession& who, long long to) const {
        const std::string body = json{{"html", html}}.dump();
        return connection.connected() &&
               connection.send("POST /v1/sheets/" + std::to_string(to) +
                               "/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " +
                               who.token.toStdString() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    bool send(RawConnection& connection, const std::string& html) const { return send(connection, html, owner, sheet); }

    // A busy machine renders many times slower than a quiet one: only the tests of the deadline
    // itself keep a short one, the others would fail with 504 instead of what they look at.
    static QStringList withRenderTime(QStringList arguments) {
        if (!arguments.contains(QStringLiteral("--pdf-seconds")))
            arguments << QStringLiteral("--pdf-seconds") << QStringLiteral("900");
        return arguments;
    }

    TestServer server;
    ServerSession owner;
    long long spreadsheet = 0, sheet = 0;
};

class ServiceRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"weasyprint", "pdfdetach", "pdftotext", "pdfimages", "pdfinfo", "pdftoppm"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        owner_ = server_.createUser(QStringLiteral("reporter"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        sheet_ = dto.at("sheets").at(0).at("id").get<long long>();
    }
    ServerReply render(const json& body) {
        return server_.request("POST", "sheets/" + std::to_string(sheet_) + "/pdf", owner_.token, body.dump());
    }

    // Long documents go into parts even when the machine running the tests is busy, and a busy
    // machine's slow render is not taken for one past its time: the tests of the time limit start
    // services of their own with a short one.
    TestServer server_{TestServerOptions{.extraArguments = {QStringLiteral("--pdf-parts-always"),
                                                            QStringLiteral("--pdf-seconds"), QStringLiteral("600")}}};
    ServerSession owner_;
    long long spreadsheet_ = 0, sheet_ = 0;
};

TEST_F(ServiceRenderTest, TheDocumentReachesNoFileAndNoAddress) {
    // Files the service can read, each with a mark that must never show in a PDF.
    QTemporaryDir secrets;
    const std::string folder = secrets.path().toStdString();
    writeFile(secrets.filePath(QStringLiteral("secret.txt")), "SECRET-TEXT-4711\n");
    writeFile(secrets.filePath(QStringLiteral("secret.html")), "<html><body>SECRET-FRAME-4711</body></html>");
    writeFile(secrets.filePath(QStringLiteral("secret.png")), pngBytes(23, 17));
    writeFile(secrets.filePath(QStringLiteral("evil.css")), "body::after { content: \"SECRET-STYLE-4711\"; }\n");

    // An address of the machine's network that notes every request it gets: a picture, a style
    // sheet, and a redirection to one of the files.
    std::atomic<int> contacted = 0;
    httplib::Server listener;
    listener.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        ++contacted;
        if (req.path == "/redirect")
            res.set_redirect("file://" + folder + "/secret.png");
        else if (req.path == "/style.css")
            res.set_content("body::after { content: \"SECRET-STYLE-4711\"; }", "text/css");
        else
            res.set_content(pngBytes(23, 17), "image/png");
    });
    const int port = listener.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { listener.listen_after_bind(); });
    const std::string net = "http://127.0.0.1:" + std::to_string(port);
    const std::string file = "file://" + folder;

    const std::vector<std::pair<std::string, std::string>> documents = {
        {"attachment link", "<link rel=\"attachment\" href=\"" + file + "/secret.txt\">"},
        {"the service's own command line", "<link rel=\"attachment\" href=\"file:///proc/self/cmdline\">"},
        {"attachment anchor", "<a rel=\"attachment\" href=\"" + file + "/secret.txt\">notes</a>"},
        {"picture", "<img src=\"" + file + "/secret.png\">"},
        {"picture under a base", "<base href=\"" + file + "/\"><img src=\"secret.png\">"},
        {"style import", "<style>@import url(\"" + file + "/evil.css\");</style>"},
        {"style sheet link", "<link rel=\"stylesheet\" href=\"" + file + "/evil.css\">"},
        {"style background",
         "<div style=\"width: 40px; height: 40px; background: url('" + file + "/secret.png')\"></div>"},
        {"frame, object and embed", "<iframe src=\"" + file + "/secret.html\"></iframe><object data=\"" + file +
                                        "/secret.txt\"></object><embed src=\"" + file + "/secret.png\">"},
        {"network picture and style",
         "<img src=\"" + net + "/picture.png\"><link rel=\"stylesheet\" href=\"" + net + "/style.css\">"},
        {"redirection to a file",
         "<img src=\"" + net + "/redirect\"><link rel=\"attachment\" href=\"" + net + "/redirect\">"},
    };
    for (const auto& [what, head] : documents) {
        const auto reply =
            render({{"html", "<html><head>" + head + "</head><body><p>Report body</p>" + head + "</body></html>"}});
        ASSERT_EQ(reply.status, 200) << what << ": " << reply.body;
        const PdfReading pdf = readPdf(reply.body);
        EXPECT_NE(pdf.attachments.find("0 embedded files"), std::string::npos) << what << ": " << pdf.attachments;
        EXPECT_NE(pdf.text.find("Report body"), std::string::npos) << what;
        EXPECT_EQ(pdf.text.find("SECRET"), std::string::npos) << what << ": " << pdf.text;
        EXPECT_TRUE(pdf.images.empty()) << what << ": " << pdf.images.size() << " pictures";
    }
    EXPECT_EQ(contacted.load(), 0);
    listener.stop();
    serving.join();
}

TEST_F(ServiceRenderTest, AReportPrintsThePicturesItWasSent) {
    const auto upload =
        server_.upload("media/spreadsheet/" + std::to_string(spreadsheet_), owner_.token, pngBytes(41, 29));
    ASSERT_EQ(upload.status, 201) << upload.body;
    const std::string media = "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
    const std::string plan = QByteArray::fromStdString(pngBytes(31, 19)).toBase64().toStdString();
    const std::string logo = QByteArray::fromStdString(pngBytes(13, 11)).toBase64().toStdString();
    const std::string inlined =
        "data:image/png;base64," + QByteArray::fromStdString(pngBytes(7, 5)).toBase64().toStdString();
    const json body{{"html", "<html><body><h1>Relevé</h1><img src=\"media:" + media +
                                 "\"><img src=\"local:plan\"><img src=\"logo\">"
                                 "<img src=\"" +
                                 inlined + "\"></body></html>"},
                    {"images", {{"plan", plan}, {"logo", logo}}}};
    const auto reply = render(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const PdfReading pdf = readPdf(reply.body);
    EXPECT_NE(pdf.text.find("Relevé"), std::string::npos);
    // Each picture, at its own size.
    auto sizes = pdf.images;
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{7, 5}, {13, 11}, {31, 19}, {41, 29}}));
}

TEST_F(ServiceRenderTest, ALongReportRenderedInPartsReadsAsTheWholeAndReachesNothingMore) {
    // Far down the document, past any cut, what the renderer must not reach.
    QTemporaryDir secrets;
    writeFile(secrets.filePath(QStringLiteral("secret.txt")), "SECRET-TEXT-4711\n");
    writeFile(secrets.filePath(QStringLiteral("secret.png")), pngBytes(23, 17));
    const std::string file = "file://" + secrets.path().toStdString();
    const std::string far =
        "<img src=\"" + file + "/secret.png\"/><a rel=\"attachment\" href=\"" + file + "/secret.txt\">notes</a>";
    const json body{{"html", inventoryReport(900, far)},
                    {"images", {{"photo", QByteArray::fromStdString(pngBytes(41, 29)).toBase64().toStdString()}}}};

    const auto inParts = render(body);
    ASSERT_EQ(inParts.status, 200) << inParts.body;
    ReportingService oneProcess(
        {QStringLiteral("--pdf-workers"), QStringLiteral("1"), QStringLiteral("--pdf-seconds"), QStringLiteral("600")});
    const auto whole = oneProcess.render(body);
    ASSERT_EQ(whole.status, 200) << whole.body;

    EXPECT_TRUE(oneProcess.server.log().contains(QStringLiteral(" 1 parts,"))) << oneProcess.server.log().toStdString();
    if (usableCores() >= 2) {
        static const QRegularExpression parts(QStringLiteral("PDF rendered in \\d+ ms, ([2-9]) parts"));
        EXPECT_TRUE(parts.match(server_.log()).hasMatch()) << server_.log().toStdString();
    }
    // Every word, in order, at the same place across the page: the columns keep their widths
    // past a cut, and text wraps where it did.
    EXPECT_EQ(placedWords(inParts.body), placedWords(whole.body));
    const std::vector<std::string> lines = textLines(inParts.body);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("OBJ-100899") != std::string::npos; }));
    const PdfReading pdf = readPdf(inParts.body);
    EXPECT_NE(pdf.attachments.find("0 embedded files"), std::string::npos) << pdf.attachments;
    EXPECT_EQ(pdf.text.find("SECRET"), std::string::npos);
    EXPECT_EQ(std::set(pdf.images.begin(), pdf.images.end()), (std::set<std::pair<int, int>>{{41, 29}}));
}

// The report's tables of values draw each cell's half of the lines around it, those holding nested
// tables collapse their borders: every word stands where it stands in the same report with every
// table collapsing borders of the same width, on the same page, also where a group's table and its
// members' run onto further pages under their repeated heads.
TEST_F(ServiceRenderTest, ReportTablesPlaceEveryWordAsCollapsedBordersWould) {
    const std::string report = inventoryReport(500, {}, true);
    std::string collapsed = report;
    const std::string::size_type styleEnd = collapsed.find("</style>");
    ASSERT_NE(styleEnd, std::string::npos);
    collapsed.insert(styleEnd,
                     "table { border-collapse: collapse; border: none } th, td { border: 0.5pt solid #bdbdbd }\n");
    const auto separate = render({{"html", report}});
    const auto reference = render({{"html", collapsed}});
    ASSERT_EQ(separate.status, 200) << separate.body;
    ASSERT_EQ(reference.status, 200) << reference.body;
    const auto pages = wordsByPage(separate.body);
    EXPECT_GT(pages.size(), 5u);
    EXPECT_EQ(pages, wordsByPage(reference.body));
}

// Cells alike in their rules and their parent compute to one style, shared: the pages are those
// of the same document with every element computed on its own (here, each given a property of its
// own, one that draws nothing). Where a shared style would be wrong it shows: a link or a language
// read from the element, the collapsed borders of a table's edge cells against its inner ones
// (a thick frame, a cell across columns), colours by row, a style attribute among alike cells,
// the margins of alike tables (their blocks alike down to the style attribute), lengths in
// percentages of alike blocks in columns of other widths, and rules whose match depends on an
// element's siblings, position, children, contents or language.
TEST_F(ServiceRenderTest, AlikeCellsPrintAsEachComputedAlone) {
    // In the rows, "@" marks where an element's attributes begin and "~" the start of a style
    // attribute's text: an element computed alone gets a custom property of its own there.
    auto document = [](const std::string& head, const std::string& rows, bool alone) {
        std::string html = "<html><head><style>" + head + "</style></head><body>";
        int own = 0;
        for (const char c : rows) {
            if (c == '@' && alone)
                html += " style=\"--alone:" + std::to_string(++own) + "\"";
            else if (c == '~' && alone)
                html += "--alone:" + std::to_string(++own) + ";";
            else if (c != '@' && c != '~')
                html += c;
        }
        return html + "</body></html>";
    };
    auto repeated = [](int count, const std::function<std::string(int)>& row) {
        std::string rows;
        for (int i = 0; i < count; ++i) rows += row(i);
        return rows;
    };
    const std::string cells =
        "table { border-collapse: collapse; width: 100% } td { border: 0.5pt solid #999; padding: 2pt } "
        "tr.odd td { background: #eee } ";
    struct Case {
        const char* what;
        std::string head, rows;
    };
    const std::vector<Case> cases = {
        {"links and languages read from each cell", cells + "a { color: #1565c0 } td { hyphens: auto }",
         "<table>" +
             repeated(60,
                      [](int i) {
                          return std::string(i % 2 ? "<tr@ class=\"odd\">" : "<tr@>") + "<td@ lang=\"" +
                                 (i % 3 ? "fr" : "en") + "\">Row " + std::to_string(i) +
                                 " <a@ href=\"https://example.invalid/row-" + std::to_string(i) + "\">link " +
                                 std::to_string(i) + "</a></td><td@>internationalisation</td></tr>";
                      }) +
             "</table>"},
        {"a thick frame, a cell across columns, a style among alike cells",
         cells + "table { border: 4pt solid #263238 } td.wide { border: 2pt dashed #c62828 }",
         "<table>" +
             repeated(90,
                      [](int i) {
                          if (i % 17 == 5)
                              return "<tr@><td@ class=\"wide\" colspan=\"3\">Across " + std::to_string(i) +
                                     "</td></tr>";
                          return std::string(i % 2 ? "<tr@ class=\"odd\">" : "<tr@>") + "<td@>" + std::to_string(i) +
                                 "</td>" + (i % 11 == 0 ? "<td style=\"~border-left: 3pt solid #2e7d32\">" : "<td@>") +
                                 "Middle</td><td@>Edge</td></tr>";
                      }) +
             "</table>"},
        {"nested tables and spans in alike rows",
         cells + "span.dot { display: inline-block; width: 6pt; height: 6pt; background: #37474f }",
         "<table>" +
             repeated(25,
                      [](int i) {
                          return "<tr@><td@>Group " + std::to_string(i) +
                                 "</td></tr><tr@><td@><table><tr@><td@><span@ class=\"dot\"></span> "
                                 "One</td><td@>Two</td></tr>"
                                 "<tr@ class=\"odd\"><td@>Three</td><td@>Four</td></tr></table></td></tr>";
                      }) +
             "</table>"},
        {"alike tables with margins in blocks alike to their style attributes",
         cells + "div.record { margin-top: 4pt; border-top: 1pt solid #999 } table.level { border-collapse: separate; "
                 "margin: 6pt 0 3pt 12pt }",
         repeated(
             30,
             [](int i) {
                 return "<div@ class=\"record\" style=\"~margin-left:0pt;\"><table@ class=\"level\"><tr@><td@>Record " +
                        std::to_string(i) + "</td><td@>Value</td></tr></table></div>";
             })},
        {"lengths in percentages of alike blocks in columns of other widths",
         cells + "table.cols { table-layout: fixed } p { margin: 0 0 0 10%; width: 50%; padding-left: 5%; "
                 "background: #cfd8dc }",
         "<table@ class=\"cols\"><colgroup><col style=\"width: 20%\"/><col style=\"width: 80%\"/></colgroup>" +
             repeated(20,
                      [](int i) {
                          return "<tr@><td@><p@>Text " + std::to_string(i) + "</p></td><td@><p@>Text</p></td></tr>";
                      }) +
             "</table>"},
        {"rules on siblings, positions, children, contents and languages among alike cells",
         cells + "td:first-child { font-weight: bold } tr:nth-child(3n) > td { color: #c62828; padding-top: 6pt } "
                 "td + td + td { text-align: right } td:empty { background: #90a4ae; height: 9pt } "
                 "tr:has(> td.mark) > td { border-bottom-width: 3pt } td:last-child { font-style: italic } "
                 "td:lang(fr) { letter-spacing: 1pt } tr:first-child ~ tr:not(.odd) > td { font-size: 11pt }",
         "<table>" +
             repeated(60,
                      [](int i) {
                          return std::string(i % 2 ? "<tr@ class=\"odd\">" : "<tr@>") + "<td@>Name</td>" +
                                 (i % 5 ? "<td@>" : "<td@ class=\"mark\">") + "Place</td>" +
                                 (i % 4 ? "<td@>12.50</td>" : "<td@></td>") + "<td@ lang=\"" + (i % 3 ? "fr" : "en") +
                                 "\">Note</td></tr>";
                      }) +
             "</table>"},
    };
    ServerReply links;
    for (const Case& c : cases) {
        const auto shared = render({{"html", document(c.head, c.rows, false)}});
        const auto alone = render({{"html", document(c.head, c.rows, true)}});
        ASSERT_EQ(shared.status, 200) << c.what << ": " << shared.body;
        ASSERT_EQ(alone.status, 200) << c.what << ": " << alone.body;
        const auto pages = pagePictures(shared.body);
        EXPECT_FALSE(pages.empty()) << c.what;
        EXPECT_TRUE(pages == pagePictures(alone.body)) << c.what;
        EXPECT_EQ(placedWords(shared.body), placedWords(alone.body)) << c.what;
        if (&c == &cases.front()) links = shared;
    }
    // Each link goes where its own cell says.
    for (const int row : {0, 1, 37, 59})
        EXPECT_NE(links.body.find("https://example.invalid/row-" + std::to_string(row) + ")"), std::string::npos)
            << row;
}

// The same service twice: one whose renderer takes the driver's shortcuts through its internals as
// one version of it has them, one whose renderer says it is a version the driver does not know and
// so runs as installed (an interpreter that sets the version before running the driver it is
// given as "-I -c DRIVER", named by a program found first).
struct RendererVersions {
    static bool installed() {
        for (const char* tool : {"weasyprint", "pdftotext", "pdftoppm"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
        return true;
    }
    static QStringList whole() { return {QStringLiteral("--pdf-workers"), QStringLiteral("1")}; }
    // Writes the other version's programs and puts them first on the path.
    static bool putFirst(const QTemporaryDir& other, const QByteArray& path) {
        QFile installed(QStandardPaths::findExecutable(QStringLiteral("weasyprint")));
        EXPECT_TRUE(installed.open(QIODevice::ReadOnly));
        QStringList shebang = QString::fromUtf8(installed.readLine()).mid(2).trimmed().split(QLatin1Char(' '));
        const QString python = shebang.first().endsWith(QLatin1String("/env")) && shebang.size() > 1
                                   ? QStandardPaths::findExecutable(shebang[1])
                                   : shebang.first();
        const QString interpreter = other.filePath(QStringLiteral("python"));
        writeFile(interpreter, "#!/bin/sh\nexec " + python.toStdString() +
                                   " -I -c 'import sys, weasyprint; weasyprint.__version__ = \"0.0.test\"; "
                                   "exec(sys.argv[1], {\"__name__\": \"__main__\"})' \"$3\"\n");
        writeFile(other.filePath(QStringLiteral("weasyprint")), "#!" + interpreter.toStdString() + "\n");
        for (const QString& name : {QStringLiteral("python"), QStringLiteral("weasyprint")})
            QFile::setPermissions(other.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", other.path().toUtf8() + ":" + path);
        return true;
    }

    RendererVersions() { qputenv("PATH", path); }

    QTemporaryDir other;
    ReportingService known{whole()};
    QByteArray path = qgetenv("PATH");
    bool otherFirst = putFirst(other, path);
    ReportingService unknown{whole()};
};

// The driver takes shortcuts through the renderer's internals as one version of it has them (styles
// of anonymous boxes, lines of repeated texts, the texts of the numbers written into the PDF): under
// a version it does not know, the renderer runs as installed. Both print every page alike, to the
// pixel: the application's report, and texts repeated where a shortcut would go wrong (the same
// text in cells of other widths, in a list whose markers' styles the renderer writes to, unwrapped,
// cut short, hyphenated, spaced, underlined).
TEST(ServiceRenderVersions, AnUnknownRendererVersionRunsAsInstalledAndPrintsAlike) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    ReportingService& known = versions.known;
    ReportingService& unknown = versions.unknown;

    // The same texts in cells alike but for their columns' widths: they wrap in the narrow one.
    std::string texts =
        "<html><head><style>"
        "table { width: 100%; table-layout: fixed } td { border: 0.5pt solid #999 }"
        "td.pre { white-space: pre } td.nowrap { white-space: nowrap }"
        "td.cut { max-width: 40pt; overflow: hidden; text-overflow: ellipsis; white-space: nowrap }"
        "td.spaced { letter-spacing: 1pt; word-spacing: 3pt } td.hyphens { hyphens: auto }"
        "a { text-decoration: underline } li::marker { color: #c62828 }"
        "</style></head><body><ol>";
    for (int i = 0; i < 30; ++i) texts += "<li>Salle de réunion du premier étage</li>";
    texts += "</ol><table><colgroup><col style=\"width: 9%\"/><col style=\"width: 30%\"/><col/><col/></colgroup>";
    for (int i = 0; i < 80; ++i) {
        const std::string text = i % 3 ? "Salle de réunion du premier étage" : "Bureau 12";
        texts += "<tr><td>" + text + "</td><td>" + text + "</td><td class=\"" +
                 std::vector<std::string>{"pre", "nowrap", "cut", "spaced", "hyphens"}[i % 5] + "\" lang=\"fr\">" +
                 text + "  " + text + "</td><td><a href=\"https://example.invalid/\">" + text + "</a></td></tr>";
    }
    texts += "</table></body></html>";

    // Style sheets and metadata wherever a document may hold them, in an order that decides the
    // colours: sheets of other media and types, a linked one, a late one in the body, one in a
    // picture's own markup, a second title.
    const std::string sheets =
        "<html lang=\"fr\"><head><title>Inventaire d&#39;été</title><meta name=\"author\" content=\"Zoë\"/>"
        "<meta name=\"keywords\" content=\"salles, objets\"/><meta name=\"description\" content=\"Tout\"/>"
        "<style>p { color: #c62828 } h2 { color: #6a1b9a }</style><style media=\"screen\">p { font-size: 30pt }</style>"
        "<style type=\"text/plain\">p { font-size: 40pt }</style>"
        "<link rel=\"stylesheet\" href=\"data:text/css,h2%20%7B%20color%3A%20%232e7d32%20%7D\"/></head>"
        "<body><style>p { color: #1565c0 }</style><h2>Titre</h2><title>Second</title>"
        "<svg width=\"40\" height=\"40\"><style>rect { fill: #f9a825 }</style><rect width=\"30\" height=\"30\"/></svg>"
        "<p>Un deux trois</p></body></html>";
    auto described = [](const std::string& pdf) {
        QStringList lines;
        for (const QString& line : PdfFile(pdf).run(QStringLiteral("pdfinfo"), {QStringLiteral("{}")}).split('\n'))
            if (line.startsWith(QLatin1String("Title:")) || line.startsWith(QLatin1String("Author:")) ||
                line.startsWith(QLatin1String("Subject:")) || line.startsWith(QLatin1String("Keywords:")))
                lines << line;
        return lines;
    };

    for (const std::string& html : {inventoryReport(300, {}, true), texts, sheets}) {
        const auto shortcuts = known.render({{"html", html}});
        const auto asInstalled = unknown.render({{"html", html}});
        ASSERT_EQ(shortcuts.status, 200) << shortcuts.body;
        ASSERT_EQ(asInstalled.status, 200) << asInstalled.body;
        const auto pages = pagePictures(shortcuts.body);
        EXPECT_FALSE(pages.empty());
        EXPECT_TRUE(pages == pagePictures(asInstalled.body));
        EXPECT_EQ(placedWords(shortcuts.body), placedWords(asInstalled.body));
        EXPECT_EQ(described(shortcuts.body), described(asInstalled.body));
    }
    EXPECT_EQ(described(known.render({{"html", sheets}}).body).size(), 4);
    EXPECT_TRUE(unknown.server.log().contains(QStringLiteral("renderer 0.0.test as installed")))
        << unknown.server.log().toStdString();
    static const QRegularExpression version(QStringLiteral("renderer (\\S+) (with shortcuts|as installed)"));
    const auto used = version.match(known.server.log());
    ASSERT_TRUE(used.hasMatch()) << known.server.log().toStdString();
    EXPECT_NE(used.captured(1), QStringLiteral("0.0.test"));
    if (used.captured(1) == QLatin1String("57.2")) {
        EXPECT_EQ(used.captured(2), QStringLiteral("with shortcuts"));
    }
}

// The application's documents are read by a shorter way than a stranger's markup, to the same
// tree: each document here, written as the application writes its documents, prints as the
// renderer as installed prints it. Most hold what the shorter way must leave to the HTML
// parser, which reads it otherwise (an element closed in its start tag, a reference to a
// character of the old Windows set, a line end in a value, text among a table's rows, an end
// tag of an empty element, a block in a paragraph); one holds only what it reads itself.
TEST(ServiceRenderVersions, WrittenDocumentsReadAsTheRendererAsInstalledReadsThem) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    const std::string rules =
        "<style>.x { color: #c62828 } p { color: #1565c0 } td.t::after { content: attr(title); "
        "white-space: pre }</style>";
    const struct {
        const char* what;
        const char* body;
    } cases[] = {
        {"written",
         "<h1>Salles</h1><div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level\"><thead>"
         "<tr><th style=\"width:60.00%;\">Nom</th><th style=\"width:40.00%;\">Prix</th></tr></thead>"
         "<tbody><tr><td class=\"plan\"><span class=\"dot\" style=\"background-color:#2E7D32;\"></span>"
         "Salle &amp; hall &lt;1&gt; l&#39;aile &#47; nord</td><td class=\"num\">1<br/>2</td></tr>"
         "<tr class=\"odd\"><td><div class=\"inline\"><span class=\"note\">vu</span></div></td><td></td>"
         "</tr></tbody></table></div><p class=\"note\">Fin</p>"},
        {"closed in its start tag", "<div class=\"x\"/>Rouge ou noir"},
        {"a Windows character", "<div>Prix &#128; &#150; fin</div>"},
        {"a line end in a value", "<table><tbody><tr><td class=\"t\" title=\"un\ndeux\">x</td></tr></tbody></table>"},
        {"text among rows", "<table><tbody><tr>Hors<td>Dans</td></tr></tbody></table>"},
        {"an empty element's end tag", "<div>un<br></br>deux</div>"},
        {"a block in a paragraph", "<p>Bleu<div>Noir</div></p>"},
    };
    for (const auto& c : cases) {
        std::string html = report::HtmlWriter::htmlDocument(QString::fromUtf8(c.body), 595.28).toStdString();
        html.replace(html.find("</head>"), 7, rules + "</head>");
        const auto shortcuts = versions.known.render({{"html", html}});
        const auto asInstalled = versions.unknown.render({{"html", html}});
        ASSERT_EQ(shortcuts.status, 200) << c.what << ": " << shortcuts.body;
        ASSERT_EQ(asInstalled.status, 200) << c.what << ": " << asInstalled.body;
        EXPECT_TRUE(pagePictures(shortcuts.body, 100) == pagePictures(asInstalled.body, 100)) << c.what;
        EXPECT_EQ(placedWords(shortcuts.body), placedWords(asInstalled.body)) << c.what;
    }
}

// A PNG written by hand in any of its shapes, its rows stored without compression (an encoder
// would compress them, so its data shows whether a PDF took them as they are). `colour` is the
// PNG's colour type (0 grey, 2 RGB, 3 palette, 6 RGBA), `depth` its bits a channel (8 or 16);
// `cut` leaves out the second half of its data.
struct PngShape {
    const char* what;
    int colour, depth;
    bool interlaced = false, cut = false;
};
std::string handmadePng(int width, int height, const PngShape& shape, QByteArray* data = nullptr) {
    const int channels = shape.colour == 2 ? 3 : shape.colour == 6 ? 4 : 1;
    const int bytes = channels * shape.depth / 8;
    QByteArray rows;
    auto pass = [&](int x0, int y0, int dx, int dy) {
        for (int y = y0; y < height && x0 < width; y += dy) {
            rows.append(char(0));
            for (int x = x0; x < width; x += dx)
                for (int at = 0; at < bytes; ++at)
                    rows.append(char(shape.colour == 3 ? (x + y) % 4 : (x * 37 + y * 91 + at * 53) % 256));
        }
    };
    if (shape.interlaced) {
        for (const auto& [x0, y0, dx, dy] : std::vector<std::array<int, 4>>{
                 {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}})
            pass(x0, y0, dx, dy);
    } else {
        pass(0, 0, 1, 1);
    }
    QByteArray packed = qCompress(rows, 0).mid(4);  // a zlib stream of stored blocks
    if (shape.cut) packed.truncate(packed.size() / 2);
    if (data) *data = packed;
    auto number = [](quint32 value) {
        QByteArray out;
        for (const int shift : {24, 16, 8, 0}) out.append(char(value >> shift & 0xFF));
        return out;
    };
    auto chunk = [&](const char* kind, const QByteArray& body) {
        const QByteArray named = QByteArray(kind) + body;
        quint32 crc = 0xFFFFFFFFu;
        for (const char c : named) {
            crc ^= quint8(c);
            for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return number(quint32(body.size())) + named + number(~crc);
    };
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header = number(quint32(width)) + number(quint32(height));
    for (const int field : {shape.depth, shape.colour, 0, 0, shape.interlaced ? 1 : 0}) header.append(char(field));
    png += chunk("IHDR", header);
    if (shape.colour == 3) png += chunk("PLTE", QByteArray::fromHex("c628282e7d321565c0fbc02d"));
    png += chunk("IDAT", packed) + chunk("IEND", {});
    return png.toStdString();
}

// Opaque pictures of 8 bits a channel go into the PDF as they were sent, their compressed rows
// untouched; every other picture is decoded and written again. Either way each prints exactly as
// the renderer as installed prints it, to the pixel: pictures of every shape a PNG has, one whose
// data ends too soon, and marker layers drawn over an opaque and over a transparent picture.
TEST(ServiceRenderVersions, PicturesPrintAsTheRendererAsInstalledPrintsThem) {
    if (!RendererVersions::installed()) GTEST_SKIP() << "the renderer or poppler's tools are not installed";
    RendererVersions versions;
    const std::vector<PngShape> shapes = {
        {"rgb", 2, 8},
        {"grey", 0, 8},
        {"rgba", 6, 8},
        {"palette", 3, 8},
        {"deep", 2, 16},
        {"interlaced", 2, 8, true},
        {"cut", 2, 8, false, true},
    };
    std::string html = "<html><head><style>img { width: 120pt; margin: 4pt }</style></head><body>";
    json pictures = json::object();
    std::map<std::string, QByteArray> sentRows;
    for (const PngShape& shape : shapes) {
        const std::string png = handmadePng(23, 17, shape, &sentRows[shape.what]);
        pictures[shape.what] = QByteArray::fromStdString(png).toBase64().toStdString();
        html += std::string("<img src=\"local:") + shape.what + "\"/>";
    }
    html += "<img src=\"local:overOpaque\"/><img src=\"local:overClear\"/></body></html>";
    auto overlays = [](ReportingService& service) {
        auto stored = [&](const QByteArray& png) {
            const auto upload = service.server.upload("media/spreadsheet/" + std::to_string(service.spreadsheet),
                                                      service.owner.token, png.toStdString());
            EXPECT_EQ(upload.status, 201) << upload.body;
            return "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
        };
        const std::string layer =
            pngOf(30, 20, QColor(198, 40, 40, 120), QImage::Format_ARGB32).toBase64().toStdString();
        return json{
            {"overOpaque", {{"media", stored(pngOf(41, 29))}, {"png", layer}}},
            {"overClear",
             {{"media", stored(pngOf(41, 29, QColor(21, 101, 192, 90), QImage::Format_ARGB32))}, {"png", layer}}}};
    };
    const auto shortcuts =
        versions.known.render({{"html", html}, {"images", pictures}, {"overlays", overlays(versions.known)}});
    const auto asInstalled =
        versions.unknown.render({{"html", html}, {"images", pictures}, {"overlays", overlays(versions.unknown)}});
    ASSERT_EQ(shortcuts.status, 200) << shortcuts.body;
    ASSERT_EQ(asInstalled.status, 200) << asInstalled.body;
    const auto pages = pagePictures(shortcuts.body);
    EXPECT_FALSE(pages.empty());
    EXPECT_TRUE(pages == pagePictures(asInstalled.body));
    EXPECT_EQ(readPdf(shortcuts.body).images, readPdf(asInstalled.body).images);
    for (const char* taken : {"rgb", "grey"}) {
        EXPECT_NE(shortcuts.body.find(sentRows[taken].toStdString()), std::string::npos) << taken;
        EXPECT_EQ(asInstalled.body.find(sentRows[taken].toStdString()), std::string::npos) << taken;
    }
}

// A located place's cell prints as it did when its place was a span of its own holding its dot as
// an inline block: every page to the pixel, every word where it stood. The places are short and
// long, wrapped in a narrow column, cut within a word, without a name, in French and English, in
// rows plain and shaded, over several pages; a place in an inlined record keeps its span.
TEST(ServiceRenderDocuments, LocatedPlacesPrintAsTheyDidAsSpansWithInlineBlockDots) {
    for (const char* tool : {"weasyprint", "pdftotext", "pdftoppm"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    using namespace report;
    RelationNode level;
    level.sheet = QStringLiteral("OBJ");
    level.label = QStringLiteral("Objets");
    level.selected = true;
    SortableColumn price(QStringLiteral("PRICE"), QStringLiteral("Prix"), std::nullopt, 60);
    price.isNumeric = true;
    level.columns = {SortableColumn(QStringLiteral("NAME"), QStringLiteral("Désignation"), std::nullopt, 150),
                     SortableColumn(QStringLiteral("ROOM"), QStringLiteral("Pièce"), std::nullopt, 70), price,
                     SortableColumn(QStringLiteral("WHERE"), QStringLiteral("Room"), std::nullopt, 170)};
    const QStringList places = {QStringLiteral("Accueil 3"),
                                QStringLiteral("Salle de réunion du premier étage, aile nord"),
                                QStringLiteral("Réfrigérateur-congélateur-industriel"),
                                QString(),
                                QStringLiteral("Meeting room on the second floor"),
                                QStringLiteral("Hall")};
    const quint32 colours[] = {0xFF455A64u, 0xFFC62828u, 0xFF2E7D32u, 0xFF1565C0u};
    QList<Node> records;
    for (int i = 0; i < 150; ++i) {
        Node record;
        Field room{QStringLiteral("ROOM"), QStringLiteral("Pièce"), places[i % places.size()]};
        room.spot = Spot{colours[i % 4]};
        Field where{QStringLiteral("WHERE"), QStringLiteral("Room"), places[(i + 1) % places.size()]};
        where.spot = Spot{i % 3 ? std::optional<quint32>(colours[(i + 1) % 4]) : std::nullopt};
        if (i % 25 == 7) {
            Node inlined;
            Field inner{QStringLiteral("ROOM"), QStringLiteral("Pièce"), QStringLiteral("Bureau 12")};
            inner.spot = Spot{colours[i % 4]};
            inlined.fields = {inner};
            where.children = {inlined};
        }
        record.fields = {
            Field{QStringLiteral("NAME"), QStringLiteral("Désignation"),
                  (i % 2 ? QStringLiteral("Armoire n°") : QStringLiteral("Cabinet no. ")) + QString::number(i)},
            room, Field{QStringLiteral("PRICE"), QStringLiteral("Prix"), QString::number(i * 37 % 900)}, where};
        records.append(record);
    }
    const HtmlWriter writer(595.28, QStringLiteral("(vide)"));
    const std::string now =
        HtmlWriter::htmlDocument(reportBody(QStringLiteral("Inventaire"), records, level, writer, QString()), 595.28)
            .toStdString();

    // The same report as it was written before: each place a span in its cell, its dot an inline block.
    std::string before = now;
    auto replaced = [&before](const std::string& from, const std::string& to) {
        const auto at = before.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) before.replace(at, from.size(), to);
    };
    replaced(".dot { padding: 3.5pt; font-size: 0; border-radius: 3.5pt; margin-right: 3pt; vertical-align: middle; }",
             ".dot { display: inline-block; width: 7pt; height: 7pt; border-radius: 3.5pt; margin-right: 3pt; "
             "vertical-align: middle; }");
    static const QRegularExpression placeCell(QStringLiteral("<td class=\"plan\">(.*?)</td>"));
    const std::string spans = QString::fromStdString(before)
                                  .replace(placeCell, QStringLiteral("<td><span class=\"plan\">\\1</span></td>"))
                                  .toStdString();
    ASSERT_NE(spans, before);

    // Whole, in one process: where a report is cut into parts depends on its count of elements.
    ReportingService service{{QStringLiteral("--pdf-workers"), QStringLiteral("1")}};
    const auto printed = service.render({{"html", now}});
    const auto reference = service.render({{"html", spans}});
    ASSERT_EQ(printed.status, 200) << printed.body;
    ASSERT_EQ(reference.status, 200) << reference.body;
    const auto pages = pagePictures(printed.body, 100);
    EXPECT_GT(pages.size(), 2u);
    EXPECT_TRUE(pages == pagePictures(reference.body, 100));
    EXPECT_EQ(wordsByPage(printed.body), wordsByPage(reference.body));
}

TEST_F(ServiceRenderTest, AClientThatGoesAwayEndsItsRenderAtOnce) {
    const std::string body = json{{"html", inventoryReport(6000)}}.dump();
    std::vector<RunningProcess> renderers;
    {
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send("POST /v1/sheets/" + std::to_string(sheet_) +
                                    "/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer " +
                                    owner_.token.toStdString() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
        // The driver, and the parts it forks where there are cores to run them.
        const std::size_t expected = usableCores() >= 2 ? 3 : 1;
        ASSERT_TRUE(
            eventually([&] { return (renderers = processesStartedBy(server_, "pdf-render")).size() >= expected; },
                       std::chrono::seconds(60)));
    }
    // Gone with the connection, every one of them; what the service runs afterwards is only the
    // renderer loaded for the next report. Parts forked after the ones seen end with their
    // driver too, each once it runs again to take its signal: on a loaded machine, a while later.
    EXPECT_TRUE(eventually([&] { return std::none_of(renderers.begin(), renderers.end(), stillRunning); },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(
        eventually([&] { return processesStartedBy(server_, "pdf-render").empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return onlyTheNextRendererWaits(server_); }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return server_.log().contains(QStringLiteral("the client closed its connection")); },
                           std::chrono::seconds(30)));
    const auto after = render({{"html", "<html><body><p>Still serving</p></body></html>"}});
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_NE(readPdf(after.body).text.find("Still serving"), std::string::npos);
}

// The render's memory and the PDF's size at their defaults. Its time is not: the default
// allowance is wall-clock time, sized for an ordinary machine, and on one that runs several
// test programs at once a render takes many times as long (the next test shows the allowance
// growing with the document).
TEST(ServiceRenderTime, AFiveHundredPageReportRendersWholeWithinTheMemoryAndSizeLimits) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service(
        {QStringLiteral("--pdf-parts-always"), QStringLiteral("--pdf-seconds"), QStringLiteral("900")});
    // Two tall rows a page, 1,000 rows in one table: few cells, many pages.
    std::string rows;
    for (int i = 0; i < 1000; ++i)
        rows += "<tr" + std::string(i % 2 ? " class=\"odd\"" : "") + "><td style=\"height:340pt;\">Page row " +
                std::to_string(i) + "</td><td class=\"num\">" + std::to_string(i) + "</td></tr>";
    const std::string html =
        report::HtmlWriter::htmlDocument(
            QString::fromStdString(
                "<h1>Long</h1><div class=\"record\" style=\"margin-left:0pt;\"><table class=\"level\"><tr>"
                "<th style=\"width:80.00%;\">Row</th><th style=\"width:20.00%;\">N</th></tr>" +
                rows + "</table></div>"),
            595.28)
            .toStdString();
    const auto reply = service.render({{"html", html}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(pageCount(reply.body), 500);
    const std::vector<std::string> lines = textLines(reply.body);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("Page row 999") != std::string::npos; }));
}

TEST(ServiceRenderTime, ALongDocumentGetsMoreTimeThanTheBaseToRender) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    // A second of base time: loading the renderer alone takes longer. The document's size buys
    // the rest: some 2 MB of it (a note nobody sees) give it minutes, plenty for its 400 rows.
    ReportingService service({QStringLiteral("--pdf-seconds"), QStringLiteral("1")});
    std::string html = inventoryReport(400, " (last)");
    html.insert(html.rfind("</body>"), "<!-- " + std::string(2u << 20, 'x') + " -->");
    const auto reply = service.render({{"html", html}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(readPdf(reply.body).text.find("(last)"), std::string::npos);
}

TEST_F(ServiceRenderTest, ARendererThatDiesWaitingOrRenderingIsReplacedAndReportsGoOn) {
    const json small = {{"html", "<html><body><p>Served again</p></body></html>"}};
    auto servedAgain = [&] {
        const auto reply = render(small);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_NE(readPdf(reply.body).text.find("Served again"), std::string::npos);
    };
    // The first report starts its own renderer; from then on one waits, loaded, for the next.
    servedAgain();
    // Dead while it waits, or dying as the report comes (the report is sent at once, while the
    // killed driver may still be ending): the report is served by another, started for it.
    std::vector<RunningProcess> waiting;
    ASSERT_TRUE(eventually([&] { return !(waiting = processesStartedBy(server_, "pdf-waiting")).empty(); },
                           std::chrono::seconds(60)));
    ASSERT_EQ(::kill(waiting.front().pid, SIGKILL), 0);
    servedAgain();
    EXPECT_TRUE(server_.log().contains(QStringLiteral("PDF renderer had ended while waiting")));

    // Dead while it renders: that report fails with a clear answer, the next one is served.
    // (The last report's process may still be ending after its answer: it must not be the one
    // taken for the renderer of the next.) A report's process that ends before it has taken its
    // report is replaced, as one killed with the driver's group as it is forked would be: it is
    // killed once it renders, which the "parts" file it writes in its folder shows (the report
    // is taken before), with the parts it may have forked.
    ASSERT_TRUE(
        eventually([&] { return processesStartedBy(server_, "pdf-render").empty(); }, std::chrono::seconds(30)));
    auto reply = std::async(std::launch::async, [&] { return render({{"html", inventoryReport(3000)}}); });
    std::vector<RunningProcess> rendering;
    ASSERT_TRUE(eventually(
        [&] {
            rendering = processesStartedBy(server_, "pdf-render");
            return std::any_of(rendering.begin(), rendering.end(), [](const RunningProcess& process) {
                std::error_code unreadable;
                return std::filesystem::exists("/proc/" + std::to_string(process.pid) + "/cwd/parts", unreadable);
            });
        },
        std::chrono::seconds(120)));
    for (const auto& process : rendering) ::kill(process.pid, SIGKILL);
    const ServerReply failed = reply.get();
    // A PDF, should the report have been rendered after all, is not shown whole.
    EXPECT_EQ(failed.status, 422) << failed.body.substr(0, 200);
    EXPECT_NE(failed.body.find("could not be rendered"), std::string::npos) << failed.body.substr(0, 200);
    EXPECT_TRUE(
        eventually([&] { return processesStartedBy(server_, "pdf-render").empty(); }, std::chrono::seconds(30)));
    servedAgain();
    EXPECT_TRUE(eventually([&] { return onlyTheNextRendererWaits(server_); }, std::chrono::seconds(60)));
}

TEST(ServiceRenderLimits, ARendererOutOfMemoryFailsItsReportAndTheServiceGoesOn) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    // Too little for the renderer to load at all: each report fails, the service stays.
    ReportingService service({QStringLiteral("--pdf-memory-mb"), QStringLiteral("48")});
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto reply = service.render({{"html", "<html><body><p>Too big</p></body></html>"}});
        EXPECT_EQ(reply.status, 422) << reply.body;
    }
    EXPECT_TRUE(
        eventually([&] { return processesStartedBy(service.server, "pdf-render").empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(service.server.request("GET", "status/health").status, 200);
}

// Renders beyond the service's bound wait for their turn; each ends, one at a time.
TEST(ServiceRenderTurns, ReportsBeyondThePlacesRenderOneAfterAnotherAndAllEnd) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service({QStringLiteral("--pdf-renders"), QStringLiteral("1"), QStringLiteral("--pdf-workers"),
                              QStringLiteral("1"), QStringLiteral("--pdf-queue-seconds"), QStringLiteral("600")});
    std::atomic<bool> done = false;
    std::atomic<std::size_t> most = 0;
    std::thread watching([&] {
        while (!done) {
            most = std::max(most.load(), processesStartedBy(service.server, "pdf-render").size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::future<ServerReply>> replies;
    for (int at = 0; at < 3; ++at)
        replies.push_back(std::async(std::launch::async, [&service, at] {
            return service.render({{"html", inventoryReport(150, " (report " + std::to_string(at) + ")")}});
        }));
    for (int at = 0; at < 3; ++at) {
        const ServerReply reply = replies[std::size_t(at)].get();
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_NE(readPdf(reply.body).text.find("(report " + std::to_string(at) + ")"), std::string::npos) << at;
    }
    done = true;
    watching.join();
    EXPECT_EQ(most.load(), 1u);
    EXPECT_TRUE(service.server.log().contains(QStringLiteral("waiting for its turn")))
        << service.server.log().toStdString();
}

TEST(ServiceRenderTurns, AReportWithoutATurnInTimeIsToldToComeBackAndOneThatLeavesFreesItsPlace) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    // A report waits 4 s for its turn: ample for the one that leaves to be seen leaving first,
    // and the one told to come back is told after those 4 s.
    ReportingService service({QStringLiteral("--pdf-renders"), QStringLiteral("1"), QStringLiteral("--pdf-workers"),
                              QStringLiteral("1"), QStringLiteral("--pdf-queue-seconds"), QStringLiteral("4")});
    auto send = [&](RawConnection& connection, const std::string& html) {
        const std::string body = json{{"html", html}}.dump();
        return connection.send("POST /v1/sheets/" + std::to_string(service.sheet) +
                               "/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " +
                               service.owner.token.toStdString() +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
    };
    auto logged = [&](const char* text) {
        return eventually([&] { return service.server.log().contains(QString::fromLatin1(text)); },
                          std::chrono::seconds(60));
    };
    const json small = {{"html", "<html><body><p>My turn</p></body></html>"}};
    {
        // A report long enough to hold the only place for minutes.
        RawConnection holding(service.server.port());
        ASSERT_TRUE(holding.connected());
        ASSERT_TRUE(send(holding, inventoryReport(12000)));
        ASSERT_TRUE(eventually([&] { return !processesStartedBy(service.server, "pdf-render").empty(); },
                               std::chrono::seconds(60)));
        const PausedRender paused(service.server);
        {
            // One waits for its turn and leaves: it gives up its place in the line.
            RawConnection leaving(service.server.port());
            ASSERT_TRUE(send(leaving, small.at("html").get<std::string>()));
            ASSERT_TRUE(logged("waiting for its turn"));
        }
        ASSERT_TRUE(logged("given up while waiting for its turn"));
        // One whose turn does not come in time is told to come back.
        const ServerReply busy = service.render(small);
        EXPECT_EQ(busy.status, 503) << busy.body;
        EXPECT_NE(busy.body.find("try again"), std::string::npos) << busy.body;
        EXPECT_FALSE(busy.retryAfter.empty());
        EXPECT_EQ(processesStartedBy(service.server, "pdf-render").size(), 1u);
    }
    // The long report's client has left: its render ends and its place is free for the next.
    EXPECT_TRUE(
        eventually([&] { return processesStartedBy(service.server, "pdf-render").empty(); }, std::chrono::seconds(60)));
    const ServerReply served = service.render(small);
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_NE(readPdf(served.body).text.find("My turn"), std::string::npos);
}

// One account's long reports never take every render place: the others' reports render beside
// them while its own beyond its share wait in line.
TEST(ServiceRenderTurns, OneAccountTakesAtMostItsShareOfThePlaces) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service({QStringLiteral("--pdf-renders"), QStringLiteral("2"), QStringLiteral("--pdf-workers"),
                              QStringLiteral("1"), QStringLiteral("--pdf-queue-seconds"), QStringLiteral("120")});
    const ServerSession other = service.server.createUser(QStringLiteral("neighbour"));
    const long long otherSheet = firstSheetOf(service.server, other, service.server.createSpreadsheet(other));
    {
        // Two reports long enough to hold a place for minutes each: one renders, one waits.
        // (Each connection opened as its request is sent: the service drops one that stays silent.)
        RawConnection first(service.server.port());
        ASSERT_TRUE(service.send(first, inventoryReport(12000)));
        ASSERT_TRUE(eventually([&] { return processesStartedBy(service.server, "pdf-render").size() == 1; },
                               std::chrono::seconds(60)));
        const PausedRender paused(service.server);
        RawConnection second(service.server.port());
        ASSERT_TRUE(service.send(second, inventoryReport(12000, " (second)")));
        ASSERT_TRUE(eventually([&] { return service.server.log().contains(QStringLiteral("waiting for its turn")); },
                               std::chrono::seconds(60)));
        EXPECT_EQ(processesStartedBy(service.server, "pdf-render").size(), 1u);

        // Another account's short report takes the place left, at once.
        const ServerReply served =
            service.server.request("POST", "sheets/" + std::to_string(otherSheet) + "/pdf", other.token,
                                   json{{"html", "<html><body><p>Neighbour's report</p></body></html>"}}.dump());
        ASSERT_EQ(served.status, 200) << served.body;
        EXPECT_NE(readPdf(served.body).text.find("Neighbour's report"), std::string::npos);
        // The first account's second report still waits.
        EXPECT_EQ(processesStartedBy(service.server, "pdf-render").size(), 1u);
    }
    // Both clients have left: nothing of theirs renders any more.
    EXPECT_TRUE(
        eventually([&] { return processesStartedBy(service.server, "pdf-render").empty(); }, std::chrono::seconds(60)));
}

// A renderer ends with its service, whatever way the service ends, and the service's next start
// removes the folders its renderers worked in.
TEST(ServiceRenderLimits, RenderersDieWithTheServiceAndTheirFoldersGoAtTheNextStart) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service(
        {QStringLiteral("--pdf-parts-always"), QStringLiteral("--pdf-workers"), QStringLiteral("2")});
    const QDir folders(service.server.dataDir() + QStringLiteral("/service/render"));
    std::vector<RunningProcess> renderers;
    RawConnection connection(service.server.port());
    ASSERT_TRUE(service.send(connection, inventoryReport(12000)));
    // The report's process, and its part where there are cores to run one.
    const std::size_t expected = usableCores() >= 2 ? 3 : 1;
    ASSERT_TRUE(
        eventually([&] { return (renderers = processesStartedBy(service.server, "pdf-render")).size() >= expected; },
                   std::chrono::seconds(300)));
    // The loaded driver they were forked from, kept for the next reports, ends with them.
    const auto loaded = processesStartedBy(service.server, "pdf-waiting");
    ASSERT_EQ(loaded.size(), 1u);
    renderers.push_back(loaded.front());
    ASSERT_FALSE(folders.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

    // Killed at once: no end of its own, nothing of it to end its renderers.
    service.server.killAndRestart();
    EXPECT_TRUE(eventually([&] { return std::none_of(renderers.begin(), renderers.end(), stillRunning); },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(folders.entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
        << folders.entryList(QDir::Dirs | QDir::NoDotAndDotDot).join(QLatin1Char(' ')).toStdString();
    const auto reply = service.render({{"html", "<html><body><p>After the restart</p></body></html>"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(readPdf(reply.body).text.find("After the restart"), std::string::npos);
}

// Reports are forked from one loaded driver, kept from report to report, each in a process of its
// own: what one account's report brought (its pictures, the fonts of its document) is not there
// for the next report, another account's, that names them without sending them.
TEST(ServiceRenderAccounts, AReportFindsNothingThatAnotherAccountsReportBrought) {
    for (const char* tool : {"weasyprint", "pdfimages", "pdffonts"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QString fontFile;
    for (QDirIterator it(QStringLiteral("/usr/share/fonts"), {QStringLiteral("*.ttf")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext() && fontFile.isEmpty();)
        fontFile = it.next();
    if (fontFile.isEmpty()) GTEST_SKIP() << "no font file to send";
    QFile font(fontFile);
    ASSERT_TRUE(font.open(QIODevice::ReadOnly));
    const std::string fontUrl = "data:font/ttf;base64," + font.readAll().toBase64().toStdString();

    ReportingService service({QStringLiteral("--pdf-workers"), QStringLiteral("1")});
    const ServerSession other = service.server.createUser(QStringLiteral("neighbour"));
    const long long otherSheet = firstSheetOf(service.server, other, service.server.createSpreadsheet(other));
    auto renderOther = [&](const json& body) {
        return service.server.request("POST", "sheets/" + std::to_string(otherSheet) + "/pdf", other.token,
                                      body.dump());
    };

    // The neighbour names the first account's picture (as the document does and by the address the
    // renderer serves it under) and its font's family, sending neither, and writes its text too.
    const json naming = {{"html",
                          "<html><head><style>p { font-family: Shared, monospace }</style></head><body><p>Neighbour's "
                          "report</p><p>Owner's report</p><img src=\"photo\"><img src=\"photo.png\">"
                          "<img src=\"https://pictures.invalid/photo.png\"></body></html>"}};
    const auto before = renderOther(naming);
    ASSERT_EQ(before.status, 200) << before.body;
    const auto loaded = processesStartedBy(service.server, "pdf-waiting");
    ASSERT_EQ(loaded.size(), 1u);

    const auto own = service.render(
        {{"html", "<html><head><style>@font-face { font-family: Shared; src: url(\"" + fontUrl +
                      "\") } p { font-family: Shared, monospace }</style></head><body><p>Owner's report</p>"
                      "<img src=\"photo\"></body></html>"},
         {"images", {{"photo", QByteArray::fromStdString(pngBytes(41, 29)).toBase64().toStdString()}}}});
    ASSERT_EQ(own.status, 200) << own.body;
    // What the neighbour must not find: it is there for its owner.
    EXPECT_EQ(readPdf(own.body).images, (std::vector<std::pair<int, int>>{{41, 29}}));
    EXPECT_NE(fontsOf(own.body), fontsOf(before.body));

    const auto after = renderOther(naming);
    ASSERT_EQ(after.status, 200) << after.body;
    const PdfReading reading = readPdf(after.body);
    EXPECT_NE(reading.text.find("Neighbour's report"), std::string::npos);
    EXPECT_TRUE(reading.images.empty()) << reading.images.size() << " pictures";
    EXPECT_EQ(fontsOf(after.body), fontsOf(before.body));
    // Its text laid out in its own fonts, not in what the owner's report learnt of the same text.
    EXPECT_EQ(placedWords(after.body), placedWords(before.body));
    // All three from the same loaded driver, still waiting for the next.
    const auto still = processesStartedBy(service.server, "pdf-waiting");
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still.front().pid, loaded.front().pid);
}

// A renderer keeps a deadline of its own: a service that no longer ends it (here stopped, as a
// hung one would be) still sees it end.
TEST(ServiceRenderLimits, ARendererEndsAtItsOwnDeadlineWhenNobodyEndsIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service(
        {QStringLiteral("--pdf-seconds"), QStringLiteral("1"), QStringLiteral("--pdf-workers"), QStringLiteral("1")});
    // The renderer loaded first, waiting for the next report: the long one is taken at once. (The
    // first report loads it: a note nobody sees buys that report a minute and more for it, on a busy machine.)
    const auto first =
        service.render({{"html", "<html><body><!-- " + std::string(600000, 'x') + " --><p>Loaded</p></body></html>"}});
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_TRUE(eventually([&] { return onlyTheNextRendererWaits(service.server); }, std::chrono::seconds(60)));
    // Few bytes (some 3 seconds allowed) for thousands of pages (half a minute of rendering and
    // more): far too few seconds for the pages. An empty paragraph is a page of its own.
    std::string pages;
    for (int i = 0; i < 5000; ++i) pages += "<p>";
    const std::string html =
        "<html><head><style>p { break-after: page; } @page { @top-left { content: \"Page \" counter(page) "
        "\" of \" counter(pages); } @top-right { content: counter(page); } @bottom-left { content: counter(page); } "
        "@bottom-right { content: counter(pages); } }</style></head><body>" +
        pages + "</body></html>";
    RawConnection connection(service.server.port());
    ASSERT_TRUE(service.send(connection, html));
    std::vector<RunningProcess> renderers;
    ASSERT_TRUE(eventually([&] { return !(renderers = processesStartedBy(service.server, "pdf-render")).empty(); },
                           std::chrono::seconds(60)));
    const int servicePid = renderers.front().parent;
    ASSERT_EQ(::kill(servicePid, SIGSTOP), 0);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{servicePid};
    EXPECT_TRUE(eventually([&] { return std::none_of(renderers.begin(), renderers.end(), stillRunning); },
                           std::chrono::seconds(40)));
}

// A report's pictures are decoded by its renderer, under its limits: a picture of more pixels
// than allowed is left out, an overlay's picture too (its marker layer is printed alone).
TEST(ServiceRenderLimits, PicturesAndOverlaysOverThePixelLimitAreLeftOut) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service({QStringLiteral("--pdf-picture-megapixels"), QStringLiteral("1")});
    auto stored = [&](int width, int height) {
        const auto upload = service.server.upload("media/spreadsheet/" + std::to_string(service.spreadsheet),
                                                  service.owner.token, pngBytes(width, height));
        EXPECT_EQ(upload.status, 201) << upload.body;
        return "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
    };
    const std::string small = stored(41, 29), large = stored(1250, 1000);
    const std::string layer = QByteArray::fromStdString(pngBytes(60, 40)).toBase64().toStdString();
    const std::string largeLayer = QByteArray::fromStdString(pngBytes(1100, 1000)).toBase64().toStdString();
    // The sizes of the pictures printed (a picture with transparency shows twice: with its mask).
    struct Case {
        const char* what;
        json body;
        std::set<std::pair<int, int>> printed;
    };
    const std::vector<Case> cases = {
        {"stored pictures",
         {{"html", "<html><body><img src=\"media:" + small + "\"><img src=\"media:" + large + "\"></body></html>"}},
         {{41, 29}}},
        {"sent pictures",
         {{"html", "<html><body><img src=\"local:a\"><img src=\"local:b\"></body></html>"},
          {"images", {{"a", layer}, {"b", largeLayer}}}},
         {{60, 40}}},
        {"overlays: the layer drawn over its picture, alone over one too large, none too large itself",
         {{"html", "<html><body><img src=\"local:o1\"><img src=\"local:o2\"><img src=\"local:o3\"></body></html>"},
          {"overlays",
           {{"o1", {{"media", small}, {"png", layer}}},
            {"o2", {{"media", large}, {"png", layer}}},
            {"o3", {{"media", small}, {"png", largeLayer}}}}}},
         {{41, 29}, {60, 40}}},
    };
    for (const Case& c : cases) {
        const auto reply = service.render(c.body);
        ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        const auto images = readPdf(reply.body).images;
        EXPECT_EQ(std::set(images.begin(), images.end()), c.printed) << c.what;
    }
}

}  // namespace
}  // namespace gridlark::test
