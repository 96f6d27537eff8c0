// A report's PDF holds what its request carried and nothing else: whatever the document names
// (files of the machine, addresses of its network), only its own pictures reach the PDF.
#include "testserver/service_test_support.h"

#include <httplib.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace gridlark::test {
namespace {

void writeFile(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), qint64(bytes.size()));
}

// What the poppler tools say of a PDF.
struct PdfReading {
    std::string attachments;  // pdfdetach -list
    std::string text;         // pdftotext
    std::vector<std::pair<int, int>> images;  // width and height of each picture (pdfimages -list)
};

PdfReading readPdf(const std::string& pdf) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.pdf"));
    writeFile(path, pdf);
    auto run = [&](const QString& tool, QStringList args) {
        QProcess process;
        process.start(tool, args);
        EXPECT_TRUE(process.waitForFinished(60000)) << tool.toStdString();
        return process.readAllStandardOutput().toStdString();
    };
    PdfReading reading;
    reading.attachments = run(QStringLiteral("pdfdetach"), {QStringLiteral("-list"), path});
    reading.text = run(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    // Lines of "page num type width height ..." under two lines of headings.
    const QStringList lines = QString::fromStdString(run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path}))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() > 4) reading.images.emplace_back(fields[3].toInt(), fields[4].toInt());
    }
    return reading;
}

class ServiceRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"weasyprint", "pdfdetach", "pdftotext", "pdfimages"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
        owner_ = server_.createUser(QStringLiteral("reporter"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        sheet_ = dto.at("sheets").at(0).at("id").get<long long>();
    }
    ServerReply render(const json& body) {
        return server_.request("POST", "sheets/" + std::to_string(sheet_) + "/pdf", owner_.token, body.dump());
    }

    TestServer server_;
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
        if (req.path == "/redirect") res.set_redirect("file://" + folder + "/secret.png");
        else if (req.path == "/style.css") res.set_content("body::after { content: \"SECRET-STYLE-4711\"; }", "text/css");
        else res.set_content(pngBytes(23, 17), "image/png");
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
        {"style background", "<div style=\"width: 40px; height: 40px; background: url('" + file + "/secret.png')\"></div>"},
        {"frame, object and embed", "<iframe src=\"" + file + "/secret.html\"></iframe><object data=\"" + file +
                                        "/secret.txt\"></object><embed src=\"" + file + "/secret.png\">"},
        {"network picture and style", "<img src=\"" + net + "/picture.png\"><link rel=\"stylesheet\" href=\"" + net + "/style.css\">"},
        {"redirection to a file", "<img src=\"" + net + "/redirect\"><link rel=\"attachment\" href=\"" + net + "/redirect\">"},
    };
    for (const auto& [what, head] : documents) {
        const auto reply = render({{"html", "<html><head>" + head + "</head><body><p>Report body</p>" + head + "</body></html>"}});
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
    const auto upload = server_.upload("media/spreadsheet/" + std::to_string(spreadsheet_), owner_.token, pngBytes(41, 29));
    ASSERT_EQ(upload.status, 201) << upload.body;
    const std::string media = "_media_" + std::to_string(parsed(upload).at("id").get<long long>());
    const std::string plan = QByteArray::fromStdString(pngBytes(31, 19)).toBase64().toStdString();
    const std::string logo = QByteArray::fromStdString(pngBytes(13, 11)).toBase64().toStdString();
    const std::string inlined = "data:image/png;base64," + QByteArray::fromStdString(pngBytes(7, 5)).toBase64().toStdString();
    const json body{{"html", "<html><body><h1>Relevé</h1><img src=\"media:" + media + "\"><img src=\"local:plan\"><img src=\"logo\">"
                             "<img src=\"" + inlined + "\"></body></html>"},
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

}  // namespace
}  // namespace gridlark::test
