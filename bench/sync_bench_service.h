#pragma once
// The service the synchronisation bench runs against: one process or two on one database, the
// balancers in front of them, the demo account's session and the spreadsheets the benches use.
#include "support/balancer.h"
#include "support/test_server.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace gridlark::syncbench {

// The rows of the service's generated sheet.
constexpr int kLargeRows = 100'000;

// `--processes N` among the arguments: 1 unless 2.
int processesArgument();

test::TestServer& server();

// With two processes, the balancer in front of them; with one, nullptr unless `--balanced`.
test::Balancer* balancer();

// The processes' ports: the second process started with the first call.
std::vector<int> servicePorts();

// The balancer that sends each session to one process, in front of the same processes as
// balancer(); nullptr where that has none.
test::Balancer* sessionBalancer();

test::ServerSession& demo();

nlohmann::json infosOf(qint64 spreadsheetId);
qint64 sheetIdOf(qint64 spreadsheetId, const std::string& name);

// The outline rows of one sheet of text columns (the first is the key), optionally a picture
// column kept offline.
nlohmann::json outline(const std::string& sheet, int columns, bool picture);

void batch(qint64 spreadsheetId, const nlohmann::json& operations);

// The service's generated spreadsheet and its one sheet of 100,000 rows by 10 columns.
extern const QString kLargeSheet;

// The generated spreadsheet, given the schema of its sheet once.
qint64 largeSpreadsheet();

// A new spreadsheet with one small sheet NOTES (key, text, number) and, when asked, pictures.
qint64 smallSpreadsheet(bool picture);

}  // namespace gridlark::syncbench
