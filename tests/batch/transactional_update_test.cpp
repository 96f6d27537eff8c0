// Sending a batch against a live local service: the JSON form of every operation kind, the
// headers each sender gets, the batch-check digest, and how answers are read.
#include "services/service_test_support.h"

#include "platform/json.h"
#include "platform/preferences.h"
#include "platform/text.h"
#include "store/back/impl/cloud/transactional_update.h"

using namespace gridlark;
using namespace gridlark::test;

namespace transactional_update_test {

using TransactionalUpdateTest = ServiceTest;

QString q(const char* text) { return QString::fromUtf8(text); }

TEST(BatchOperationJson, EveryKindCarriesExactlyItsFieldsInOrder) {
    const struct {
        BatchOperation operation;
        const char* json;
    } cases[] = {
        {BatchOperation::appendRows({{q("1"), q("Zoé")}, {q("2"), q("")}}, 11),
         R"({"type":"APPEND_ROWS","sheetId":11,"rows":[["1","Zoé"],["2",""]]})"},
        // A sheet created earlier in the same batch is addressed by its name.
        {BatchOperation::appendRowsByName({{q("1")}}, q("Stock")),
         R"({"type":"APPEND_ROWS","sheetId":0,"rows":[["1"]],"sheetName":"Stock"})"},
        {BatchOperation::createSheet(q("Stock"), 7),
         R"({"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":7,"sheetName":"Stock"})"},
        {BatchOperation::clearSheet(11), R"({"type":"CLEAR_SHEET","sheetId":11})"},
        {BatchOperation::updateRow(11, {q("k1"), q(""), q("a\"b")}),
         R"({"type":"UPDATE_ROW","sheetId":11,"values":["k1","","a\"b"]})"},
        // Each row names its own sheet; the operation itself has none.
        {BatchOperation::deleteMultipleRows({{11, q("k1")}, {12, q("k9")}}),
         R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":11,"expectedId":"k1"},{"sheetId":12,"expectedId":"k9"}]})"},
        {BatchOperation::deleteSheet(11), R"({"type":"DELETE_SHEET","sheetId":11})"},
        {BatchOperation::moveColumn(2, q("left"), 11),
         R"({"type":"MOVE_COLUMN","sheetId":11,"columnIndex":2,"direction":"left"})"},
        {BatchOperation::deleteColumn(0, 11), R"({"type":"DELETE_COLUMN","sheetId":11,"columnIndex":0})"},
        // An empty column is an empty list, never a missing one.
        {BatchOperation::insertColumn(3, 11, {}),
         R"({"type":"INSERT_COLUMN","sheetId":11,"columnIndex":3,"values":[]})"},
        {BatchOperation::insertColumn(1, 11, {q("x"), q("y")}),
         R"({"type":"INSERT_COLUMN","sheetId":11,"columnIndex":1,"values":["x","y"]})"},
        {BatchOperation::insertRows({{4, {q("k4"), q("d")}}, {0, {q("k0"), q("")}}}, 11),
         R"({"type":"INSERT_ROWS","sheetId":11,"insertRows":[{"rowIndex":4,"values":["k4","d"]},{"rowIndex":0,"values":["k0",""]}]})"},
        // Ids beyond 32 bits survive.
        {BatchOperation::deleteSheet(9007199254740991LL), R"({"type":"DELETE_SHEET","sheetId":9007199254740991})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(toJsonText(batchOperationToJson(c.operation)), c.json);
    }
}

TEST(BatchOperationJson, PresentFieldsFollowTheFixedOrderWhateverTheirNumber) {
    // Every field set at once, not a kind the store sends, shows the order and that nothing is
    // written as null when absent (the all-absent form is the "CLEAR_SHEET" case above).
    BatchOperation op;
    op.type = q("X");
    op.insertRowsInfo = QList<RowInsertInfo>{{1, {q("a")}}};
    op.deleteRows = QList<RowDeleteInfo>{{2, q("b")}};
    op.sheetName = q("S");
    op.spreadsheetId = 3;
    op.direction = q("right");
    op.rows = SheetGrid{};
    op.values = QStringList{};
    op.columnIndex = 0;
    EXPECT_EQ(toJsonText(batchOperationToJson(op)),
              R"({"type":"X","sheetId":0,"columnIndex":0,"values":[],"rows":[],"direction":"right",)"
              R"("spreadsheetId":3,"sheetName":"S","deleteRows":[{"sheetId":2,"expectedId":"b"}],)"
              R"("insertRows":[{"rowIndex":1,"values":["a"]}]})");
}

// The body is written without building the rows' tree: it must be the very text the tree gives,
// whatever the texts hold and wherever the rows fall among the other members.
TEST(BatchOperationJson, TheBodyIsTheTextOfTheOperationsJsonForms) {
    BatchOperation everyField;
    everyField.type = q("X");
    everyField.columnIndex = 1;
    everyField.values = QStringList{q("v")};
    everyField.rows = SheetGrid{{q("r")}};
    everyField.direction = q("left");
    everyField.sheetName = q("S");
    everyField.deleteRows = QList<RowDeleteInfo>{{2, q("b")}};
    const SheetGrid texts{
        {q("quote \" and \\ backslash"), q("line\nbreak\r\ttab"), QString(QChar(1)) + q("\b\f") + QChar(0x1f)},
        {q("Zoé à l'été"), q("😀 ✓"), QString()},
        {}};
    const QList<QList<BatchOperation>> batches = {
        {},
        {BatchOperation::appendRows(texts, 11)},
        {BatchOperation::createSheet(q("Stock"), 7), BatchOperation::appendRowsByName(texts, q("Stock")),
         BatchOperation::clearSheet(3), BatchOperation::appendRows({}, 3), everyField,
         BatchOperation::insertRows({{0, {q("k\"0")}}}, 3)},
    };
    for (const auto& operations : batches) {
        Json list = Json::array();
        for (const BatchOperation& operation : operations) list.push_back(batchOperationToJson(operation));
        Json body = Json::object();
        body["operations"] = std::move(list);
        EXPECT_EQ(batchBody(operations), toJsonBytes(body)) << operations.size() << " operations";
    }
}

TEST(BatchCheckDigest, IsTheSha256OfTokenAndWordFromItsSetting) {
    const QString digest = TransactionalUpdate::_computeBatchCheckHash(q("tok-123"));
    EXPECT_EQ(digest, sha256Hex(q("tok-123") + TransactionalUpdate::kDefaultBatchCheckWord));
    EXPECT_EQ(digest.size(), 64);
    EXPECT_EQ(digest, digest.toLower());
    EXPECT_EQ(TransactionalUpdate::kDefaultBatchCheckWord.toLatin1().size(), 8);
    // Known answer, so that a change of the word or of the encoding does not go unnoticed.
    EXPECT_EQ(TransactionalUpdate::_computeBatchCheckHash(QString()),
              sha256Hex(TransactionalUpdate::kDefaultBatchCheckWord.toUtf8()));
    EXPECT_EQ(TransactionalUpdate::_computeBatchCheckHash(q("é")), sha256Hex(QByteArray("\xc3\xa9") + "gLk-b4tc"));

    // A service that expects another word is served by the setting; an empty one means the default.
    Preferences::setString(TransactionalUpdate::kBatchCheckWordSetting, q("other-w1"));
    EXPECT_EQ(TransactionalUpdate::_computeBatchCheckHash(q("tok-123")), sha256Hex(q("tok-123other-w1")));
    Preferences::setString(TransactionalUpdate::kBatchCheckWordSetting, QString());
    EXPECT_EQ(TransactionalUpdate::_computeBatchCheckHash(q("tok-123")), digest);
    Preferences::remove(TransactionalUpdate::kBatchCheckWordSetting);
}

TEST_F(TransactionalUpdateTest, SendsTheOperationsInOrderWithTheChecksum) {
    answer(200, R"({"message":"3 operations applied"})");
    TransactionalUpdate update(account);
    const QList<BatchOperation> operations = {BatchOperation::createSheet(q("New"), 7),
                                              BatchOperation::appendRowsByName({{q("1"), q("a")}}, q("New")),
                                              BatchOperation::clearSheet(4)};
    auto task = store.callService(update.execute(operations, q("sum-42")));
    EXPECT_EQ(waitTask(std::move(task)), q("3 operations applied"));
    const auto got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/sheets/batchUpdate");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Gridlark-Data-Checksum"), "sum-42");
    // Without a version the header is absent, not empty; without batch check no marker.
    EXPECT_FALSE(got.hasHeader("X-App-Version"));
    EXPECT_FALSE(got.hasHeader("Gridlark-batch-check"));
    EXPECT_EQ(got.body, R"({"operations":[{"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":7,"sheetName":"New"},)"
                        R"({"type":"APPEND_ROWS","sheetId":0,"rows":[["1","a"]],"sheetName":"New"},)"
                        R"({"type":"CLEAR_SHEET","sheetId":4}]})");
}

TEST_F(TransactionalUpdateTest, VersionAndBatchCheckHeadersOnlyWhenAsked) {
    const QString digest = TransactionalUpdate::_computeBatchCheckHash(q("tok-123"));
    const struct {
        bool batchCheck;
        std::optional<QString> version;
    } cases[] = {{false, q("2.4")}, {true, std::nullopt}, {true, q("2.4")}};
    answer(200, "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batchCheck);
        TransactionalUpdate update(account, c.batchCheck);
        waitTask(update.execute({BatchOperation::deleteSheet(5)}, q("c"), c.version));
        const auto got = onlyRequest();
        EXPECT_EQ(got.hasHeader("X-App-Version"), c.version.has_value());
        if (c.version) {
            EXPECT_EQ(got.header("X-App-Version"), "2.4");
        }
        EXPECT_EQ(got.hasHeader("Gridlark-batch-check"), c.batchCheck);
        if (c.batchCheck) {
            EXPECT_EQ(got.header("Gridlark-batch-check"), digest.toStdString());
        }
    }
    // Neither the token nor its digest reaches the log.
    EXPECT_EQ(logLinesWith(q("tok-123")), 0);
    EXPECT_EQ(logLinesWith(digest), 0);
}

TEST_F(TransactionalUpdateTest, DigestFollowsTheSessionsCurrentToken) {
    sign->setSession(q("tok-new"), q("ann"), q("ann@example.com"), q("ROLE_USER"));
    answer(200, "{}");
    TransactionalUpdate update(account, true);
    waitTask(update.execute({}, q("c")));
    const auto got = onlyRequest();
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-new");
    EXPECT_EQ(got.header("Gridlark-batch-check"),
              TransactionalUpdate::_computeBatchCheckHash(q("tok-new")).toStdString());
    EXPECT_EQ(got.body, R"({"operations":[]})");
}

TEST_F(TransactionalUpdateTest, AcceptedAnswersGiveTheMessageOrTheDefault) {
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"message":"done"})", "done"},
        {R"({})", "Batch update executed successfully"},
        {R"({"message":null})", "Batch update executed successfully"},
        {R"({"other":"x"})", "Batch update executed successfully"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        TransactionalUpdate update(account);
        EXPECT_EQ(waitTask(update.execute({BatchOperation::clearSheet(1)}, q("c"))), q(c.message));
    }
}

TEST_F(TransactionalUpdateTest, EveryOtherStatusIsARefusalWithItsBody) {
    // 409 and 404 are the stale-data refusals the store rebuilds from; a 201 or 204 is no success
    // either: only 200 says the batch was applied.
    const struct {
        int status;
        std::string body;
    } cases[] = {{409, R"({"error":"Data checksum mismatch"})"},
                 {404, R"({"error":"Sheet not found"})"},
                 {400, R"({"error":"Unknown operation"})"},
                 {500, "oops"},
                 {204, ""},
                 {201, R"({"message":"created"})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer(c.status, c.body);
        TransactionalUpdate update(account);
        EXPECT_EQ(refusedStatus(update.execute({BatchOperation::updateRow(3, {q("k")})}, q("c")), c.body), c.status);
    }
}

TEST_F(TransactionalUpdateTest, AnAcceptedAnswerThatIsNotJsonIsATypedError) {
    answer(200, "not json");
    TransactionalUpdate update(account);
    EXPECT_THROW(waitTask(update.execute({}, q("c"))), JsonParseError);
}

TEST_F(TransactionalUpdateTest, NothingIsSentWithoutAToken) {
    sign->clearSession();
    answer(200, "{}");
    TransactionalUpdate update(account, true);
    EXPECT_ANY_THROW(waitTask(update.execute({BatchOperation::clearSheet(1)}, q("c"))));
    EXPECT_EQ(requestCount(), 0u);
}

}  // namespace
