#pragma once
// Shapes a spreadsheet of the local service directly through its batch call, for benchmarks that
// need a sheet the service generated to carry a schema the application can read.
#include "support/test_server.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace gridlark::bench {

inline qint64 sheetIdOf(const test::TestServer& server, const test::ServerSession& session, qint64 spreadsheetId,
                        const std::string& name) {
    const auto reply = server.request("GET", "spreadsheets/" + std::to_string(spreadsheetId), session.token);
    if (reply.status != 200) throw std::runtime_error("spreadsheet unreadable: " + std::to_string(reply.status));
    const nlohmann::json infos = nlohmann::json::parse(reply.body);
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == name) return sheet.at("id").get<qint64>();
    return 0;
}

// The schema rows of one sheet of `columns` text columns C0.., the first its key.
inline nlohmann::json textSheetOutline(const std::string& sheet, int columns) {
    nlohmann::json rows = nlohmann::json::array();
    rows.push_back({"SHEET"});
    rows.push_back({"", "NAME", sheet});
    rows.push_back({"", "LABEL", sheet});
    rows.push_back({"", "REF_COLS", "C1"});
    for (int c = 0; c < columns; ++c) {
        const std::string code = "C" + std::to_string(c);
        rows.push_back({"", "COLUMN"});
        rows.push_back({"", "", "NAME", code});
        rows.push_back({"", "", "LABEL", code});
        rows.push_back({"", "", "TYPE", "STRING"});
        if (c == 0) rows.push_back({"", "", "PRIMARY_KEY", "TRUE"});
    }
    return rows;
}

// Gives an existing sheet of the spreadsheet the schema of textSheetOutline.
inline void describeTextSheet(const test::TestServer& server, const test::ServerSession& session, qint64 spreadsheetId,
                              const std::string& sheet, int columns) {
    // A spreadsheet the service generated may have no schema sheet yet: it is made in the same batch.
    const qint64 schemaId = sheetIdOf(server, session, spreadsheetId, "_METADATAS");
    nlohmann::json operations = nlohmann::json::array();
    if (schemaId == 0)
        operations.push_back(
            {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheetId}, {"sheetName", "_METADATAS"}});
    operations.push_back({{"type", "APPEND_ROWS"},
                          {"sheetId", schemaId},
                          {"sheetName", "_METADATAS"},
                          {"rows", textSheetOutline(sheet, columns)}});
    const nlohmann::json body{{"operations", operations}};
    const auto reply =
        server.request("POST", "sheets/batchUpdate", session.token, body.dump(),
                       {{"Gridlark-Data-Checksum", server.dataChecksum(session, spreadsheetId).toStdString()}});
    if (reply.status != 200) throw std::runtime_error("batch refused: " + reply.body);
}

}  // namespace gridlark::bench
