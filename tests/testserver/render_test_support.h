// What the render tests share: the poppler tools' readings of a PDF, a report in the application's
// shape, a service of their own to send reports to, and ways to watch its renderer processes.
#pragma once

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
namespace render_test_support {

inline void writeFile(const QString& path, const std::string& bytes) {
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

inline PdfReading readPdf(const std::string& pdf) {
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
inline std::vector<std::string> textLines(const std::string& pdf) {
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
inline std::vector<std::string> placedWords(const std::string& pdf) {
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
inline std::vector<std::vector<std::string>> wordsByPage(const std::string& pdf) {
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
inline std::vector<QByteArray> pagePictures(const std::string& pdf, int dotsAnInch = 50) {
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
inline std::vector<std::string> fontsOf(const std::string& pdf) {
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

inline int pageCount(const std::string& pdf) {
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
inline std::string inventoryReport(int rows, const std::string& last = {}, bool heads = false) {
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
inline int usableCores() {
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
inline bool onlyTheNextRendererWaits(const TestServer& server) {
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
inline long long firstSheetOf(TestServer& server, const ServerSession& who, long long spreadsheet) {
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

}  // namespace render_test_support
}  // namespace gridlark::test
