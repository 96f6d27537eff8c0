// The renderer processes: the time and memory a report may take, the turns reports wait for, what one
// account's report leaves for another's, and renderers that die or outlive their service.
#include "testserver/render_test_support.h"

#include <QBuffer>
#include <QImage>

namespace gridlark::test {
namespace service_renderers_test {

using namespace render_test_support;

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
// than allowed prints at the half, quarter or eighth of its size that fits (a JPEG scaled by its
// decoder while decoding it, another picture decoded whole and reduced), an overlay's picture
// too; one that even an eighth leaves over the limit is left out (an overlay's marker layer is
// then printed alone).
TEST(ServiceRenderLimits, PicturesOverThePixelLimitPrintSmallerOrAreLeftOut) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "weasyprint is not installed";
    ReportingService service({QStringLiteral("--pdf-picture-megapixels"), QStringLiteral("1")});
    auto stored = [&](const std::string& bytes) {
        const auto upload = service.server.upload("media/spreadsheet/" + std::to_string(service.spreadsheet),
                                                  service.owner.token, bytes);
        EXPECT_EQ(upload.status, 201) << upload.body;
        return "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
    };
    const std::string small = stored(pngBytes(41, 29)), large = stored(pngBytes(1250, 1000));
    // 67 megapixels: an eighth of its width and height is still over one.
    QImage hugeImage(8200, 8200, QImage::Format_Mono);
    hugeImage.fill(0);
    QByteArray hugeBytes;
    QBuffer hugeBuffer(&hugeBytes);
    hugeBuffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(hugeImage.save(&hugeBuffer, "PNG"));
    const std::string huge = stored(hugeBytes.toStdString());
    // A photo over the limit is decoded at the half, quarter or eighth of its size that fits.
    auto jpegBytes = [](int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(0x80, 0x60, 0x40));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        return bytes.toStdString();
    };
    const std::string photo = stored(jpegBytes(1250, 1000)), widePhoto = stored(jpegBytes(4100, 2000));
    const std::string layer = QByteArray::fromStdString(pngBytes(60, 40)).toBase64().toStdString();
    const std::string largeLayer = QByteArray::fromStdString(pngBytes(1100, 1000)).toBase64().toStdString();
    // The sizes of the pictures printed (a picture with transparency shows twice: with its mask).
    struct Case {
        const char* what;
        json body;
        std::set<std::pair<int, int>> printed;
    };
    const std::vector<Case> cases = {
        {"stored pictures: at their size, at half of it, and left out",
         {{"html", "<html><body><img src=\"media:" + small + "\"><img src=\"media:" + large +
                       "\"><img src=\"media:" + huge + "\"></body></html>"}},
         {{41, 29}, {625, 500}}},
        {"sent pictures",
         {{"html", "<html><body><img src=\"local:a\"><img src=\"local:b\"></body></html>"},
          {"images", {{"a", layer}, {"b", largeLayer}}}},
         {{60, 40}, {550, 500}}},
        {"overlays: the layer drawn over its picture, over the smaller one, alone over one too large, none too "
         "large itself",
         {{"html",
           "<html><body><img src=\"local:o1\"><img src=\"local:o2\"><img src=\"local:o3\"><img "
           "src=\"local:o4\"></body></html>"},
          {"overlays",
           {{"o1", {{"media", small}, {"png", layer}}},
            {"o2", {{"media", large}, {"png", layer}}},
            {"o3", {{"media", small}, {"png", largeLayer}}},
            {"o4", {{"media", huge}, {"png", layer}}}}}},
         {{41, 29}, {625, 500}, {60, 40}}},
        {"stored photos over the limit: at a half and at a quarter of their size",
         {{"html", "<html><body><img src=\"media:" + photo + "\"><img src=\"media:" + widePhoto + "\"></body></html>"}},
         {{625, 500}, {1025, 500}}},
        {"an overlay over a photo over the limit: the layer drawn over the smaller photo",
         {{"html", "<html><body><img src=\"local:o1\"></body></html>"},
          {"overlays", {{"o1", {{"media", photo}, {"png", layer}}}}}},
         {{625, 500}}},
    };
    for (const Case& c : cases) {
        const auto reply = service.render(c.body);
        ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        const auto images = readPdf(reply.body).images;
        EXPECT_EQ(std::set(images.begin(), images.end()), c.printed) << c.what;
    }
}

// The marker layer of a plan was drawn on the picture as the application shows it, turned upright
// by its EXIF orientation: the renderer lays it over the picture turned the same way. A phone's
// photo stored on its side (6: turn a quarter clockwise) prints upright, the marker on it where it
// was placed.
TEST(ServiceRenderPictures, AMarkerLayerLiesOverItsPhotoTurnedAsTheApplicationShowsIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("pdfimages")).isEmpty())
        GTEST_SKIP() << "weasyprint or pdfimages is not installed";
    ReportingService service({});
    // Stored on its side: red on the left, blue on the right, that is red at the top once turned.
    QImage raw(60, 40, QImage::Format_RGB32);
    raw.fill(Qt::blue);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 30; ++x) raw.setPixel(x, y, qRgb(255, 0, 0));
    const auto upload = service.server.upload("media/spreadsheet/" + std::to_string(service.spreadsheet),
                                              service.owner.token, jpegWithOrientation(raw, 6));
    ASSERT_EQ(upload.status, 201) << upload.body;
    const std::string photo = "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
    // The layer as the application draws it, the size of the upright photo: one green marker near
    // its top left corner.
    QImage layer(40, 60, QImage::Format_ARGB32);
    layer.fill(Qt::transparent);
    for (int y = 4; y < 16; ++y)
        for (int x = 4; x < 16; ++x) layer.setPixel(x, y, qRgba(0, 255, 0, 255));
    QByteArray layerBytes;
    QBuffer buffer(&layerBytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(layer.save(&buffer, "PNG"));
    const auto reply =
        service.render({{"html", "<html><body><img src=\"local:plan0\"></body></html>"},
                        {"overlays", {{"plan0", {{"media", photo}, {"png", layerBytes.toBase64().toStdString()}}}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const PdfFile file(reply.body);
    const QDir dir(file.folder());
    file.run(QStringLiteral("pdfimages"),
             {QStringLiteral("-png"), QStringLiteral("{}"), dir.filePath(QStringLiteral("picture"))});
    const QStringList names = dir.entryList({QStringLiteral("picture-*.png")}, QDir::Files, QDir::Name);
    ASSERT_EQ(names.size(), 1) << names.join(QLatin1Char(' ')).toStdString();
    const QImage printed(dir.filePath(names.front()));
    ASSERT_EQ(printed.size(), QSize(40, 60));
    // Which of red, green and blue a printed pixel is (the photo's colours are near, not exact).
    auto colourAt = [&](int x, int y) {
        const QRgb pixel = printed.pixel(x, y);
        const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
        return r > g && r > b ? 'r' : g > r && g > b ? 'g' : 'b';
    };
    EXPECT_EQ(colourAt(10, 10), 'g') << "the marker";
    EXPECT_EQ(colourAt(30, 10), 'r') << "the photo's top";
    EXPECT_EQ(colourAt(10, 50), 'b') << "the photo's bottom";
}

}  // namespace
}  // namespace gridlark::test
