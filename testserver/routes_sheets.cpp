// Sheet reading (sync) and writing (batches, row calls, sheet removal).
#include "request_body.h"
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <regex>

namespace gridlark::server {

namespace {

constexpr std::size_t kMaxOperations = 200000;

Cells cellsOf(const json& value, const char* what) {
    if (!value.is_array()) fail(400, std::string(what) + " must be a list of texts");
    Cells cells;
    cells.reserve(value.size());
    for (const auto& cell : value) {
        if (cell.is_string()) cells.push_back(cell.get<std::string>());
        else if (cell.is_null()) cells.emplace_back();
        else fail(400, std::string(what) + " must be a list of texts");
    }
    return cells;
}

std::vector<Cells> rowsOf(const json& value, const char* what) {
    if (!value.is_array()) fail(400, std::string(what) + " must be a list of rows");
    std::vector<Cells> rows;
    rows.reserve(value.size());
    for (const auto& row : value) rows.push_back(cellsOf(row, what));
    return rows;
}

const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(400, std::string("\"") + key + "\" is required");
    return *it;
}

bool validSheetName(const std::string& name) {
    static const std::regex shape("[A-Za-z0-9_]{1,100}");
    return std::regex_match(name, shape);
}

std::optional<std::pair<int, int>> majorMinor(const std::string& text) {
    static const std::regex shape(R"((\d{1,6})\.(\d{1,6})(\..*)?)");
    std::smatch m;
    if (!std::regex_match(text, m, shape)) return std::nullopt;
    return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
}

}  // namespace

std::optional<std::string> Service::checkWrite(Call& c, std::int64_t spreadsheetId, Access needed) {
    require(spreadsheetId, c.me(), needed);
    const std::string checksum = c.header("Gridlark-Data-Checksum");
    if (checksum.empty()) fail(400, "the Gridlark-Data-Checksum header is required");
    if (checksum != computeDataChecksum(spreadsheetId)) fail(409, "the data changed since it was read");
    std::optional<std::string> appVersion;
    const std::string version = c.header("X-App-Version");
    if (!version.empty()) {
        const auto parsed = majorMinor(version);
        if (!parsed) fail(400, "X-App-Version is major.minor");
        appVersion = std::to_string(parsed->first) + "." + std::to_string(parsed->second);
    }
    const std::string check = c.header("Gridlark-batch-check");
    // A marker of a client that knows the word, never a proof: a mismatch is only noted.
    if (!check.empty()) {
        const std::string header = c.header("Authorization");
        if (header.size() <= 7 || check != batchCheckFor(header.substr(7))) logLine("batch-check marker does not match");
    }
    return appVersion;
}

void Service::writeTransaction(std::int64_t spreadsheetId, const std::function<void(Batch&)>& apply,
                               const std::optional<std::string>& appVersion) {
    Transaction tx(db());
    Batch batch;
    batch.revision = nextRevision();
    try {
        apply(batch);
        sheets().finish(batch);
        touchSpreadsheet(spreadsheetId, batch.revision);
        // The newest version that wrote the spreadsheet is what its readers need; a refused
        // write leaves it as it was, since every client's schema read is judged by it.
        if (appVersion) {
            Stmt s = db().prepare("SELECT app_version FROM spreadsheets WHERE id = ?");
            s.bind(1, spreadsheetId);
            const auto stored = s.step() ? s.optText(0) : std::nullopt;
            const auto current = stored ? majorMinor(*stored) : std::nullopt;
            if (!current || *majorMinor(*appVersion) > *current)
                db().run("UPDATE spreadsheets SET app_version = ? WHERE id = ?", *appVersion, spreadsheetId);
        }
        tx.commit();
    } catch (...) {
        sheets().abort(batch);
        throw;
    }
}

void Service::addSheetRoutes() {
    // Locked only while the answer is taken: a full answer is written out after, as other calls go on.
    route(
        "POST", "sheets/sync", Auth::User,
        [this](Call& c) {
            const json body = c.body();
            const auto sheetId = intOf(body, "sheetId");
            const auto lastKnown = optIntOf(body, "lastKnownVersion");
            const auto appVersion = optTextOf(body, "appVersion");
            const auto client = appVersion ? majorMinor(*appVersion) : std::nullopt;
            SyncAnswer answer;
            {
                std::lock_guard guard(lock());
                ReadTogether reads(db());
                const auto info = sheetFor(sheetId, c.me(), Access::Public);
                std::optional<std::string> code;
                if (info.name == kMetadatasSheet && appVersion) {
                    if (!client) fail(400, "appVersion is major.minor");
                    Stmt s = db().prepare("SELECT app_version FROM spreadsheets WHERE id = ?");
                    s.bind(1, info.spreadsheetId);
                    const auto stored = s.step() ? s.optText(0) : std::nullopt;
                    const auto written = stored ? majorMinor(*stored) : std::nullopt;
                    const std::pair<int, int> need = written.value_or(std::make_pair(0, 0)), have = *client;
                    code = need.first > have.first ? "ERROR" : (need.first == have.first && need.second > have.second) ? "WARN" : "OK";
                }
                answer = sheets().sync(sheetId, lastKnown, code);
            }
            c.sendJson(200, std::move(answer).text());
        },
        false);

    // Read before the lock is taken: a large batch's reading holds up no one.
    route("POST", "sheets/batchUpdate", Auth::User, [this](Call& c) {
        std::vector<RowsObject> read = readBatchBody(c.req.body);
        releaseBody(c.req);
        if (read.size() > kMaxOperations) fail(413, "too many operations");
        json operations = json::array();
        for (auto& op : read) operations.push_back(std::move(op.rest));
        // The rows of an operation: read with the body, or refused by the check of their shape.
        auto rowsOfOperation = [&](std::size_t i) {
            return read[i].rows ? std::move(*read[i].rows) : rowsOf(member(operations[i], "rows"), "rows");
        };
        std::lock_guard guard(lock());
        // First pass: shapes and the one spreadsheet they address, read together.
        std::optional<ReadTogether> reads(std::in_place, db());
        std::optional<std::int64_t> spreadsheetId;
        auto addressed = [&](std::int64_t id) {
            if (spreadsheetId && *spreadsheetId != id) fail(400, "a batch addresses one spreadsheet");
            spreadsheetId = id;
        };
        // Rows are EDIT's to write; the schema sheet and the sheets and columns themselves are
        // for ADMIN and OWNER, as the application offers them.
        Access needed = Access::Edit;
        std::set<std::int64_t> checked;  // a removal of many rows names its sheet in each of them
        auto sheetOf = [&](std::int64_t sheetId) {
            if (!checked.insert(sheetId).second) return;
            const auto info = sheetFor(sheetId, c.me(), Access::Public);
            addressed(info.spreadsheetId);
            if (info.name == kMetadatasSheet) needed = Access::Admin;
        };
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const json& op = operations[i];
            const std::string type = textOf(op, "type");
            const auto sheetId = intOf(op, "sheetId");
            if (type == "CREATE_SHEET") {
                const auto target = intOf(op, "spreadsheetId");
                if (!db().queryInt("SELECT id FROM spreadsheets WHERE id = ?", target)) fail(404, "spreadsheet not found");
                addressed(target);
                if (!validSheetName(textOf(op, "sheetName"))) fail(400, "a sheet name is letters, digits and _");
                needed = Access::Admin;
            } else if (type == "DELETE_ROWS") {
                const json& list = member(op, "deleteRows");
                if (!list.is_array()) fail(400, "\"deleteRows\" must be a list");
                for (const auto& entry : list) {
                    if (!entry.is_object()) fail(400, "a deleted row must be an object");
                    sheetOf(intOf(entry, "sheetId"));
                    textOf(entry, "expectedId");
                }
            } else if (type == "APPEND_ROWS" && sheetId == 0) {
                if (textOf(op, "sheetName") == kMetadatasSheet) needed = Access::Admin;
                if (!read[i].rows) rowsOfOperation(i);
            } else if (type == "APPEND_ROWS" || type == "UPDATE_ROW" || type == "INSERT_ROWS") {
                sheetOf(sheetId);
            } else if (type == "CLEAR_SHEET" || type == "DELETE_SHEET" || type == "MOVE_COLUMN" || type == "DELETE_COLUMN" ||
                       type == "INSERT_COLUMN") {
                sheetOf(sheetId);
                needed = Access::Admin;
            } else {
                fail(400, "unknown operation type");
            }
        }
        if (!spreadsheetId) {
            if (operations.empty()) {
                c.send(200, ojson{{"message", "Batch update executed successfully"}});
                return;
            }
            fail(400, "the batch names no sheet");
        }
        const auto appVersion = checkWrite(c, *spreadsheetId, needed);
        reads.reset();
        const std::int64_t target = *spreadsheetId;
        writeTransaction(target, [&](Batch& batch) {
            for (std::size_t i = 0; i < operations.size(); ++i) {
                const json& op = operations[i];
                const std::string type = op["type"].get<std::string>();
                std::int64_t sheetId = op["sheetId"].get<std::int64_t>();
                if (type == "CREATE_SHEET") {
                    const std::string name = op["sheetName"].get<std::string>();
                    if (sheets().sheetByName(target, name)) fail(400, "a sheet named " + name + " exists");
                    sheets().createSheet(batch, target, name);
                    continue;
                }
                if (type == "DELETE_ROWS") {
                    // A row already gone is no failure: the outcome the client asked for holds.
                    // Each sheet's rows go in one pass, in the order given.
                    std::map<std::int64_t, std::vector<std::string>> keysBySheet;
                    for (const auto& entry : op["deleteRows"])
                        keysBySheet[entry["sheetId"].get<std::int64_t>()].push_back(entry["expectedId"].get<std::string>());
                    for (const auto& [target, keys] : keysBySheet)
                        if (sheets().sheet(target)) sheets().deleteRows(batch, target, keys);
                    continue;
                }
                if (type == "APPEND_ROWS" && sheetId == 0) {
                    const auto info = sheets().sheetByName(target, op["sheetName"].get<std::string>());
                    if (!info) fail(404, "sheet " + op["sheetName"].get<std::string>() + " not found");
                    sheetId = info->id;
                }
                // A sheet deleted earlier in the same batch.
                if (!sheets().sheet(sheetId)) fail(404, "sheet " + std::to_string(sheetId) + " not found");
                if (type == "APPEND_ROWS") {
                    sheets().appendRows(batch, sheetId, rowsOfOperation(i));
                } else if (type == "UPDATE_ROW") {
                    if (!sheets().updateRow(batch, sheetId, cellsOf(member(op, "values"), "values")))
                        fail(404, "no row has that key");
                } else if (type == "CLEAR_SHEET") {
                    sheets().clearSheet(batch, sheetId);
                } else if (type == "DELETE_SHEET") {
                    sheets().deleteSheet(batch, sheetId);
                } else if (type == "MOVE_COLUMN") {
                    const std::string direction = textOf(op, "direction");
                    if (direction != "left" && direction != "right") fail(400, "direction is left or right");
                    sheets().moveColumn(batch, sheetId, intOf(op, "columnIndex"), direction == "right");
                } else if (type == "DELETE_COLUMN") {
                    sheets().deleteColumn(batch, sheetId, intOf(op, "columnIndex"));
                } else if (type == "INSERT_COLUMN") {
                    const auto it = op.find("values");
                    sheets().insertColumn(batch, sheetId, intOf(op, "columnIndex"),
                                          it == op.end() || it->is_null() ? Cells{} : cellsOf(*it, "values"));
                } else if (type == "INSERT_ROWS") {
                    const json& list = member(op, "insertRows");
                    if (!list.is_array()) fail(400, "\"insertRows\" must be a list");
                    std::vector<std::pair<std::int64_t, Cells>> rows;
                    for (const auto& entry : list) {
                        if (!entry.is_object()) fail(400, "an inserted row must be an object");
                        const auto index = intOf(entry, "rowIndex");
                        if (index < 0) fail(400, "rowIndex must not be negative");
                        rows.emplace_back(index, cellsOf(member(entry, "values"), "values"));
                    }
                    sheets().insertRows(batch, sheetId, std::move(rows));
                }
            }
        }, appVersion);
        c.send(200, ojson{{"message", "Batch update executed successfully"}});
    }, false);

    // Rows of the schema sheet are the schema: ADMIN's to write, like the structure.
    auto rowsRight = [](const SheetInfo& info) { return info.name == kMetadatasSheet ? Access::Admin : Access::Edit; };

    route(
        "POST", R"(sheets/(\d+)/rows/multiple)", Auth::User,
        [this, rowsRight](Call& c) {
            RowsObject read = readRowsBody(c.req.body);
            releaseBody(c.req);
            auto rows = read.rows ? std::move(*read.rows) : rowsOf(member(read.rest, "rows"), "rows");
            std::lock_guard guard(lock());
            std::optional<ReadTogether> reads(std::in_place, db());
            const auto info = sheetFor(c.id(1), c.me(), Access::Public);
            const auto appVersion = checkWrite(c, info.spreadsheetId, rowsRight(info));
            reads.reset();
            writeTransaction(
                info.spreadsheetId, [&](Batch& batch) { sheets().appendRows(batch, info.id, std::move(rows)); }, appVersion);
            c.send(200, ojson{{"message", "Rows added successfully"}});
        },
        false);

    route("PUT", R"(sheets/(\d+)/rows)", Auth::User, [this, rowsRight](Call& c) {
        std::optional<ReadTogether> reads(std::in_place, db());
        const auto info = sheetFor(c.id(1), c.me(), Access::Public);
        const auto values = cellsOf(member(c.body(), "values"), "values");
        const auto appVersion = checkWrite(c, info.spreadsheetId, rowsRight(info));
        reads.reset();
        writeTransaction(
            info.spreadsheetId,
            [&](Batch& batch) {
                if (!sheets().updateRow(batch, info.id, values)) fail(404, "no row has that key");
            },
            appVersion);
        c.send(200, ojson{{"message", "Row updated successfully"}});
    });

    route("DELETE", R"(sheets/(\d+))", Auth::User, [this](Call& c) {
        const auto info = sheetFor(c.id(1), c.me(), Access::Admin);
        writeTransaction(info.spreadsheetId, [&](Batch& batch) { sheets().deleteSheet(batch, info.id); });
        c.res.status = 204;
    });
}

}  // namespace gridlark::server
