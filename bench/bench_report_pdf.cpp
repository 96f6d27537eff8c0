// The demo's inventory report from the button to the PDF bytes, against the real local service,
// split into its steps: assembling the document on the client, sending it, rendering it on the
// service and receiving the PDF. Then the same report's body repeated until it fills some 500
// pages, sent as the application sends it. Not a Google Benchmark: one report takes seconds, and
// the figures wanted are each step's share of every run.
//
//   bench_report_pdf [--runs N] [--ungrouped N] [--workers N] [--copies N] [--html FILE] [--sheet CODE]
//     --runs       generations of the demo report (default 3)
//     --ungrouped  generations of the same report without its grouping: one table of every row
//                  (default 1)
//     --html       the demo report's document is written there too
//     --workers    renderer processes the service may use for one report (default: its own)
//     --copies     times the long report repeats the demo report's body (default 15; 0: none)
//     --sheet      the demo's sheet whose first report is made (default ITEMS; BUILDINGS: the
//                  buildings with their plans and the markers laid over them)
// Run it pinned to cores to measure on them, e.g. `taskset -c 0,1 bench_report_pdf`: the service
// and its renderers inherit the pinning.
#include "live_client.h"

#include "platform/preferences.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/report/front_store_report_source.h"
#include "store/report/relation_tree.h"
#include "store/report/report_assembly.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

namespace gridlark {
namespace {

using test::ServerSession;
using test::TestServer;

int option(const QStringList& arguments, const QString& name, int fallback) {
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toInt() : fallback;
}

qint64 spreadsheetNamed(const TestServer& server, const ServerSession& session, const std::string& name) {
    for (const auto& entry : nlohmann::json::parse(server.request("GET", "spreadsheets", session.token).body))
        if (entry.at("name").get<std::string>() == name) return entry.at("id").get<qint64>();
    throw std::runtime_error("no spreadsheet " + name);
}

// The renderer's time of the service's last render, from its log; -1 when it said none. `idle`:
// how many of the service's cores it found idle before it chose the parts.
double lastRenderMs(const TestServer& server, int* parts = nullptr, QString* idle = nullptr) {
    static const QRegularExpression line(QStringLiteral(
        "PDF rendered in (\\d+) ms, (\\d+|\\?) parts(?:, \\d+ bytes of HTML, ([0-9.?]+ of \\d+) cores idle)?"));
    double ms = -1;
    for (auto it = line.globalMatch(server.log()); it.hasNext();) {
        const auto m = it.next();
        ms = m.captured(1).toDouble();
        if (parts) *parts = m.captured(2).toInt();
        if (idle) *idle = m.captured(3);
    }
    return ms;
}

int pagesOf(const QByteArray& pdf) {
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("report.pdf")));
    file.open(QIODevice::WriteOnly);
    file.write(pdf);
    file.close();
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {file.fileName()});
    info.waitForFinished(60000);
    return QString::fromUtf8(info.readAllStandardOutput())
        .section(QStringLiteral("Pages:"), 1)
        .section(QLatin1Char('\n'), 0, 0)
        .trimmed()
        .toInt();
}

struct Step {
    double assemblyMs = 0, requestMs = 0, renderMs = 0, serviceCpu = 0;
    int pages = 0, parts = 0;
    qsizetype htmlBytes = 0, pdfBytes = 0;
    QString idle;
};

// Each line ends with the machine's load average at its end: figures taken on busy cores say so.
void print(const char* what, const Step& s) {
    double load = -1;
    ::getloadavg(&load, 1);
    std::printf(
        "%-22s assemble %7.0f ms | request %7.0f ms = render %7.0f ms + send/receive %5.0f ms | total %7.0f ms"
        " | service CPU %6.1f s | %d parts (%s cores idle) | %4d pages | HTML %6lld KB | PDF %6lld KB | load %.1f\n",
        what, s.assemblyMs, s.requestMs, s.renderMs, s.requestMs - s.renderMs, s.assemblyMs + s.requestMs, s.serviceCpu,
        s.parts, s.idle.isEmpty() ? "?" : s.idle.toUtf8().constData(), s.pages, (long long)s.htmlBytes / 1024,
        (long long)s.pdfBytes / 1024, load);
    std::fflush(stdout);
}

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    using namespace gridlark;
    // A GUI application: the plans of some reports are drawn with their markers before sending.
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int runs = option(arguments, QStringLiteral("--runs"), 3);
    const int workers = option(arguments, QStringLiteral("--workers"), 0);
    const int copies = option(arguments, QStringLiteral("--copies"), 15);
    const int ungrouped = option(arguments, QStringLiteral("--ungrouped"), 1);
    const qsizetype sheetAt = arguments.indexOf(QStringLiteral("--sheet"));
    const QString sheet =
        sheetAt >= 0 && sheetAt + 1 < arguments.size() ? arguments[sheetAt + 1] : QStringLiteral("ITEMS");

    test::TestServerOptions options{.seed = "demo", .faultInjection = false};
    if (workers > 0) options.extraArguments = {QStringLiteral("--pdf-workers"), QString::number(workers)};
    TestServer server(options);
    Preferences::setString(UrlService::kAddressSetting, server.origin());
    UrlService::_instance().resetForTests();
    const ServerSession demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    bench::LiveClient client(demo, spreadsheetNamed(server, demo, "Démo : inventaire"), std::chrono::seconds(120));
    const qint64 pid = bench::servicePid(server);

    const auto metadatas = waitTask(client.front->getMetadatas());
    const SheetDescriptor& items = metadatas->descriptors.at(sheet);
    const PdfConfiguration configuration = items.pdfConfigurations.first();
    const std::shared_ptr<const RelationNode> root =
        freshRelationTree(*metadatas, sheet, buildIncomingRelations(*metadatas), {}, &configuration);
    const report::ReportTexts texts{QStringLiteral("No data."), QStringLiteral("(already listed above)"),
                                    QStringLiteral("(empty)")};
    std::printf("demo report of %s, %d runs, service workers %s\n", sheet.toUtf8().constData(), runs,
                workers > 0 ? QByteArray::number(workers).constData() : "default");

    // One generation as the page runs it: assembled, sent, rendered, received.
    auto generate = [&](const std::shared_ptr<const RelationNode>& tree, QString* html) {
        Step step;
        QElapsedTimer timer;
        timer.start();
        auto source = std::make_shared<report::FrontStoreReportSource>(client.front);
        auto maps = std::make_shared<report::FrontStoreMapSource>(client.front, metadatas, source);
        const report::ReportDocument document =
            waitTask(report::buildReportDocument(source, tree, items.label, texts, maps), std::chrono::seconds(120));
        step.assemblyMs = double(timer.nsecsElapsed()) / 1e6;
        if (html) *html = document.html;
        const double cpuBefore = bench::serviceCpuSeconds(pid);
        timer.restart();
        const QByteArray pdf = waitTask(client.front->generateSheetPdf(sheet, document.html, document.overlays),
                                        std::chrono::seconds(300));
        step.requestMs = double(timer.nsecsElapsed()) / 1e6;
        step.serviceCpu = bench::serviceCpuSeconds(pid) - cpuBefore;
        step.renderMs = lastRenderMs(server, &step.parts, &step.idle);
        step.pages = pagesOf(pdf);
        step.htmlBytes = document.html.toUtf8().size();
        step.pdfBytes = pdf.size();
        return step;
    };

    QString html;
    std::vector<Step> steps;
    for (int run = 0; run < runs; ++run) {
        steps.push_back(generate(root, &html));
        print(QStringLiteral("run %1").arg(run + 1).toUtf8().constData(), steps.back());
    }
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--html")); at >= 0 && at + 1 < arguments.size()) {
        QFile file(arguments[at + 1]);
        if (file.open(QIODevice::WriteOnly)) file.write(html.toUtf8());
    }
    if (!steps.empty()) {
        std::sort(steps.begin(), steps.end(),
                  [](const Step& a, const Step& b) { return a.assemblyMs + a.requestMs < b.assemblyMs + b.requestMs; });
        print("median", steps[steps.size() / 2]);
    }

    if (ungrouped > 0) {
        std::unique_ptr<RelationNode> flat =
            freshRelationTree(*metadatas, sheet, buildIncomingRelations(*metadatas), {}, &configuration);
        flat->group.reset();
        const std::shared_ptr<const RelationNode> flatRoot = std::move(flat);
        for (int run = 0; run < ungrouped; ++run)
            print(QStringLiteral("ungrouped %1").arg(run + 1).toUtf8().constData(), generate(flatRoot, nullptr));
    }

    if (copies > 0 && !html.isEmpty()) {
        // The body between the title and the end, repeated: the same tables, many times over.
        const qsizetype from = html.indexOf(QStringLiteral("<div class=\"record\"")),
                        to = html.lastIndexOf(QStringLiteral("</body>"));
        const QString body = html.mid(from, to - from);
        QString longHtml = html.left(from);
        for (int i = 0; i < copies; ++i) longHtml += body;
        longHtml += html.mid(to);
        Step step;
        const double cpuBefore = bench::serviceCpuSeconds(pid);
        QElapsedTimer timer;
        timer.start();
        try {
            const QByteArray pdf =
                waitTask(client.front->generateSheetPdf(sheet, longHtml, {}), std::chrono::seconds(1200));
            step.requestMs = double(timer.nsecsElapsed()) / 1e6;
            step.pages = pagesOf(pdf);
            step.pdfBytes = pdf.size();
        } catch (const std::exception& error) {
            step.requestMs = double(timer.nsecsElapsed()) / 1e6;
            std::printf("long report failed: %s\n", error.what());
        }
        step.serviceCpu = bench::serviceCpuSeconds(pid) - cpuBefore;
        step.renderMs = lastRenderMs(server, &step.parts, &step.idle);
        step.htmlBytes = longHtml.toUtf8().size();
        print(QStringLiteral("body x%1").arg(copies).toUtf8().constData(), step);
    }
    return 0;
}
