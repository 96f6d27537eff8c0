// The cloud client against a stand-in of the store it serves, talking to a live local service:
// the open spreadsheet's id, the cached description and schema, the rows a write completes from,
// what it tells the store back (uploaded files, read counters, the schema's code), and what
// every operation does once the store is gone.
#include "cloud_test_support.h"

#include "errors/app_exception.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/owning_store.h"
#include "store/back/spreadsheet_infos.h"
#include "model/file_item.h"
#include "model/sheet.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace gridlark::test {
namespace owning_store_link_test {

// The store as the client may see it: plain fields, and a record of what it was told.
class FakeOwner : public OwningStore {
public:
    FileItem item{QStringLiteral("7")};
    std::shared_ptr<const MetaDatas> schema;
    std::shared_ptr<const SpreadsheetInfos> infos;  // the cached description
    SpreadsheetInfos onFetch;                       // what a fetch of the description brings
    int fetches = 0;
    std::map<QString, QList<RawRow>> storedRows;  // the sheet copies, by sheet
    std::map<QString, QList<RawRow>> loadedRows;  // the loaded sheets, keyed by "ID"
    OrderedMap<QString, QString> uploaded;
    int fullReads = 0;
    int partialReads = 0;
    std::optional<QString> metadatasCode;

    const FileItem& fileItem() const override { return item; }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return schema; }
    // A member named in co_return is moved out by GCC 12: each returns a copy.
    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override {
        co_return std::shared_ptr<const MetaDatas>(schema);
    }
    std::shared_ptr<const SpreadsheetInfos> spreadsheetInfos() const override { return infos; }
    Task<std::shared_ptr<const SpreadsheetInfos>> getSpreadsheetInfos() override {
        ++fetches;
        infos = std::make_shared<const SpreadsheetInfos>(onFetch);
        co_return std::shared_ptr<const SpreadsheetInfos>(infos);
    }
    Task<std::optional<StoredRow>> lastStoredRowWithKey(QString sheet, QString keyColumn, QString key) override {
        std::optional<StoredRow> found;
        const QList<RawRow>& rows = storedRows[sheet];
        for (qsizetype i = 0; i < rows.size(); ++i) {
            auto cell = rows[i].find(keyColumn);
            if (!key.isEmpty() && cell != rows[i].end() && cell->second == key) found = StoredRow{int(i), rows[i]};
        }
        co_return found;
    }
    std::optional<RowDataWithAnchor> loadedRowWithAnchor(const QString& sheet, const QString& key) override {
        const QList<RawRow>& rows = loadedRows[sheet];
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (rows[i].at(QStringLiteral("ID")) != key) continue;
            RowDataWithAnchor row{RowValues(rows[i].begin(), rows[i].end()), std::nullopt};
            if (i + 1 < rows.size()) row.anchor = rows[i + 1].at(QStringLiteral("ID"));
            return row;
        }
        return std::nullopt;
    }
    OrderedMap<QString, QString>& uploadedFilesUrls() override { return uploaded; }
    void countSheetDownload(bool full) override { ++(full ? fullReads : partialReads); }
    void keepMetadatasCode(std::optional<QString> code) override { metadatasCode = std::move(code); }
};

RawRow rowOf(std::initializer_list<std::pair<const char*, const char*>> cells) {
    RawRow row;
    for (const auto& [code, text] : cells) row.insert({QString::fromUtf8(code), QString::fromUtf8(text)});
    return row;
}

// Sheet "S": ID (key), NAME, PHOTO, NOTE.
std::shared_ptr<const MetaDatas> schemaOfS() {
    auto meta = std::make_shared<MetaDatas>();
    SheetDescriptor sheet;
    for (const char* c : {"ID", "NAME", "PHOTO", "NOTE"})
        sheet.columns.insert({c, PersistentColumnDescriptor(c, QStringLiteral("STRING"), nullptr, c, {},
                                                            QString(c) == "ID", false, false, false)});
    sheet.primaryKeyColumn = QStringLiteral("ID");
    meta->descriptors.insert({QStringLiteral("S"), sheet});
    return meta;
}

SpreadsheetInfos infosWith(std::initializer_list<std::pair<const char*, qint64>> sheets) {
    SpreadsheetInfos infos;
    infos.id = QStringLiteral("7");
    for (const auto& [name, id] : sheets)
        infos.sheets.insert({QString::fromUtf8(name), SheetSummaryInfos{id, QStringLiteral("r")}});
    return infos;
}

std::string emptySheetChecksum() { return SheetDeltaCache().computeChecksum().toStdString(); }

const std::string kSpreadsheet =
    R"({"id":7,"name":"Budget","ownerUsername":"ann","ownerUserMail":"ann@example.com",)"
    R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-02T11:12:13.456Z","sheets":[]})";

std::string mediaAnswer(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"fileSize":4,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z"})";
}

class OwningStoreLink : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        global->online = true;
        global->account = account;
        auto routes = routes_;
        LocalService* local = &service;
        auto handler = [routes, local](const httplib::Request& req, httplib::Response& res) {
            local->record(req);
            std::lock_guard lock(routes->mutex);
            auto& queue = routes->answers[req.method + " " + req.path];
            if (queue.empty()) {
                res.status = 500;
                return;
            }
            res.status = queue.front().first;
            res.set_content(queue.front().second, "application/json");
            queue.pop_front();
        };
        service.handleAll(handler);
        owner->schema = schemaOfS();
        owner->infos = std::make_shared<const SpreadsheetInfos>(infosWith({{"_METADATAS", 70}, {"S", 71}}));
        back.setOwningStore(owner);
    }

    // The next request of that method and path gets this answer (unlisted requests get 500).
    void answer(const std::string& method, const std::string& path, int status, std::string body) {
        std::lock_guard lock(routes_->mutex);
        routes_->answers[method + " " + path].emplace_back(status, std::move(body));
    }
    std::vector<std::string> sentLines() {
        std::vector<std::string> lines;
        for (const auto& r : service.received()) lines.push_back(r.method + " " + r.path);
        return lines;
    }

    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    CloudBackStore back{global};
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();

private:
    struct Routes {
        std::mutex mutex;
        std::map<std::string, std::deque<std::pair<int, std::string>>> answers;
    };
    std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
};

TEST_F(OwningStoreLink, TheOpenSpreadsheetIsTheOneTheOwnerOpened) {
    answer("GET", "/v1/spreadsheets/7", 200, kSpreadsheet);
    EXPECT_EQ(waitTask(back.getSpreadsheetInfos()).id, QStringLiteral("7"));
    EXPECT_EQ(sentLines(), std::vector<std::string>{"GET /v1/spreadsheets/7"});

    owner->item.id = QStringLiteral("7b");
    try {
        waitTask(back.getSpreadsheetInfos());
        FAIL() << "an id that is not a whole number was used";
    } catch (const AppException& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("Invalid spreadsheet id: 7b"));
    }
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(OwningStoreLink, SheetIdsComeFromTheOwnersDescriptionFetchedOnlyWhenItHasNone) {
    owner->infos = nullptr;
    owner->onFetch = infosWith({{"_METADATAS", 70}, {"S", 71}, {"T", 72}});
    EXPECT_EQ(waitTask(back.getSheetNames()), (QStringList{"_METADATAS", "S", "T"}));
    EXPECT_EQ(owner->fetches, 1);
    EXPECT_EQ(back._getSheetFileId(QStringLiteral("T")), 72);
    owner->onFetch = infosWith({{"U", 73}});
    EXPECT_EQ(waitTask(back.getSheetNames()), (QStringList{"_METADATAS", "S", "T"}));
    EXPECT_EQ(owner->fetches, 1);
    // A sheet the description lacks is refused as the service refuses an unknown sheet, and its
    // change is not sent; the description is not fetched again for it.
    try {
        waitTask(back.moveColumnAndSaveMetadatas(QStringLiteral("U"), 1, QStringLiteral("RIGHT"), {},
                                                 QStringLiteral("sum"), false));
        FAIL() << "a change of a sheet the service does not have was sent";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 404);
    }
    EXPECT_EQ(owner->fetches, 1);
    // The client asked nothing of the service itself.
    EXPECT_TRUE(service.received().empty());
}

TEST_F(OwningStoreLink, ARowWriteIsCompletedFromTheOwnersCopyAndItsUploadsAreKeptAtOnce) {
    owner->storedRows[QStringLiteral("S")] = {rowOf({{"ID", "k0"}, {"NAME", "Zoe"}, {"PHOTO", ""}, {"NOTE", "n0"}}),
                                              rowOf({{"ID", "k1"}, {"NAME", "Ann"}, {"PHOTO", ""}, {"NOTE", "old"}})};
    // The row as a queued record holds it: cells in any order, one of a code the sheet does not
    // store (a computed column's).
    const RowValues named{{QStringLiteral("PHOTO"), QStringLiteral("_LOCAL_S_a")},
                          {QStringLiteral("TOTAL"), QStringLiteral("12")},
                          {QStringLiteral("NAME"), QStringLiteral("Bob")},
                          {QStringLiteral("ID"), QStringLiteral("k1")}};
    OrderedMap<QString, CustomFileState> photo;
    photo.insert({QStringLiteral("PHOTO"), CustomFileState(true, QStringLiteral("_LOCAL_S_a"), QByteArray("jpeg"))});
    answer("POST", "/v1/media/spreadsheet/7", 201, mediaAnswer(42));
    answer("PUT", "/v1/sheets/71/rows", 200, R"({"message":"ok"})");

    const SaveDataResult saved =
        waitTask(back.saveData(owner->schema, QStringLiteral("S"), named, photo, false, QStringLiteral("sum")));
    EXPECT_EQ(saved.position, 1);
    EXPECT_EQ(saved.uploadedFilesUrls, (OrderedMap<QString, QString>{{"_LOCAL_S_a", "_media_42"}}));
    EXPECT_EQ(owner->uploaded, saved.uploadedFilesUrls);
    auto sent = service.received();
    ASSERT_EQ(sent.size(), 2u);
    // The sheet's stored columns in their order, nothing else; NOTE was not given: the owner's
    // copy of the row supplies it.
    EXPECT_EQ(nlohmann::json::parse(sent[1].body)["values"],
              nlohmann::json::parse(R"(["k1","Bob","_media_42","old"])"));

    // The row write fails after the upload: the owner holds the upload all the same, so that
    // the file need not be sent again.
    RowValues second = named;
    second.insert_or_assign(QStringLiteral("PHOTO"), QStringLiteral("_LOCAL_S_b"));
    photo.insert_or_assign(QStringLiteral("PHOTO"),
                           CustomFileState(true, QStringLiteral("_LOCAL_S_b"), QByteArray("png")));
    answer("POST", "/v1/media/spreadsheet/7", 201, mediaAnswer(43));
    EXPECT_THROW(
        waitTask(back.saveData(owner->schema, QStringLiteral("S"), second, photo, false, QStringLiteral("sum"))),
        BackStoreHttpException);
    EXPECT_EQ(owner->uploaded.at(QStringLiteral("_LOCAL_S_b")), QStringLiteral("_media_43"));

    // A new row replaces nothing: it is appended with the cells it gives, the others empty.
    const RowValues created{{QStringLiteral("TOTAL"), QStringLiteral("3")},
                            {QStringLiteral("NAME"), QStringLiteral("Cy")},
                            {QStringLiteral("ID"), QStringLiteral("k2")}};
    answer("POST", "/v1/sheets/71/rows/multiple", 200, R"({"message":"ok"})");
    const SaveDataResult appended =
        waitTask(back.saveData(owner->schema, QStringLiteral("S"), created, {}, true, QStringLiteral("sum")));
    EXPECT_EQ(appended.position, -1);
    sent = service.received();
    EXPECT_EQ(nlohmann::json::parse(sent.back().body), nlohmann::json::parse(R"({"rows":[["k2","Cy","",""]]})"));

    // Keys the owner's copy disagrees with are refused before anything is sent.
    const size_t before = service.received().size();
    const RowValues unknown{{QStringLiteral("ID"), QStringLiteral("k9")}};
    EXPECT_THROW(waitTask(back.saveData(owner->schema, QStringLiteral("S"), unknown, {}, false, QStringLiteral("sum"))),
                 StoreRecordException);
    const RowValues taken{{QStringLiteral("ID"), QStringLiteral("k0")}};
    EXPECT_THROW(waitTask(back.saveData(owner->schema, QStringLiteral("S"), taken, {}, true, QStringLiteral("sum"))),
                 StoreDuplicateKeyException);
    // So is a row of a sheet the service does not have (yet): as the service would answer.
    owner->infos = std::make_shared<const SpreadsheetInfos>(infosWith({{"_METADATAS", 70}}));
    try {
        waitTask(back.saveData(owner->schema, QStringLiteral("S"), named, {}, false, QStringLiteral("sum")));
        FAIL() << "a row of a sheet the service does not have was sent";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 404);
    }
    EXPECT_EQ(service.received().size(), before);
}

TEST_F(OwningStoreLink, EachSheetReadIsCountedAndTheSchemaReadHandsOverItsCode) {
    const std::string sum = emptySheetChecksum();
    const auto whole = [&](int sheetId, const std::string& extra) {
        return R"({"sheetId":)" + std::to_string(sheetId) +
               R"(,"version":5,"changes":[],"isFullSync":true,"checksum":")" + sum + "\"" + extra + "}";
    };
    answer("POST", "/v1/sheets/sync", 200, whole(70, R"(,"metadatasCode":"MC-3")"));
    answer("POST", "/v1/sheets/sync", 200, whole(71, ""));
    answer("POST", "/v1/sheets/sync", 200, R"({"sheetId":71,"version":5,"changes":[],"checksum":")" + sum + "\"}");

    waitTask(back.getMetadatasDatasRows());
    EXPECT_EQ(owner->metadatasCode, QStringLiteral("MC-3"));
    EXPECT_EQ(std::pair(owner->fullReads, owner->partialReads), std::pair(1, 0));
    waitTask(back.getRawSheet(QStringLiteral("S")));
    waitTask(back.getRawSheet(QStringLiteral("S")));
    EXPECT_EQ(std::pair(owner->fullReads, owner->partialReads), std::pair(2, 1));
    // Only the schema read carries the code.
    EXPECT_EQ(owner->metadatasCode, QStringLiteral("MC-3"));
}

TEST_F(OwningStoreLink, UndoRowsAreBuiltFromTheOwnersLoadedRowsAndSchema) {
    owner->loadedRows[QStringLiteral("S")] = {
        rowOf({{"ID", "k1"}, {"NAME", "Ann"}, {"PHOTO", "_media_4"}, {"NOTE", "n"}}),
        rowOf({{"ID", "k2"}, {"NAME", "Bob"}, {"PHOTO", ""}, {"NOTE", ""}})};
    const RowValues rename{{QStringLiteral("NAME"), QStringLiteral("Zed")}};
    const auto update = back.buildUpdateRowOperation(QStringLiteral("S"), QStringLiteral("k1"), rename);
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, BatchOperation::updateRow(71, {"k1", "Zed", "_media_4", "n"}));
    EXPECT_FALSE(back.buildUpdateRowOperation(QStringLiteral("S"), QStringLiteral("k9"), rename));
    const std::optional<RowDataWithAnchor> first = back.getRowDataWithAnchor(QStringLiteral("S"), QStringLiteral("k1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->anchor, QStringLiteral("k2"));

    const QList<RowValues> rows{{{QStringLiteral("NOTE"), QStringLiteral("x")}}};
    EXPECT_EQ(back.buildAppendRowsOperation(QStringLiteral("S"), rows),
              BatchOperation::appendRows({{"", "", "", "x"}}, 71));
    owner->schema = nullptr;
    EXPECT_THROW(back.buildAppendRowsOperation(QStringLiteral("S"), rows), AppException);
    EXPECT_TRUE(service.received().empty());
}

TEST_F(OwningStoreLink, WithoutAnOwnerTheOpenSpreadsheetsOperationsFailUnsent) {
    owner.reset();
    const auto failureOf = [](const std::function<void()>& call) -> QString {
        try {
            call();
        } catch (const BackStoreHttpException& e) {
            return QString::number(e.statusCode) + QLatin1Char(' ') + e.body.value_or(QString());
        } catch (const AppException& e) {
            return e.toString();
        }
        return QStringLiteral("none");
    };
    const RowValues rename{{QStringLiteral("NAME"), QStringLiteral("Zed")}};
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"No spreadsheet defined", [&] { waitTask(back.getSpreadsheetInfos()); }},
        {"400 No spreadsheet loaded", [&] { waitTask(back.exportToZip()); }},
        {"No spreadsheet defined",
         [&] { back.buildUpdateRowOperation(QStringLiteral("S"), QStringLiteral("k1"), rename); }},
        {"No spreadsheet defined",
         [&] { back.getRowDataAndIndexByPrimaryKey(QStringLiteral("S"), QStringLiteral("k1")); }},
    };
    for (const auto& [expected, call] : cases) EXPECT_EQ(failureOf(call), QString::fromUtf8(expected)) << expected;
    // Nothing known of the sheets: no ids, no names, no row.
    EXPECT_EQ(waitTask(back.getSheetNames()), QStringList());
    EXPECT_FALSE(back._getSheetFileId(QStringLiteral("S")));
    EXPECT_FALSE(back.getRowDataWithAnchor(QStringLiteral("S"), QStringLiteral("k1")));
    EXPECT_TRUE(service.received().empty());
}

}  // namespace owning_store_link_test
}  // namespace gridlark::test
