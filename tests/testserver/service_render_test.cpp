// A report's PDF holds what its request carried and nothing else: whatever the document names
// (files of the machine, addresses of its network), only its own pictures reach the PDF.
#include "testserver/render_test_support.h"

namespace gridlark::test {
namespace service_render_test {

using namespace render_test_support;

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

}  // namespace
}  // namespace gridlark::test
