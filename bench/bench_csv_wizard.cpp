// The CSV sheet wizard on a generated 100,000-row x 10-column file (accented, quoted and
// multi-line texts, numbers, empty cells): reading the file and showing its first row; laying
// out the rows for the store; the whole import against the real local service (one batch,
// then the refresh that loads the new sheet), with the longest time the UI thread could not
// answer. Then million-row files: read, laid out, and the memory they take at their peak.
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "structure/create_sheet_with_datas_importer.h"
#include "stall_meter.h"
#include "live_client.h"
#include "support/test_server.h"
#include "utils/csv_sheet_reader.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <functional>
#include <random>

namespace gridlark {
namespace {

using test::ServerSession;
using test::TestServer;

constexpr int kRows = 100'000;
constexpr int kColumns = 10;

// The generated file of `rows` records after a title row, handed to `sink` in pieces so that
// a large one is never whole in memory.
void generateCsv(int rows, const std::function<void(const QByteArray&)>& sink) {
    std::mt19937 random(7);
    const QStringList words{"Étagère", "chaise", "Bureau d'angle", "lampe",   "Armoire à pharmacie",
                            "Câble",   "Évier",  "porte-manteau",  "Fenêtre", "néon"};
    QString text;
    QStringList header;
    for (int c = 0; c < kColumns; ++c) header << QStringLiteral("Colonne %1").arg(c);
    text += header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    sink(QByteArray("\xEF\xBB\xBF") + text.toUtf8());
    text.clear();
    for (int r = 0; r < rows; ++r) {
        QStringList cells;
        cells << QStringLiteral("R%1").arg(r);
        for (int c = 1; c < kColumns; ++c) {
            const QString& word = words[int(random() % words.size())];
            switch (c % 5) {
            case 0: cells << QString::number(double(random() % 100000) / 100.0, 'f', 2); break;
            case 1: cells << word + QStringLiteral(" n°") + QString::number(r); break;
            case 2: cells << QStringLiteral("\"%1, \"\"%2\"\"\nsuite\"").arg(word, words[c]); break;
            case 3: cells << (random() % 4 == 0 ? QString() : QStringLiteral("00%1").arg(random() % 1000)); break;
            default: cells << word; break;
            }
        }
        text += cells.join(QLatin1Char(',')) + (r % 3 == 0 ? QStringLiteral("\n") : QStringLiteral("\r\n"));
        if (r % 10'000 == 9'999 || r == rows - 1) {
            sink(text.toUtf8());
            text.clear();
        }
    }
}

const QByteArray& csvFile() {
    static const QByteArray bytes = [] {
        QByteArray all;
        generateCsv(kRows, [&all](const QByteArray& piece) { all += piece; });
        return all;
    }();
    return bytes;
}

TestServer& server() {
    static TestServer instance(test::TestServerOptions{"users", false, 0});
    return instance;
}

ServerSession& demo() {
    static ServerSession session = server().signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    return session;
}

struct Client : bench::LiveClient {
    explicit Client(qint64 spreadsheetId) : LiveClient(demo(), spreadsheetId, std::chrono::seconds(120)) {}
};

QStringList labelsOf(const QList<QStringList>& rows) { return rows.isEmpty() ? QStringList() : rows.first(); }

void BM_ReadAndPreview(benchmark::State& state) {
    const QByteArray bytes = csvFile();
    for (auto _ : state) {
        const QList<QStringList> rows = CsvSheetReader::read(bytes);
        // The structure step shows the first row; the names step takes it as labels.
        benchmark::DoNotOptimize(labelsOf(rows));
        if (rows.size() != kRows + 1) state.SkipWithError("wrong row count");
    }
    state.counters["MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_ReadAndPreview)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RowsLaidOutForTheStore(benchmark::State& state) {
    const QList<QStringList> rows = CsvSheetReader::read(csvFile());
    CreateSheetWithDatasImporter importer(nullptr, QStringLiteral("IMPORT"), QStringLiteral("Import"), false,
                                          labelsOf(rows), true, rows, 0);
    for (auto _ : state) {
        CsvSheetPlan plan = importer.buildSchema();
        importer.buildRows(plan);
        benchmark::DoNotOptimize(plan.rows.size());
    }
}
BENCHMARK(BM_RowsLaidOutForTheStore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WholeImportAgainstTheService(benchmark::State& state) {
    AsyncStore::setBackgroundLoopsEnabled(false);
    Preferences::setString(UrlService::kAddressSetting, server().origin());
    UrlService::_instance().resetForTests();
    const QList<QStringList> rows = CsvSheetReader::read(csvFile());
    int run = 0;
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Client client(server().createSpreadsheet(demo(), QStringLiteral("Import %1").arg(++run)));
        CreateSheetWithDatasImporter importer(client.front, QStringLiteral("IMPORT"), QStringLiteral("Import"), true,
                                              labelsOf(rows), true, rows, 0);
        state.ResumeTiming();
        {
            bench::StallMeter meter;
            waitTask(importer.run(), std::chrono::seconds(300));
            stall = std::max(stall, meter.longestMs());
        }
        state.PauseTiming();
        if (client.front->getDatas(QStringLiteral("IMPORT"))->datas.size() != kRows)
            state.SkipWithError("rows missing");
        state.ResumeTiming();
    }
    state.counters["longestStallMs"] = stall;
}
BENCHMARK(BM_WholeImportAgainstTheService)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The peak resident memory of the process so far, in MB (Linux; 0 elsewhere).
double peakResidentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// A million-row file of the same shape (about 160 MB, over the wizard's size limit, which
// refuses it before reading), written to a temporary folder and removed after: read from disk
// as the open dialog does, then as the reader would take it, with the progress reports it
// sends and the memory it takes at its peak. Run alone for a peak of its own.
void BM_MillionRowFile(benchmark::State& state) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("million.csv"));
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the file");
            return;
        }
        generateCsv(1'000'000, [&out](const QByteArray& piece) { out.write(piece); });
    }
    qint64 reports = 0;
    qsizetype rowCount = 0;
    for (auto _ : state) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) state.SkipWithError("cannot read the file");
        const QByteArray bytes = in.readAll();
        const QList<QStringList> rows = CsvSheetReader::read(bytes, [&reports](qint64, qint64) {
            ++reports;
            return true;
        });
        rowCount = rows.size();
    }
    state.counters["fileMB"] = double(QFileInfo(path).size()) / 1e6;
    state.counters["rows"] = double(rowCount);
    state.counters["progressReports"] = double(reports);
    state.counters["peakResidentMB"] = peakResidentMb();
}
BENCHMARK(BM_MillionRowFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// A million short rows (code, accented word, amount: about 25 MB, under the wizard's size
// limit): read, then laid out for the store as the import does, with the memory at its peak.
void BM_MillionNarrowRows(benchmark::State& state) {
    QByteArray bytes("Code,Nom,Montant\r\n");
    for (int r = 0; r < 1'000'000; ++r)
        bytes +=
            "C" + QByteArray::number(r) + (r % 2 ? ",Étagère," : ",chaise,") + QByteArray::number(r % 9973) + "\r\n";
    qsizetype laidOut = 0;
    for (auto _ : state) {
        const QList<QStringList> rows = CsvSheetReader::read(bytes);
        CreateSheetWithDatasImporter importer(nullptr, QStringLiteral("IMPORT"), QStringLiteral("Import"), true,
                                              labelsOf(rows), true, rows, 0);
        CsvSheetPlan plan = importer.buildSchema();
        importer.buildRows(plan);
        laidOut = plan.rows.size();
    }
    state.counters["fileMB"] = double(bytes.size()) / 1e6;
    state.counters["rows"] = double(laidOut);
    state.counters["peakResidentMB"] = peakResidentMb();
}
BENCHMARK(BM_MillionNarrowRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace gridlark
