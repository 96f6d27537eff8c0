// Sheet reading (sync) and writing (batches, row calls, sheet removal).
#include "request_body.h"
#include "service.h"
#include "sheet_store.h"

#include <httplib.h>

#include <regex>

namespace gridlark::server {

namespace {

// The refusal of an operation's rows, as their check words it.
std::string batchRowsRefusal(ListState state) {
    if (state == ListState::Absent) return "\"rows\" is required";
    if (state == ListState::NotList) return "rows must be a list of rows";
    return "rows must be a list of texts";
}

std::string batchText(const json& value, const char* name) {
    if (value.is_null()) fail(400, std::string("\"") + name + "\" is required");
    if (!value.is_string()) fail(400, std::string("\"") + name + "\" must be a text");
    refuseZeroByte(value.get_ref<const std::string&>(), (std::string("\"") + name + "\"").c_str());
    return value.get<std::string>();
}

std::int64_t batchInt(const json& value, const char* name) {
    if (value.is_null()) fail(400, std::string("\"") + name + "\" is required");
    if (!value.is_number_integer()) fail(400, std::string("\"") + name + "\" must be an integer");
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        fail(400, std::string("\"") + name + "\" is out of range");
    return value.get<std::int64_t>();
}

// An operation's "values": a full row (UPDATE_ROW, required) or a column's cells from the top
// (INSERT_COLUMN, none when absent).
Cells batchValues(Operation& op, bool required) {
    if (op.values == ListState::Absent) {
        if (required) fail(400, "\"values\" is required");
        return {};
    }
    if (op.values != ListState::List) fail(400, "values must be a list of texts");
    std::vector<Cells> rows = op.list().values.unpack();
    return rows.empty() ? Cells{} : std::move(rows.front());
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

// The checks of a batch before it is applied, in the order of its operations: each one's shape,
// the one spreadsheet they address, and the right they need there. Returns that spreadsheet and
// right. Rows are EDIT's to write; the schema sheet and the sheets and columns themselves are for
// ADMIN and OWNER, as the application offers them. `lookedUp` keeps the sheets looked up; with
// `prior`, what an earlier check of the same batch found while nothing has been written since,
// those sheets are not looked up again.
std::pair<std::int64_t, Access> checkBatchOperations(
    Service& service, StorageTx& tx, Call& c, const std::vector<Operation>& operations,
    std::set<std::int64_t>* lookedUp = nullptr, std::optional<std::pair<std::int64_t, Access>> prior = std::nullopt) {
    std::optional<std::int64_t> spreadsheetId;
    if (prior) spreadsheetId = prior->first;
    auto addressed = [&](std::int64_t id) {
        if (spreadsheetId && *spreadsheetId != id) fail(400, "a batch addresses one spreadsheet");
        spreadsheetId = id;
    };
    Access needed = prior ? prior->second : Access::Edit;
    std::set<std::int64_t> own;
    std::set<std::int64_t>& checked = lookedUp ? *lookedUp : own;  // a removal of many rows names its sheet in each
    auto sheetOf = [&](std::int64_t sheetId) {
        if (!checked.insert(sheetId).second) return;
        const auto info = service.sheetFor(tx, sheetId, c.me(), Access::Public);
        addressed(info.spreadsheetId);
        if (info.name == kMetadatasSheet) needed = Access::Admin;
    };
    for (const auto& op : operations) {
        const std::string type = batchText(op.type, "type");
        const auto sheetId = batchInt(op.sheetId, "sheetId");
        if (type == "CREATE_SHEET") {
            const auto target = batchInt(op.spreadsheetId, "spreadsheetId");
            if (!tx.spreadsheetExists(target)) fail(404, "spreadsheet not found");
            addressed(target);
            if (!validSheetName(batchText(op.sheetName, "sheetName")))
                fail(400, "a sheet name is letters, digits and _");
            needed = Access::Admin;
        } else if (type == "DELETE_ROWS") {
            if (op.deleteRows == ListState::Absent) fail(400, "\"deleteRows\" is required");
            if (op.deleteRows != ListState::List) fail(400, "\"deleteRows\" must be a list");
            if (op.lists) {
                for (const auto sheet : op.lists->deleteSheets) sheetOf(sheet);
                if (op.lists->deleteError) fail(400, *op.lists->deleteError);
            }
        } else if (type == "APPEND_ROWS" && sheetId == 0) {
            if (batchText(op.sheetName, "sheetName") == kMetadatasSheet) needed = Access::Admin;
            if (op.rows != ListState::List) fail(400, batchRowsRefusal(op.rows));
        } else if (type == "APPEND_ROWS" || type == "UPDATE_ROW" || type == "INSERT_ROWS") {
            sheetOf(sheetId);
        } else if (type == "CLEAR_SHEET" || type == "DELETE_SHEET" || type == "MOVE_COLUMN" ||
                   type == "DELETE_COLUMN" || type == "INSERT_COLUMN") {
            sheetOf(sheetId);
            needed = Access::Admin;
        } else {
            fail(400, "unknown operation type");
        }
    }
    if (!spreadsheetId) fail(400, "the batch names no sheet");
    return {*spreadsheetId, needed};
}

}  // namespace

std::optional<std::string> Service::checkWrite(StorageTx& tx, Call& c, std::int64_t spreadsheetId, Access needed) {
    require(tx, spreadsheetId, c.me(), needed);
    const std::string checksum = c.header("Gridlark-Data-Checksum");
    if (checksum.empty()) fail(400, "the Gridlark-Data-Checksum header is required");
    if (checksum != computeDataChecksum(spreadsheetId)) fail(409, "the data changed since it was read");
    return writeVersion(c);
}

std::optional<std::string> Service::writeVersion(Call& c) {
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
        if (header.size() <= 7 || check != batchCheckFor(header.substr(7)))
            logLine("batch-check marker does not match");
    }
    return appVersion;
}

void Service::writeTransaction(std::int64_t spreadsheetId, const std::function<void(StorageTx&, Batch&)>& apply,
                               const std::optional<std::string>& appVersion, std::span<const std::int64_t> rowSheets,
                               bool repeatable, const std::string& seenChecksum) {
    // A write whose work may be done again is first begun on what this process knew of the
    // spreadsheet, when the database can check that with the write itself; made again the
    // longer way if the database moved meanwhile.
    SheetsSeen seen;
    if (!seenChecksum.empty())
        seen = [&seenChecksum](std::span<const SheetInfo> sheets) { return dataChecksumOf(sheets) == seenChecksum; };
    for (bool guess = repeatable;; guess = false) {
        // Beside other processes, this one's copies of the sheets may be behind what they wrote:
        // the changes since are read with the write's locks rather than in an exchange of their
        // own, by the statement that reads the spreadsheet there when they are named before.
        sheets().expectWrites(rowSheets);
        const auto tx = storage().writeSpreadsheet(spreadsheetId, guess, seen);
        FilesOfWrite files;
        Batch batch;
        batch.revision = nextRevision(*tx);
        // Another process on the same database may have stamped the spreadsheet later than this
        // process's clock: its revisions still only grow.
        if (const auto stored = tx->spreadsheet(spreadsheetId))
            batch.revision = std::max(batch.revision, stored->updatedAt + 1);
        std::exception_ptr refusal;
        try {
            apply(*tx, batch);
            sheets().finish(batch);
            touchSpreadsheet(*tx, spreadsheetId, batch.revision);
            // The newest version that wrote the spreadsheet is what its readers need; a refused
            // write leaves it as it was, since every client's schema read is judged by it.
            if (appVersion) {
                const auto stored = tx->appVersionOf(spreadsheetId);
                const auto current = stored ? majorMinor(*stored) : std::nullopt;
                if (!current || *majorMinor(*appVersion) > *current) tx->setAppVersion(spreadsheetId, *appVersion);
            }
            tx->commit();
            files.kept();
            return;
        } catch (const StorageError& error) {
            sheets().abort(batch);
            if (guess && error.guessMissed()) continue;
            throw;
        } catch (...) {
            sheets().abort(batch);
            if (!guess) throw;
            refusal = std::current_exception();
        }
        // A refusal found on a guess may come from data that moved: it stands only once the
        // database has said that the guess held.
        try {
            tx->confirmGuess();
        } catch (const StorageError& error) {
            if (error.guessMissed()) continue;
            throw;
        }
        std::rethrow_exception(refusal);
    }
}

namespace {

// The sheets a batch of rows names (updates, inserts, appends and removals of rows, each by its
// sheet's id), each once; empty for a batch that does anything else or is not well formed, which
// is left to the checks.
std::vector<std::int64_t> batchRowSheets(const std::vector<Operation>& operations) {
    std::vector<std::int64_t> sheets;
    for (const auto& op : operations) {
        if (!op.type.is_string() || !op.sheetId.is_number_integer()) return {};
        const auto& type = op.type.get_ref<const std::string&>();
        if (type == "DELETE_ROWS") {
            if (op.deleteRows != ListState::List || !op.lists || op.lists->deleteError) return {};
            sheets.insert(sheets.end(), op.lists->deleteSheets.begin(), op.lists->deleteSheets.end());
        } else if (type == "UPDATE_ROW" || type == "INSERT_ROWS" || type == "APPEND_ROWS") {
            if (op.sheetId.is_number_unsigned() && op.sheetId.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                return {};
            const auto sheet = op.sheetId.get<std::int64_t>();
            if (sheet <= 0) return {};
            sheets.push_back(sheet);
        } else {
            return {};
        }
        if (sheets.size() > 64) {
            std::sort(sheets.begin(), sheets.end());
            sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
            // Many sheets: a batch unlike the ones the memo is for.
            if (sheets.size() > 64) return {};
        }
    }
    std::sort(sheets.begin(), sheets.end());
    sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
    return sheets;
}

// Tells the service, as the batch's handling ends either way, what its write came to.
struct BatchTargetOutcome {
    Service& service;
    std::int64_t userId;
    const std::vector<std::int64_t>& sheets;
    const std::optional<std::int64_t>& committed;
    ~BatchTargetOutcome() { service.rememberBatchTarget(userId, sheets, committed); }
};

}  // namespace

std::optional<std::int64_t> Service::knownBatchTarget(std::int64_t userId, const std::vector<std::int64_t>& sheets) {
    if (sheets.empty()) return std::nullopt;
    std::optional<std::int64_t> target;
    std::lock_guard guard(batchTargetsLock_);
    for (const auto sheet : sheets) {
        const auto it = batchTargets_.find({userId, sheet});
        if (it == batchTargets_.end() || (target && *target != it->second)) return std::nullopt;
        target = it->second;
    }
    return target;
}

void Service::rememberBatchTarget(std::int64_t userId, const std::vector<std::int64_t>& sheets,
                                  std::optional<std::int64_t> spreadsheetId) noexcept {
    std::lock_guard guard(batchTargetsLock_);
    try {
        for (const auto sheet : sheets) {
            if (!spreadsheetId) {
                batchTargets_.erase({userId, sheet});
                continue;
            }
            if (batchTargets_.size() >= kBatchTargetsMost) batchTargets_.clear();
            batchTargets_[{userId, sheet}] = *spreadsheetId;
        }
    } catch (const std::bad_alloc&) {
        // Only a memo: without room for it, it starts again.
        batchTargets_.clear();
    }
}

void Service::addSheetRoutes() {
    // The sheets' reads and writes run beside each other (SharedTurn): each holds the copies of
    // the sheets it reads or writes (sheet_store.h), and two writes of one spreadsheet take turns
    // in the database first.

    // The sheet is held only while the answer is taken, from before its transaction starts, so
    // that the copy it answers from is no newer than what the transaction reads; a full answer is
    // written out after, as other calls go on.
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
                const SharedTurn turn(*this);
                const SheetHold sheet = sheets().hold(sheetId);
                const auto reads = storage().read();
                reads->expectSheetRead(sheetId, c.me().id, lastKnown);
                const auto info = sheetFor(*reads, sheetId, c.me(), Access::Public);
                std::optional<std::string> code;
                if (info.name == kMetadatasSheet && appVersion) {
                    if (!client) fail(400, "appVersion is major.minor");
                    const auto stored = reads->appVersionOf(info.spreadsheetId);
                    const auto written = stored ? majorMinor(*stored) : std::nullopt;
                    const std::pair<int, int> need = written.value_or(std::make_pair(0, 0)), have = *client;
                    code = need.first > have.first                                   ? "ERROR"
                           : (need.first == have.first && need.second > have.second) ? "WARN"
                                                                                     : "OK";
                }
                answer = sheets().sync(sheetId, lastKnown, code);
            }
            c.sendJson(200, std::move(answer).text());
        },
        Locking::Handler, Session::Remembered);

    // Nothing of a batch's head tells which sheets it writes: its text is read as it came (no
    // more than its stated length), then read once for what the checks need, without its rows.
    // Only a batch that passes them is read again into its rows, before the lock is taken; its
    // checks are made again under the lock that writes it.
    routeReadingBody("POST", "sheets/batchUpdate", Auth::User, Session::Remembered, [this](Call& c) {
        std::string body = takeBody(c);
        std::int64_t target = 0;
        std::pair<std::int64_t, Access> first;  // what the first check found, and the sheets it looked up
        std::set<std::int64_t> lookedUp;
        std::optional<std::pair<std::int64_t, std::int64_t>> firstMark;
        std::vector<std::int64_t> rowSheets;  // of a batch of rows, for the memo of batch targets
        {
            bool tooCostly = false;
            const std::vector<Operation> heads = readBatchBody(body, false, &tooCostly);
            if (heads.empty()) {
                c.send(200, ojson{{"message", "Batch update executed successfully"}});
                return;
            }
            rowSheets = batchRowSheets(heads);
            // A batch of rows of sheets this user's batches wrote goes straight to the write, whose
            // checks are all the first look would make; it only saves that look.
            const auto known = tooCostly ? std::nullopt : knownBatchTarget(c.me().id, rowSheets);
            if (known) {
                target = *known;
            } else {
                const SharedTurn turn(*this);
                const auto reads = storage().read();
                first = checkBatchOperations(*this, *reads, c, heads, &lookedUp);
                checkWrite(*reads, c, first.first, first.second);
                target = first.first;
                firstMark = storage().writeMark();
                // Refused before its rows are kept.
                if (tooCostly) fail(413, kTooManyRows);
            }
        }
        std::vector<Operation> operations = readBatchBody(body, true);
        std::string().swap(body);
        // Rows updated or removed only: applying them leaves the operations as they are (removals
        // copy their keys), so that the write may be made again.
        const bool repeatable = std::all_of(operations.begin(), operations.end(), [](const Operation& op) {
            return op.type == "UPDATE_ROW" || op.type == "DELETE_ROWS";
        });
        const SharedTurn turn(*this);
        // Checked again inside the write: another process on the same database that wrote these
        // sheets since has moved their revisions, and the checksum meets it (409). A database
        // that tells nothing was written since the first check leaves its answers standing: only
        // what the rows add is checked.
        std::optional<std::string> appVersion;  // set by the checks, read once the rows are applied
        // Remembered once the write has committed, forgotten when it failed (a right taken away, a
        // sheet removed): the next batch is looked at first again.
        std::optional<std::int64_t> committed;
        const BatchTargetOutcome outcome{*this, c.me().id, rowSheets, committed};
        writeTransaction(
            target,
            [&](StorageTx& tx, Batch& batch) {
                const bool unchanged = firstMark && storage().writeMark() == firstMark;
                const auto checked = unchanged ? checkBatchOperations(*this, tx, c, operations, &lookedUp, first)
                                               : checkBatchOperations(*this, tx, c, operations);
                // The write holds the lock of the spreadsheet the batch addresses (a sheet never moves).
                if (checked.first != target) fail(409, "the data changed since it was read");
                appVersion =
                    unchanged && checked == first ? writeVersion(c) : checkWrite(tx, c, checked.first, checked.second);
                for (auto& op : operations) {
                    const std::string type = op.type.get<std::string>();
                    std::int64_t sheetId = op.sheetId.get<std::int64_t>();
                    if (type == "CREATE_SHEET") {
                        const std::string name = op.sheetName.get<std::string>();
                        if (sheets().sheetByName(target, name)) fail(400, "a sheet named " + name + " exists");
                        sheets().createSheet(batch, target, name);
                        continue;
                    }
                    if (type == "DELETE_ROWS") {
                        // A row already gone is no failure: the outcome the client asked for holds.
                        // Each sheet's rows go in one pass, in the order given.
                        std::map<std::int64_t, std::vector<std::string>> keysBySheet;
                        for (auto& [sheet, key] : op.list().deletes) {
                            if (repeatable)
                                keysBySheet[sheet].push_back(key);
                            else
                                keysBySheet[sheet].push_back(std::move(key));
                        }
                        for (const auto& [sheet, keys] : keysBySheet)
                            if (sheets().sheet(sheet)) sheets().deleteRows(batch, sheet, keys);
                        continue;
                    }
                    if (type == "APPEND_ROWS" && sheetId == 0) {
                        const std::string name = op.sheetName.get<std::string>();
                        const auto info = sheets().sheetByName(target, name);
                        if (!info) fail(404, "sheet " + name + " not found");
                        sheetId = info->id;
                    }
                    // A sheet deleted earlier in the same batch.
                    if (!sheets().sheet(sheetId)) fail(404, "sheet " + std::to_string(sheetId) + " not found");
                    if (type == "APPEND_ROWS") {
                        if (op.rows != ListState::List) fail(400, batchRowsRefusal(op.rows));
                        PackedRows rows = op.lists ? std::move(op.lists->rows) : PackedRows();
                        sheets().appendRows(batch, sheetId, std::move(rows));
                    } else if (type == "UPDATE_ROW") {
                        if (!sheets().updateRow(batch, sheetId, batchValues(op, true)))
                            fail(404, "no row has that key");
                    } else if (type == "CLEAR_SHEET") {
                        sheets().clearSheet(batch, sheetId);
                    } else if (type == "DELETE_SHEET") {
                        sheets().deleteSheet(batch, sheetId);
                    } else if (type == "MOVE_COLUMN") {
                        const std::string direction = batchText(op.direction, "direction");
                        if (direction != "left" && direction != "right") fail(400, "direction is left or right");
                        sheets().moveColumn(batch, sheetId, batchInt(op.columnIndex, "columnIndex"),
                                            direction == "right");
                    } else if (type == "DELETE_COLUMN") {
                        sheets().deleteColumn(batch, sheetId, batchInt(op.columnIndex, "columnIndex"));
                    } else if (type == "INSERT_COLUMN") {
                        const auto column = batchInt(op.columnIndex, "columnIndex");
                        sheets().insertColumn(batch, sheetId, column, batchValues(op, false));
                    } else if (type == "INSERT_ROWS") {
                        if (op.insertRows == ListState::Absent) fail(400, "\"insertRows\" is required");
                        if (op.insertRows != ListState::List) fail(400, "\"insertRows\" must be a list");
                        auto& lists = op.list();
                        if (lists.insertError) fail(400, *lists.insertError);
                        std::vector<std::pair<std::int64_t, Cells>> rows;
                        rows.reserve(lists.insertAt.size());
                        std::size_t i = 0;
                        lists.insertValues.forEach(
                            [&](Cells&& cells) { rows.emplace_back(lists.insertAt[i++], std::move(cells)); });
                        lists.insertValues.clear();
                        sheets().insertRows(batch, sheetId, std::move(rows));
                    }
                }
            },
            appVersion, rowSheets, repeatable, c.header("Gridlark-Data-Checksum"));
        committed = target;
        c.send(200, ojson{{"message", "Batch update executed successfully"}});
    });

    // Rows of the schema sheet are the schema: ADMIN's to write, like the structure.
    auto rowsRight = [](const SheetInfo& info) { return info.name == kMetadatasSheet ? Access::Admin : Access::Edit; };

    // The rows calls are checked from the head and the path before any of the body is read, and
    // again under the lock that writes them.
    routeReadingBody("POST", R"(sheets/(\d+)/rows/multiple)", Auth::User, [this, rowsRight](Call& c) {
        std::int64_t target = 0;
        {
            const SharedTurn turn(*this);
            const auto reads = storage().read();
            const auto info = sheetFor(*reads, c.id(1), c.me(), Access::Public);
            checkWrite(*reads, c, info.spreadsheetId, rowsRight(info));
            target = info.spreadsheetId;
        }
        std::string body = takeBody(c);
        PackedRows rows = readRowsBody(body);
        std::string().swap(body);
        const SharedTurn turn(*this);
        // Checked again inside the write, as a batch is.
        std::optional<std::string> appVersion;
        writeTransaction(
            target,
            [&](StorageTx& tx, Batch& batch) {
                const auto info = sheetFor(tx, c.id(1), c.me(), Access::Public);
                appVersion = checkWrite(tx, c, info.spreadsheetId, rowsRight(info));
                sheets().appendRows(batch, info.id, std::move(rows));
            },
            appVersion);
        c.send(200, ojson{{"message", "Rows added successfully"}});
    });

    routeReadingBody("PUT", R"(sheets/(\d+)/rows)", Auth::User, [this, rowsRight](Call& c) {
        std::int64_t target = 0;
        {
            const SharedTurn turn(*this);
            const auto reads = storage().read();
            const auto info = sheetFor(*reads, c.id(1), c.me(), Access::Public);
            checkWrite(*reads, c, info.spreadsheetId, rowsRight(info));
            target = info.spreadsheetId;
        }
        const Cells values = readValuesBody(takeBody(c));
        const SharedTurn turn(*this);
        std::optional<std::string> appVersion;
        writeTransaction(
            target,
            [&](StorageTx& tx, Batch& batch) {
                const auto info = sheetFor(tx, c.id(1), c.me(), Access::Public);
                appVersion = checkWrite(tx, c, info.spreadsheetId, rowsRight(info));
                if (!sheets().updateRow(batch, info.id, values)) fail(404, "no row has that key");
            },
            appVersion, {}, true, c.header("Gridlark-Data-Checksum"));
        c.send(200, ojson{{"message", "Row updated successfully"}});
    });

    route("DELETE", R"(sheets/(\d+))", Auth::User, [this](Call& c) {
        const auto info = sheetFor(*storage().direct(), c.id(1), c.me(), Access::Admin);
        writeTransaction(info.spreadsheetId, [&](StorageTx&, Batch& batch) { sheets().deleteSheet(batch, info.id); });
        c.res.status = 204;
    });
}

}  // namespace gridlark::server
