// The bodies of row writes and batches, read by the service's own fast readers, against the plain
// reading of the same texts: the same rows, or the same refusal, whatever the text.
#include "testserver/service_test_support.h"

#include "platform/json.h"
#include "platform/json_strict.h"

#include <regex>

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
        const json create = {{"operations", {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}}}};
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
    void expectPlainReading(const std::string& path, const std::vector<std::string>& bodies, Outcome (*plain)(const std::string&)) {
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

}  // namespace service_bodies_test
}  // namespace gridlark::test
