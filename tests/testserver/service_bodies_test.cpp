// The bodies of row writes and batches, read by the service's own fast readers, against the plain
// reading of the same texts: the same rows, or the same refusal, whatever the text.
#include "testserver/raw_http.h"
#include "testserver/service_memory.h"
#include "testserver/service_test_support.h"

#include "platform/json.h"
#include "platform/json_strict.h"

#include <QDir>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace gridlark::test {
namespace service_bodies_test {

struct Outcome {
    int status = 200;
    std::string message;  // of a refusal
    Matrix rows;          // appended, when accepted
};

// What the plain reading makes of a text: the library's reader with every member named once.
// nullopt when it is JSON naming no member twice.
std::optional<Outcome> plainRefusal(const std::string& body) {
    try {
        const json tree = parseJsonUniqueMembers(body);
        if (!tree.is_object()) return Outcome{400, "the body is not a JSON object", {}};
        return std::nullopt;
    } catch (const JsonParseError& error) {
        if (std::string(error.what()).find("names a member twice") != std::string::npos)
            return Outcome{400, "the body names a member twice", {}};
        return Outcome{400, "the body is not JSON", {}};
    }
}

// The rows a "rows" member holds as the service's checks read them, or their refusal.
Outcome rowsOf(const json& object) {
    const auto it = object.find("rows");
    if (it == object.end() || it->is_null()) return {400, "\"rows\" is required", {}};
    if (!it->is_array()) return {400, "rows must be a list of rows", {}};
    Outcome outcome;
    for (const auto& row : *it) {
        if (!row.is_array()) return {400, "rows must be a list of texts", {}};
        auto& cells = outcome.rows.emplace_back();
        for (const auto& cell : row) {
            if (!cell.is_string() && !cell.is_null()) return {400, "rows must be a list of texts", {}};
            cells.push_back(cell.is_string() ? cell.get<std::string>() : std::string());
        }
    }
    return outcome;
}

// The plain reading of a rows call.
Outcome plainRowsCall(const std::string& body) {
    if (auto refusal = plainRefusal(body)) return *refusal;
    return rowsOf(parseJsonUniqueMembers(body));
}

// The plain reading of a batch whose operations all append rows to one sheet.
Outcome plainAppendBatch(const std::string& body) {
    if (auto refusal = plainRefusal(body)) return *refusal;
    const json tree = parseJsonUniqueMembers(body);
    const auto it = tree.find("operations");
    if (it == tree.end() || it->is_null()) return {400, "\"operations\" is required", {}};
    if (!it->is_array()) return {400, "\"operations\" must be a list", {}};
    for (const auto& operation : *it)
        if (!operation.is_object()) return {400, "an operation must be an object", {}};
    Outcome outcome;
    for (const auto& operation : *it) {
        const Outcome rows = rowsOf(operation);
        if (rows.status != 200) return rows;
        outcome.rows.insert(outcome.rows.end(), rows.rows.begin(), rows.rows.end());
    }
    return outcome;
}

// Rows as a copy of the sheet holds them once synchronised: as wide as the widest, trimmed.
Matrix asCopied(const Matrix& rows) {
    SheetCopy copy;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j)
            if (!rows[i][j].empty()) copy.setCell(i, j, rows[i][j]);
    copy.trim();
    return copy.rows;
}

class ServiceBodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner_ = server_.createUser(QStringLiteral("owner"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
        const json create = {
            {"operations",
             {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}}}};
        ASSERT_EQ(post("sheets/batchUpdate", create.dump()).status, 200);
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("name") == "ITEMS") sheet_ = sheet.at("id").get<long long>();
        ASSERT_GT(sheet_, 0);
    }

    ServerReply post(const std::string& path, const std::string& body) {
        const std::string sum = server_.dataChecksum(owner_, spreadsheet_).toStdString();
        return server_.request("POST", path, owner_.token, body, {{"Gridlark-Data-Checksum", sum}});
    }
    Matrix rows() {
        const auto reply = server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", sheet_}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        SheetCopy copy;
        copy.apply(parsed(reply));
        return copy.rows;
    }
    // Sends each body and checks the service answers what the plain reading makes of it: the
    // same refusal, or the same rows appended.
    void expectPlainReading(const std::string& path, const std::vector<std::string>& bodies,
                            Outcome (*plain)(const std::string&)) {
        Matrix expected = rows();
        for (const auto& text : bodies) {
            const std::string body = std::regex_replace(text, std::regex("SHEET"), std::to_string(sheet_));
            const Outcome want = plain(body);
            const auto reply = post(std::regex_replace(path, std::regex("SHEET"), std::to_string(sheet_)), body);
            EXPECT_EQ(reply.status, want.status) << body << "\n" << reply.body;
            if (want.status != 200) {
                const json answer = parsed(reply);
                EXPECT_EQ(answer.is_object() ? answer.value("message", "") : reply.body, want.message) << body;
            } else {
                expected.insert(expected.end(), want.rows.begin(), want.rows.end());
            }
            EXPECT_EQ(rows(), asCopied(expected)) << body;
        }
    }

    TestServer server_;
    ServerSession owner_;
    long long spreadsheet_ = 0;
    long long sheet_ = 0;
};

TEST_F(ServiceBodiesTest, ARowsCallReadsAsThePlainReadingDoes) {
    const std::vector<std::string> bodies = {
        // Accepted.
        R"({"rows":[["a","b"],[null,"c"]]})",
        R"({"rows":[["a"]],"appVersion":"1.2"})",
        R"({"appVersion":"1.2","rows":[["x\u00e9\n\"y"]],"more":{"k":[1,2.5,true,null,"s"]}})",
        R"(  {"rows":[[]]}  )",
        R"({"rows":[]})",
        // A member named twice, at the top or deeper.
        R"({"rows":[["a"]],"rows":5})",
        R"({"rows":5,"rows":[["a"]]})",
        R"({"rows":[["a"]],"rows":[["a"]]})",
        R"({"rows":[["a"]],"x":{"k":1,"k":2}})",
        R"({"rows":[["a"]],"x":[{"k":1},{"k":2,"j":{"k":1,"k":1}}]})",
        // Not JSON.
        R"({"x":"y":],"rows":[["a"]]})",
        R"({"rows":[["a"]],"x":"y":]})",
        R"({"rows":[["a"]],"x":1:]})",
        R"({"rows":[["a"]],"x":tru})",
        R"({"rows":[["a"]],"x":1e999})",
        R"({"rows":[["a"]]} x)",
        R"({"rows":[["a"]],})",
        R"({"rows":[["a",]]})",
        R"({"rows":[["\ud800"]]})",
        std::string("{\"rows\":[[\"\xff\"]]}"),
        std::string("{\"rows\":[[\"a\tb\"]]}"),
        R"({"rows":[["a"]])",
        "",
        // JSON of other shapes.
        R"([["a"]])",
        R"("rows")",
        R"({"rows":null})",
        R"({"other":[["a"]]})",
        R"({"rows":"a"})",
        R"({"rows":["a"]})",
        R"({"rows":[["a"],[1]]})",
        R"({"rows":[[["a"]]]})",
    };
    expectPlainReading("sheets/SHEET/rows/multiple", bodies, plainRowsCall);
}

TEST_F(ServiceBodiesTest, ABatchReadsAsThePlainReadingDoes) {
    const std::string append = R"("type":"APPEND_ROWS","sheetId":SHEET)";
    const std::vector<std::string> bodies = {
        // Accepted.
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]]}]})",
        R"({"operations":[{"rows":[["k2",null]],)" + append + R"(,"x":{"y":[1,{"z":"w"}]}}],"other":"o"})",
        R"({"operations":[]})",
        // A member named twice.
        R"({"operations":[{"rows":[["a"]]}],"operations":null})",
        R"({"operations":null,"operations":[{)" + append + R"(,"rows":[["a"]]}]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]],"rows":[]}]})",
        R"({"operations":[{)" + append + R"(,"type":"CLEAR_SHEET","rows":[["k"]]}]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k"]],"x":{"a":1,"b":{},"a":2}}]})",
        // Not JSON.
        R"({"operations":[{"":"":]}]})",
        R"({"operations":[{)" + append + R"(,"x":"y":],"rows":[["k","a"]]}]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]],"x":"y":]}]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]]}]}})",
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]]}],"x":[}})",
        R"({"operations":[{)" + append + R"(,"rows":[["k","a"]]})",
        // JSON of other shapes.
        R"({"operations":{}})",
        R"({"operations":[5]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k"]]},[]]})",
        R"({"operations":[{)" + append + R"(,"rows":[["k",1]]}]})",
        R"({"operations":[{)" + append + R"(,"rows":{"a":1}}]})",
        R"({"operations":[{)" + append + R"(}]})",
        R"({"operations":null})",
        R"({"x":[]})",
        R"([])",
    };
    expectPlainReading("sheets/batchUpdate", bodies, plainAppendBatch);
}

// Every kind of operation read without a tree: each shape the checks refuse is refused as before,
// with nothing applied, and the batches that pass apply.
TEST_F(ServiceBodiesTest, EveryOperationsMembersAreCheckedAsTheyWereWithATree) {
    const std::string S = std::to_string(sheet_);
    struct Case {
        std::string operations;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"type":"APPEND_ROWS","sheetId":S,"rows":[["k1","a"],["k2","b"],["k3","c"]]})", 200, ""},
        {R"({"type":"UPDATE_ROW","sheetId":S,"values":["k2","B"]})", 200, ""},
        {R"({"type":"UPDATE_ROW","sheetId":S})", 400, "\"values\" is required"},
        {R"({"type":"UPDATE_ROW","sheetId":S,"values":["k2",5]})", 400, "values must be a list of texts"},
        {R"({"type":"UPDATE_ROW","sheetId":S,"values":{"a":"k2"}})", 400, "values must be a list of texts"},
        {R"({"type":"UPDATE_ROW","sheetId":S,"values":["nope","x"]})", 404, "no row has that key"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":1,"values":["k4","d"]},{"values":["k5","e"],"rowIndex":0}]})",
         200, ""},
        {R"({"type":"INSERT_ROWS","sheetId":S})", 400, "\"insertRows\" is required"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":{}})", 400, "\"insertRows\" must be a list"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":0,"values":["x"]},7]})", 400,
         "an inserted row must be an object"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":-1,"values":["x"]}]})", 400,
         "rowIndex must not be negative"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":"0","values":["x"]}]})", 400,
         "\"rowIndex\" must be an integer"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":0}]})", 400, "\"values\" is required"},
        {R"({"type":"INSERT_ROWS","sheetId":S,"insertRows":[{"rowIndex":0,"values":[["x"]]}]})", 400,
         "values must be a list of texts"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":S,"expectedId":"k1"},{"sheetId":S,"expectedId":"gone"}]})",
         200, ""},
        {R"({"type":"DELETE_ROWS","sheetId":0})", 400, "\"deleteRows\" is required"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":"k1"})", 400, "\"deleteRows\" must be a list"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":S,"expectedId":"k2"},[]]})", 400,
         "a deleted row must be an object"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":S}]})", 400, "\"expectedId\" is required"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":99999,"expectedId":5}]})", 404,
         "sheet not found"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":S,"expectedId":5}]})", 400,
         "\"expectedId\" must be a text"},
        {R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":18446744073709551615,"expectedId":"k2"}]})", 400,
         "\"sheetId\" is out of range"},
        {R"({"type":"MOVE_COLUMN","sheetId":S,"columnIndex":0,"direction":"up"})", 400, "direction is left or right"},
        {R"({"type":"MOVE_COLUMN","sheetId":S,"columnIndex":[0],"direction":"right"})", 400,
         "\"columnIndex\" must be an integer"},
        {R"({"type":"MOVE_COLUMN","sheetId":S,"columnIndex":0,"direction":"right"})", 200, ""},
        {R"({"type":"INSERT_COLUMN","sheetId":S,"columnIndex":0,"values":["v1",null,"v3"]})", 200, ""},
        {R"({"type":"INSERT_COLUMN","sheetId":S,"columnIndex":0,"values":"v"})", 400, "values must be a list of texts"},
        {R"({"type":"DELETE_COLUMN","sheetId":S,"columnIndex":0})", 200, ""},
        {R"({"type":["APPEND_ROWS"],"sheetId":S,"rows":[]})", 400, "\"type\" must be a text"},
        {R"({"sheetId":S,"rows":[]})", 400, "\"type\" is required"},
        {R"({"type":"APPEND_ROWS","sheetId":1.0,"rows":[]})", 400, "\"sheetId\" must be an integer"},
        {R"({"type":"SHUFFLE","sheetId":S})", 400, "unknown operation type"},
        {R"({"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":SPREADSHEET,"sheetName":"bad name"})", 400,
         "a sheet name is letters, digits and _"},
        {R"({"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":SPREADSHEET,"sheetName":"MORE"},)"
         R"({"type":"APPEND_ROWS","sheetId":0,"sheetName":"MORE","rows":[["m"]]})",
         200, ""},
        {R"({"type":"APPEND_ROWS","sheetId":0,"sheetName":"MORE","rows":[[1]]})", 400, "rows must be a list of texts"},
    };
    for (const auto& c : cases) {
        std::string operations = std::regex_replace(c.operations, std::regex("\\bS\\b"), S);
        operations = std::regex_replace(operations, std::regex("SPREADSHEET"), std::to_string(spreadsheet_));
        const Matrix before = rows();
        const auto reply = post("sheets/batchUpdate", R"({"operations":[)" + operations + "]}");
        EXPECT_EQ(reply.status, c.status) << operations << "\n" << reply.body;
        if (c.status != 200) {
            const json answer = parsed(reply);
            EXPECT_EQ(answer.is_object() ? answer.value("message", "") : reply.body, c.message) << operations;
            EXPECT_EQ(rows(), before) << operations;
        }
    }
    EXPECT_EQ(rows(), (Matrix{{"e", "k5"}, {"d", "k4"}, {"B", "k2"}, {"c", "k3"}}));
}

// A row write from an account without access to the sheet: the rows call is answered from its
// head and path, before its body is sent; a batch, whose sheets only its body names, is read
// once as it came and refused without its rows being built, and costs no more than its text.
TEST_F(ServiceBodiesTest, ARowWriteWithoutAccessCostsNoMoreThanItsBody) {
    const ServerSession stranger = server_.createUser(QStringLiteral("stranger"));
    const std::string sum = server_.dataChecksum(owner_, spreadsheet_).toStdString();
    {
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send("POST /v1/sheets/" + std::to_string(sheet_) +
                                    "/rows/multiple HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Authorization: Bearer " +
                                    stranger.token.toStdString() + "\r\nGridlark-Data-Checksum: " + sum +
                                    "\r\nContent-Length: 30000000\r\n\r\n"));
        // Answered at once; the body is not waited for, and the connection closes.
        EXPECT_EQ(connection.reply().status, 404);
        EXPECT_TRUE(connection.closedByService(std::chrono::seconds(120)));
    }
    // Refused with its body sent whole, the connection serves the next request.
    {
        const std::string body = R"({"rows":[["a"]]})";
        RawConnection connection(server_.port());
        const std::string head =
            "POST /v1/sheets/" + std::to_string(sheet_) +
            "/rows/multiple HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
            stranger.token.toStdString() + "\r\nGridlark-Data-Checksum: " + sum +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        ASSERT_TRUE(connection.send(head + body));
        EXPECT_EQ(connection.reply().status, 404);
        ASSERT_TRUE(connection.send("GET /v1/status/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(connection.reply().status, 200);
    }
    // Batches of one-cell rows, the costliest shape once read into cells, sent at once.
    std::string cells;
    for (int i = 0; i < 1200000; ++i) cells += R"(["a"],)";
    const std::string body = R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + std::to_string(sheet_) +
                             R"(,"rows":[)" + cells + R"(["a"]]}]})";
    constexpr int kBatches = 4;
    const int pid = serviceProcess(server_);
    ASSERT_GT(pid, 0);
    const auto before = serviceMemory(pid);
    ASSERT_TRUE(before) << "the service has ended" << serviceLogEnd(server_);
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < kBatches; ++i)
        senders.emplace_back([&] {
            const auto reply =
                server_.request("POST", "sheets/batchUpdate", stranger.token, body, {{"Gridlark-Data-Checksum", sum}});
            if (reply.status == 404) ++refused;
        });
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(refused, kBatches);
    const auto peak = serviceMemory(pid);
    ASSERT_TRUE(peak) << "the service has ended" << serviceLogEnd(server_);
    EXPECT_LT(*peak - *before, kBatches * body.size() * 3 / 2) << "bodies of " << body.size() << " bytes";
    EXPECT_EQ(rows(), Matrix{});
}

// Appends `row`, comma-separated, until `text` reaches `bytes`; returns how many. Built by doubling
// a block of rows: one row at a time, tens of megabytes take this unoptimised test longer than the
// service takes to apply them.
std::size_t appendRowsUpTo(std::string& text, const std::string& row, std::size_t bytes) {
    if (text.size() >= bytes) return 0;
    text += row;
    const std::string next = "," + row;
    const std::size_t more = text.size() >= bytes ? 0 : (bytes - text.size() + next.size() - 1) / next.size();
    text.reserve(text.size() + more * next.size() + 16);  // and the closing brackets after them
    std::string block = next;
    for (std::size_t left = more; left > 0; left >>= 1) {
        if (left & 1) text += block;
        if (left > 1) block += block;
    }
    return 1 + more;
}

// An accepted batch costs at most four times its text at its peak, whatever the shape of its
// rows: its text, its rows read from it, the sheet's copy in memory, its key index and its logged
// changes, together; the database's own cache is counted with them, from a fresh service on. A
// batch whose rows would cost more than that (rows of nothing, each a record in the copy for a
// few bytes of text) is refused as it is read, and costs no more than its text. A row then found
// by key (the key index built again for the rows appended, or the key columns read again from a
// schema sheet they went to) costs no more than the batch could. Each shape appends to a sheet of
// its own, one after the other, the peak counted again from the memory held before each.
TEST_F(ServiceBodiesTest, AnAcceptedBatchCostsAtMostFourTimesItsBody) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory and its quarantine of freed blocks are counted with the
    // service's own: its figures are not the service's.
    GTEST_SKIP() << "memory is not measured under AddressSanitizer";
#endif
    struct Shape {
        std::string name;
        std::string row;  // one row's text
        int status = 200;
        bool indexed = false;  // the sheet's key index is built before the batch
        bool schema = false;   // the rows go to the schema sheet, from which key columns are read
        // Its text's size: large enough that what the service holds apart from the batch stays
        // small beside it. The one-cell shapes peak some 0.3 bodies under the bound, where one
        // more copy of the text alone would cost a whole body.
        std::size_t bodyBytes = 12u << 20;
    };
    const std::string wideRow = [] {
        std::string row = "[";
        for (int j = 0; j < 40; ++j) row += std::string(j ? "," : "") + "\"c" + std::to_string(100 + j) + "\"";
        return row + "]";
    }();
    const std::vector<Shape> shapes = {
        // The first large write of the service: the database's cache grows with it, by a fixed
        // 2 MB, which this larger body keeps well inside the bound's margin.
        {"FIRST_ONE_CELL", R"(["abcdef"])", 200, false, false, 16u << 20},
        {"ONE_CELL", R"(["abcdef"])"},
        {"WIDE", wideRow},
        {"LONG_TEXT", "[\"" + std::string(4000, 'x') + "\",\"k\"]"},
        // Rows appended to a sheet whose rows are found by key: the index holds no text of its own.
        {"INDEXED_ONE_CELL", R"(["abcdef"])", 200, true},
        // Rows appended to the schema sheet: the next row found by key reads the key columns again.
        {"SCHEMA_ONE_CELL", R"(["abcdef"])", 200, true, true},
        {"EMPTY_ROWS", "[]", 413},
        {"ONE_CHARACTER", R"(["a"])", 413},
    };
    const int pid = serviceProcess(server_);
    ASSERT_GT(pid, 0);
    for (const auto& shape : shapes) {
        const json create = {
            {"operations",
             {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", shape.name}}}}};
        ASSERT_EQ(post("sheets/batchUpdate", create.dump()).status, 200);
        long long sheet = 0;
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        for (const auto& listed : dto.at("sheets"))
            if (listed.at("name") == shape.name) sheet = listed.at("id").get<long long>();
        if (shape.indexed) {
            const json keyed = {{"operations",
                                 {{{"type", "APPEND_ROWS"},
                                   {"sheetId", sheet},
                                   {"rows", json::array({json::array({"k1", "a"}), json::array({"k2", "b"})})}},
                                  {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", json::array({"k2", "B"})}}}}};
            ASSERT_EQ(post("sheets/batchUpdate", keyed.dump()).status, 200);
        }
        long long target = sheet;
        if (shape.schema)
            for (const auto& listed : dto.at("sheets"))
                if (listed.at("name") == "_METADATAS") target = listed.at("id").get<long long>();
        std::string body =
            R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + std::to_string(target) + R"(,"rows":[)";
        const std::size_t count = appendRowsUpTo(body, shape.row, shape.bodyBytes);
        body += "]}]}";
        // The peak starts again from what the service holds now.
        std::ofstream reset(std::string("/proc/") + std::to_string(pid) + "/clear_refs");
        reset << "5" << std::flush;
        ASSERT_TRUE(reset.good()) << "the service's peak memory cannot be counted again" << serviceLogEnd(server_);
        const auto before = serviceMemory(pid, "VmRSS");
        ASSERT_TRUE(before) << "the service has ended" << serviceLogEnd(server_);
        const auto reply = post("sheets/batchUpdate", body);
        ASSERT_EQ(reply.status, shape.status) << shape.name << ": " << reply.body << serviceLogEnd(server_);
        const auto peak = serviceMemory(pid);
        ASSERT_TRUE(peak) << shape.name << ": the service has ended" << serviceLogEnd(server_);
        const double multiple = double(*peak - *before) / double(body.size());
        const double most = shape.status == 200 ? 4.0 : 1.25;
        EXPECT_LE(multiple, most) << shape.name << ": " << count << " rows of " << shape.row.size() << " bytes";
        if (shape.indexed) {
            // Rows are still found by key, the appended ones too, and finding them costs no more
            // than the batch could: the index is built again for the rows appended, and the key
            // columns are read again from a schema sheet they went to.
            json updates = {{{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", json::array({"k1", "A"})}}};
            if (!shape.schema)
                updates.push_back(
                    {{"type", "UPDATE_ROW"}, {"sheetId", sheet}, {"values", json::array({"abcdef", "x"})}});
            std::ofstream again(std::string("/proc/") + std::to_string(pid) + "/clear_refs");
            again << "5" << std::flush;
            const auto held = serviceMemory(pid, "VmRSS");
            ASSERT_TRUE(held) << "the service has ended" << serviceLogEnd(server_);
            EXPECT_EQ(post("sheets/batchUpdate", json{{"operations", updates}}.dump()).status, 200) << shape.name;
            const auto found = serviceMemory(pid);
            ASSERT_TRUE(found) << shape.name << ": the service has ended" << serviceLogEnd(server_);
            // The peak and what was held are read apart: a peak a little under it is no growth.
            EXPECT_LE((double(*found) - double(*held)) / double(body.size()), 4.0)
                << shape.name << ": rows found by key after the batch";
        }
    }
}

}  // namespace service_bodies_test
}  // namespace gridlark::test
