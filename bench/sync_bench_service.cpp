#include "sync_bench_service.h"

#include "service_outline.h"
#include "sync_bench_link.h"

#include <QCoreApplication>
#include <memory>
#include <stdexcept>

namespace gridlark::syncbench {

using test::ServerSession;
using test::TestServer;

namespace {

// Every client of the bench comes from this machine, as no team's clients do: the connections one
// host may hold are set above the 20 writers' and those they leave closing between two runs (each
// run's clients connect anew), which the default bound (24) would answer 429.
// `--database-connections N` among the bench's arguments goes to each service process (PostgreSQL:
// the connections it opens at most), to compare pool sizes against the database's cores.
QStringList benchServiceArguments() {
    QStringList arguments = {QStringLiteral("--connections-per-host"), QStringLiteral("100")};
    const QStringList given = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < given.size(); ++i)
        if (given[i] == QLatin1String("--database-connections"))
            arguments << QStringLiteral("--database-connections") << given[i + 1];
    // The processes size their connections from the database's cores as a team would state them
    // (`--database-cores 2,3` pins the server to two).
    for (qsizetype i = 0; i + 1 < given.size(); ++i)
        if (given[i] == QLatin1String("--database-cores"))
            arguments << QStringLiteral("--database-server-cores")
                      << QString::number(given[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts).size())
                      << QStringLiteral("--service-processes") << QString::number(processesArgument());
    return arguments;
}

}  // namespace

test::TestServer& server() {
    static TestServer instance([] {
        test::TestServerOptions options{"users", false, kLargeRows};
        options.extraArguments = benchServiceArguments();
        if (tlsArgument()) {
            const QTemporaryDir& authority = syncBenchAuthority();
            options.tlsCertificate = authority.filePath(QStringLiteral("service.pem"));
            options.tlsKey = authority.filePath(QStringLiteral("service.key"));
            options.tlsAuthority = authority.filePath(QStringLiteral("authority.pem"));
        }
        return options;
    }());
    return instance;
}

int processesArgument() {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("--processes")) return arguments[i + 1].toInt() == 2 ? 2 : 1;
    return 1;
}

// `--balanced` among the arguments: one process is reached through the balancer too, so that what
// the balancer itself costs is told apart from what a second process gives.
bool balancedArgument() { return QCoreApplication::arguments().contains(QStringLiteral("--balanced")); }

// The balancer of a run with two processes (or one, `--balanced`), stopped as the application ends
// (its own end is tied to the thread that made it as well).
std::unique_ptr<test::Balancer>& syncBenchBalancer() {
    static std::unique_ptr<test::Balancer> made;
    return made;
}

test::Balancer* balancer() {
    static test::Balancer* made = []() -> test::Balancer* {
        if (processesArgument() < 2) {
            if (!balancedArgument()) return nullptr;
            syncBenchBalancer() = std::make_unique<test::Balancer>(std::vector<int>{server().port()});
            qAddPostRoutine([] { syncBenchBalancer().reset(); });
            return syncBenchBalancer().get();
        }
        if (server().database() != test::TestDatabase::postgresql)
            throw std::runtime_error("--processes 2 needs GRIDLARK_TEST_DATABASE=postgresql");
        syncBenchBalancer() = std::make_unique<test::Balancer>(servicePorts());
        qAddPostRoutine([] { syncBenchBalancer().reset(); });
        return syncBenchBalancer().get();
    }();
    return made;
}

std::vector<int> servicePorts() {
    if (processesArgument() < 2) return {server().port()};
    static const int second = [] {
        test::TestServerOptions options{"users", false};
        options.extraArguments = benchServiceArguments();
        options.sharedDatabase = server().databaseUrl();
        options.sharedFolder = server().serviceFolder();
        // Both processes run until this one ends.
        static TestServer made(options);
        return made.port();
    }();
    return {server().port(), second};
}

test::Balancer* sessionBalancer() {
    static std::unique_ptr<test::Balancer> made;
    static test::Balancer* given = []() -> test::Balancer* {
        if (!balancer()) return nullptr;
        made = std::make_unique<test::Balancer>(servicePorts(), test::Balancer::Routing::BySession);
        qAddPostRoutine([] { made.reset(); });
        return made.get();
    }();
    return given;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

nlohmann::json infosOf(qint64 spreadsheetId) {
    const auto reply = server().request("GET", "spreadsheets/" + std::to_string(spreadsheetId), demo().token);
    if (reply.status != 200)
        throw std::runtime_error("spreadsheet " + std::to_string(spreadsheetId) +
                                 " unreadable: " + std::to_string(reply.status));
    return nlohmann::json::parse(reply.body);
}

qint64 sheetIdOf(qint64 spreadsheetId, const std::string& name) {
    const nlohmann::json infos = infosOf(spreadsheetId);
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == name) return sheet.at("id").get<qint64>();
    return 0;
}

nlohmann::json outline(const std::string& sheet, int columns, bool picture) {
    nlohmann::json rows = bench::textSheetOutline(sheet, columns);
    if (picture) {
        rows.push_back({"", "COLUMN"});
        rows.push_back({"", "", "NAME", "PIC"});
        rows.push_back({"", "", "LABEL", "Picture"});
        rows.push_back({"", "", "TYPE", "PICTURE"});
        rows.push_back({"", "", "SYNCHRONIZED", "TRUE"});
    }
    return rows;
}

void batch(qint64 spreadsheetId, const nlohmann::json& operations) {
    const nlohmann::json body{{"operations", operations}};
    const auto reply =
        server().request("POST", "sheets/batchUpdate", demo().token, body.dump(),
                         {{"Gridlark-Data-Checksum", server().dataChecksum(demo(), spreadsheetId).toStdString()}});
    if (reply.status != 200) throw std::runtime_error("batch refused: " + reply.body);
}

const QString kLargeSheet = QStringLiteral("ROWS");

qint64 largeSpreadsheet() {
    static qint64 id = [] {
        const auto list = nlohmann::json::parse(server().request("GET", "spreadsheets", demo().token).body);
        qint64 found = 0;
        for (const auto& s : list)
            if (s.at("name") == "Grand tableau") found = s.at("id").get<qint64>();
        if (found == 0) throw std::runtime_error("the service generated no large spreadsheet");
        batch(found, nlohmann::json::array({{{"type", "APPEND_ROWS"},
                                             {"sheetId", sheetIdOf(found, "_METADATAS")},
                                             {"rows", outline(kLargeSheet.toStdString(), 10, false)}}}));
        return found;
    }();
    return id;
}

qint64 smallSpreadsheet(bool picture) {
    const qint64 id = server().createSpreadsheet(demo(), QStringLiteral("Notes"));
    batch(id, nlohmann::json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", id}, {"sheetName", "NOTES"}},
                   {{"type", "APPEND_ROWS"},
                    {"sheetId", sheetIdOf(id, "_METADATAS")},
                    {"rows", outline("NOTES", 3, picture)}}}));
    return id;
}

}  // namespace gridlark::syncbench
