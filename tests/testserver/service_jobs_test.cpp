// Archives, imports, media, PDF and fault injection against the real service.
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace gridlark::test {
namespace service_jobs_test {

// Runs the real service in a server of its own for each test and checks, over HTTP, what archives,
// imports, media and PDF calls answer and leave behind. SetUp leaves one owner with one
// spreadsheet holding an empty sheet ITEMS, and the tests build on that state. The helpers all act
// as that owner: batch() writes, rows() reads back what was stored, upload() makes a media. Tests
// then compare replies with the stored rows, with the files in the service's media folder, or with
// a second export. Many steps depend on the ones before them, since imports, names and injected
// faults change what the next call meets.
class ServiceJobsTest : public ::testing::Test {
protected:
    // The order matters: the spreadsheet needs the owner's session, and batch() reads both to
    // compute its checksum. A failed assertion here ends SetUp, and GoogleTest then skips the test
    // body, so no test runs with an unset items_.
    void SetUp() override {
        owner_ = server_.createUser(QStringLiteral("owner"));
        spreadsheet_ = server_.createSpreadsheet(owner_, QStringLiteral("Inventaire été"));
        // The sheet does not exist yet, so the operation carries 0 as its sheet id; the id the
        // service gave is looked up by name afterwards.
        ASSERT_EQ(
            batch({{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "ITEMS"}}})
                .status,
            200);
        items_ = sheetId("ITEMS");
    }
    // Reads the spreadsheet afresh and searches its sheets by exact name. A spreadsheet of 0
    // stands for the fixture's own, and -1 comes back when no sheet bears the name, so a missing
    // sheet shows up as a failure of the call made with that id.
    long long sheetId(const std::string& name, long long spreadsheet = 0) {
        const json dto = parsed(server_.request(
            "GET", "spreadsheets/" + std::to_string(spreadsheet ? spreadsheet : spreadsheet_), owner_.token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("name") == name) return sheet.at("id").get<long long>();
        return -1;
    }
    // The checksum is asked for just before the write, so each call describes the data as it
    // stands then and consecutive batches do not trip over one another. It is that of the
    // fixture's spreadsheet: operations on another one need their own request.
    ServerReply batch(const json& operations) {
        return server_.request("POST", "sheets/batchUpdate", owner_.token, json{{"operations", operations}}.dump(),
                               {{"Gridlark-Data-Checksum", server_.dataChecksum(owner_, spreadsheet_).toStdString()}});
    }
    // Starts from an empty copy on each call and applies one full synchronisation to it, so the
    // result is what the service stores and owes nothing to an earlier read. Rows come back padded
    // to the widest one.
    Matrix rows(long long sheet) {
        SheetCopy copy;
        copy.apply(parsed(server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", sheet}}.dump())));
        return copy.rows;
    }
    // Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void
    // function. After a refusal the body is printed, and reading the id from it then fails the
    // test.
    long long upload(const std::string& bytes) {
        const auto reply = server_.upload("media/spreadsheet/" + std::to_string(spreadsheet_), owner_.token, bytes);
        EXPECT_EQ(reply.status, 201) << reply.body;
        return parsed(reply).at("id").get<long long>();
    }

    // Declared first so that it is built before the other members and destroyed after them.
    TestServer server_;
    ServerSession owner_;
    long long spreadsheet_ = 0, items_ = 0;
};

TEST_F(ServiceJobsTest, MediaKeepTheirBytesAndPicturesGetASmallImage) {
    // The document only begins like a PDF. It stands for a file that is no picture, which must be
    // stored all the same but without a small image.
    const std::string picture = pngBytes(800, 400), document = "%PDF-1.4 not really";
    const auto pictureId = upload(picture), documentId = upload(document);
    const std::string base = "media/spreadsheet/" + std::to_string(spreadsheet_) + "/media/";
    const json record = parsed(server_.request("GET", base + std::to_string(pictureId), owner_.token));
    EXPECT_EQ(record.at("fileSize"), picture.size());
    EXPECT_TRUE(record.at("thumbnail").get<bool>());
    EXPECT_FALSE(
        parsed(server_.request("GET", base + std::to_string(documentId), owner_.token)).at("thumbnail").get<bool>());
    // Compares the whole body, so a picture that was decoded and written again, even without
    // visible change, would fail.
    EXPECT_EQ(server_.request("GET", base + std::to_string(pictureId) + "/download", owner_.token).body, picture);
    const auto thumbnail =
        server_.request("GET", base + std::to_string(pictureId) + "/download?format=thumbnail", owner_.token);
    ASSERT_EQ(thumbnail.status, 200);
    const QImage small = QImage::fromData(QByteArray::fromStdString(thumbnail.body));
    // The longer side is brought to 256 and the other follows: 800 x 400 is scaled by 0.32, which
    // gives 256 x 128.
    EXPECT_EQ(small.width(), 256);
    EXPECT_EQ(small.height(), 128);
    // The missing small image is a 404, in keeping with the false flag in the record; the original
    // is not sent in its place.
    EXPECT_EQ(
        server_.request("GET", base + std::to_string(documentId) + "/download?format=thumbnail", owner_.token).status,
        404);
    // Another spreadsheet's media is not reachable through this one.
    const auto other = server_.createSpreadsheet(owner_);
    EXPECT_EQ(
        server_
            .request("GET",
                     "media/spreadsheet/" + std::to_string(other) + "/media/" + std::to_string(pictureId) + "/download",
                     owner_.token)
            .status,
        404);
}

// A kill while a media is written leaves its file, or its ".part", without a committed row: the
// next start removes them and keeps every media that has one.
TEST_F(ServiceJobsTest, MediaFilesWithoutACommittedRowAreRemovedAtStart) {
    const std::string picture = pngBytes(40, 20);
    const auto kept = upload(picture);
    const QString folder = server_.dataDir() + QStringLiteral("/service/media/");
    // Far above the id of the only media uploaded to this new server, so no row can bear it.
    const QString stray = QString::number(kept + 1000);
    // One name for each state a kill can leave: a finished file, a finished small image, and
    // either of them half written. The fourth bears the id of the media that is kept, so its
    // ".part" has to go although its id has a committed row.
    const QStringList strays = {stray, stray + QStringLiteral(".thumb"), stray + QStringLiteral(".part"),
                                QString::number(kept) + QStringLiteral(".part"), stray + QStringLiteral(".thumb.part")};
    for (const QString& name : strays) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write("left by a kill");
        // Closing writes out the buffered text. Were that left until after the time is set, the
        // write would make the file look fresh again.
        file.close();
        // Left long ago: a fresh one may be the write in flight of another process on the folder.
        std::filesystem::last_write_time((folder + name).toStdString(),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
    }
    // The removal belongs to the start of the service, so nothing may be checked before this
    // returns. The data folder and the owner's session both outlive the restart.
    server_.killAndRestart();
    for (const QString& name : strays) EXPECT_FALSE(QFile::exists(folder + name)) << name.toStdString();
    // The small image has no row of its own, only that of its media, and must not be taken for a
    // stray.
    EXPECT_TRUE(QFile::exists(folder + QString::number(kept) + QStringLiteral(".thumb")));
    const std::string base = "media/spreadsheet/" + std::to_string(spreadsheet_) + "/media/" + std::to_string(kept);
    EXPECT_EQ(server_.request("GET", base + "/download", owner_.token).body, picture);
    EXPECT_EQ(server_.request("GET", base + "/download?format=thumbnail", owner_.token).status, 200);
}

TEST_F(ServiceJobsTest, AWholeSpreadsheetArchiveImportsAsAnEqualCopyWithItsMedia) {
    const auto pictureId = upload(pngBytes(20, 20));
    // The first row holds accents, a line break inside a cell and a reference to the picture; the
    // second holds an empty cell. Each of these has to survive both the export and the import.
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"},
                      {"sheetId", items_},
                      {"rows", Matrix{{"k1", "Crème brûlée\nsur deux lignes", "_media_" + std::to_string(pictureId)},
                                      {"k2", "", "x"}}}}})
                  .status,
              200);
    const auto exported =
        server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_) + "/export/zip", owner_.token);
    ASSERT_EQ(exported.status, 200);
    const auto imported = server_.upload("spreadsheets/import/zip", owner_.token, exported.body, "export.zip");
    ASSERT_EQ(imported.status, 200) << imported.body;
    const json dto = parsed(imported);
    // The owner already has "Inventaire été": the copy is told apart by its name.
    EXPECT_EQ(dto.at("name"), "Inventaire été (2)");
    const auto copy = dto.at("id").get<long long>();
    // Looked up in the copy by name, since the copied sheet has an id of its own. Using items_
    // here would read the source sheet and prove nothing.
    const Matrix copied = rows(sheetId("ITEMS", copy));
    // Fatal, because the cells below are reached by index.
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0][1], "Crème brûlée\nsur deux lignes");
    // The picture came along under a new id, which the cell now names.
    const std::string reference = copied[0][2];
    // rfind from position 0 can match only at the very start, which makes it a prefix test. The
    // prefix has 7 characters, hence the substr(7) that leaves the bare id.
    ASSERT_EQ(reference.rfind("_media_", 0), 0u);
    EXPECT_NE(reference, "_media_" + std::to_string(pictureId));
    // Asked for through the copy's own path. A media is reachable only through its spreadsheet, so
    // a reference still naming the source's picture would be a 404 here.
    EXPECT_EQ(
        server_
            .request("GET", "media/spreadsheet/" + std::to_string(copy) + "/media/" + reference.substr(7) + "/download",
                     owner_.token)
            .status,
        200);
}

// A sheet's rows in the archive, and in a version, are exactly the JSON of the rows: every text
// that JSON escapes or that is not plain ASCII, empty cells and rows of their own lengths.
TEST_F(ServiceJobsTest, ASheetsRowsInTheArchiveAreExactlyTheirJson) {
    // An array rather than a pointer, so that its size is known: a string built from a pointer
    // would stop at the embedded NUL and keep only "nul ". The 1 taken from sizeof leaves out the
    // terminating NUL.
    static constexpr char kControls[] = "nul \0 bell \a esc \x1b del \x7f";
    // The rows have 3, 3, 3, 3, 1 and 6 cells. An archive that padded them to the widest, or
    // dropped trailing empty cells as in the first row, would differ from the expected text.
    const Matrix written = {{"k1", "plain", ""},
                            {"k2", "quote \" and backslash \\", "tab\tnew\nline\rreturn"},
                            {"k3", std::string(kControls, sizeof kControls - 1), "/slash/"},
                            {"k4", "Crème brûlée — 東京 — 🍮", "\u2028\u2029"},
                            {"k5"},
                            {"k6", "", "", "", "last"}};
    ASSERT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", written}}}).status, 200);
    // Returns a text in each case, since a fatal assertion cannot be used in a lambda that returns
    // a value. A failed export or a missing sheet thus appears as the actual value of the
    // comparison that called it.
    auto itemsInArchiveOf = [&](long long spreadsheet) -> std::string {
        const auto exported =
            server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet) + "/export/zip", owner_.token);
        if (exported.status != 200) return "status " + std::to_string(exported.status);
        const auto files = unzip(QByteArray::fromStdString(exported.body));
        const json manifest = json::parse(files.at("manifest.json"));
        // The manifest says which entry holds the sheet, so the test does not depend on how the
        // service names its entries.
        for (const auto& sheet : manifest.at("sheets"))
            if (sheet.at("name") == "ITEMS") return files.at(sheet.at("entry").get<std::string>());
        return "no ITEMS in " + manifest.dump();
    };
    // Compact, and with characters beyond ASCII left as UTF-8. The comparison is byte for byte, so
    // the service must choose the same escapes and add no spaces; equal content in another
    // notation would fail.
    const std::string expected = json(written).dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(itemsInArchiveOf(spreadsheet_), expected);
    // A version keeps them so too: its copy's archive holds the same.
    const std::string versions = "spreadsheets/" + std::to_string(spreadsheet_) + "/versions";
    const auto version = server_.request("POST", versions, owner_.token, R"({"name":"v"})");
    ASSERT_EQ(version.status, 201) << version.body;
    // A version's rows are reached by copying it into a new spreadsheet and exporting that one, so
    // this path covers saving the version, restoring it and writing the archive.
    const auto copied = server_.request(
        "POST", versions + "/" + std::to_string(parsed(version).at("id").get<long long>()) + "/copy", owner_.token);
    ASSERT_EQ(copied.status, 201) << copied.body;
    EXPECT_EQ(itemsInArchiveOf(parsed(copied).at("id").get<long long>()), expected);
}

// A picture of a hundred kilobytes can take a second to draw small: an archive of such pictures
// is imported while every other call is answered, its small images drawn outside the turns they
// wait for, and still gets them. Each picture is drawn for longer than the pause before the other
// call is sent.
TEST_F(ServiceJobsTest, PicturesOfAnImportAreDrawnSmallWhileOtherCallsAreAnswered) {
    constexpr int kPictures = 4;
    const std::string picture = pngBytes(5600, 5600);
    json media = json::array();
    ArchiveEntries entries;
    for (int i = 1; i <= kPictures; ++i) {
        // The id and the entry are separate in the manifest: the entry must match the archive's
        // entry name exactly, as "media/1" does for the id "1".
        media.push_back({{"id", std::to_string(i)}, {"entry", "media/" + std::to_string(i)}});
        entries.emplace_back("media/" + std::to_string(i), picture);
    }
    const json manifest = {{"format", "gridlark-spreadsheet"},
                           {"formatVersion", 1},
                           {"name", "Photos"},
                           {"sheets", json::array()},
                           {"media", media}};
    // Built last because it lists the media, yet placed first in the archive.
    entries.insert(entries.begin(), {"manifest.json", manifest.dump()});
    // The multipart body is put together by hand because the request goes out on a raw connection.
    // The "part" of its delimiters must be the boundary named in the header below, and the blank
    // line after the part's headers is what starts the archive's bytes.
    const std::string body =
        "--part\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photos.zip\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        zipArchive(entries) + "\r\n--part--\r\n";
    // A connection of its own lets the test send the import and read its reply much later, with
    // other calls made in between.
    RawConnection import(server_.port());
    ASSERT_TRUE(import.send("POST /v1/spreadsheets/import/zip HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            owner_.token.toStdString() +
                            "\r\nContent-Type: multipart/form-data; boundary=part\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    // Gives the import time to be received and to reach its drawing. Without the pause the other
    // calls could be answered before the import had begun, and the test would pass without showing
    // anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ServerSession other = server_.createUser(QStringLiteral("other"));
    EXPECT_GT(server_.createSpreadsheet(other), 0);
    // Has to come after the two calls and before reply(). Their success alone says little, since
    // they would also succeed after waiting for the whole import; the import being still
    // unanswered shows that they did not wait for it.
    EXPECT_TRUE(import.untouched()) << "the other calls were answered only once the import was";
    const auto reply = import.reply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto copy = json::parse(reply.body).at("id").get<long long>();
    const json listed = parsed(server_.request("GET", "spreadsheets/" + std::to_string(copy), owner_.token));
    EXPECT_EQ(listed.at("name"), "Photos");
    const std::string base = "media/spreadsheet/" + std::to_string(copy) + "/media/";
    // The import gave the pictures new ids, so they are learned from the copy's own export, whose
    // media entries are named by id.
    const auto exported = unzip(QByteArray::fromStdString(
        server_.request("GET", "spreadsheets/" + std::to_string(copy) + "/export/zip", owner_.token).body));
    int drawn = 0;
    for (const auto& [name, bytes] : exported) {
        if (name.rfind("media/", 0) != 0) continue;
        EXPECT_EQ(bytes, picture) << name;
        // "media/" has 6 characters, so "media/12" leaves "12".
        const std::string id = name.substr(6);
        EXPECT_TRUE(parsed(server_.request("GET", base + id, owner_.token)).at("thumbnail").get<bool>()) << name;
        const auto small = server_.request("GET", base + id + "/download?format=thumbnail", owner_.token);
        EXPECT_EQ(small.status, 200) << name;
        // Adds 1 for each small image of the right size: 5600 x 5600 comes down to 256 x 256.
        // Bytes that do not decode give a null image, whose size differs, and add 0.
        drawn += QImage::fromData(QByteArray::fromStdString(small.body)).size() == QSize(256, 256);
    }
    // The loop checks only the entries it meets, so an export without media would pass it; this
    // count is what demands that all four were there and drawn.
    EXPECT_EQ(drawn, kPictures);
}

// An import that runs out of time for drawing small images still imports everything, at once:
// the pictures left are marked as having a small image, and each one's is drawn, turned upright as
// the application shows the picture, at its first request and kept; a media that is no picture
// has none.
TEST(ServiceImportPictures, PicturesLeftByAnImportGetTheirSmallImageAtTheirFirstRequest) {
    // Orientation 6 means that the stored 300 x 200 picture is shown after a quarter turn, thus
    // 200 x 300. Plain pixels would give a wide small image, so the expected size tells whether
    // the turn was made.
    QImage sideways(300, 200, QImage::Format_RGB32);
    sideways.fill(Qt::blue);
    // The order is shared with the sheet's rows and with the expected results below: index i means
    // the same media in all three.
    const std::vector<std::pair<std::string, std::string>> media = {
        {"1", pngBytes(600, 300)}, {"2", jpegWithOrientation(sideways, 6)}, {"3", "%PDF-1.4 not a picture"}};
    json listed = json::array();
    ArchiveEntries entries;
    for (const auto& [id, bytes] : media) {
        listed.push_back({{"id", id}, {"entry", "media/" + id}});
        entries.emplace_back("media/" + id, bytes);
    }
    entries.emplace_back("sheets/0.json", R"([["k1","_media_1"],["k2","_media_2"],["k3","_media_3"]])");
    const json manifest = {{"format", "gridlark-spreadsheet"},
                           {"formatVersion", 1},
                           {"name", "Photos"},
                           {"sheets", {{{"name", "ITEMS"}, {"entry", "sheets/0.json"}}}},
                           {"media", listed}};
    entries.insert(entries.begin(), {"manifest.json", manifest.dump()});
    const std::string archive = zipArchive(entries);
    for (const TestDatabase database : {TestDatabase::sqlite, TestDatabase::postgresql}) {
        SCOPED_TRACE(testDatabaseName(database));
        // Zero seconds for drawing, so that the import has no time left at its first picture and
        // every small image is put off.
        TestServer server(
            TestServerOptions{.extraArguments = {QStringLiteral("--import-thumbnail-seconds"), QStringLiteral("0")},
                              .database = database});
        const ServerSession owner = server.createUser(QStringLiteral("owner"));
        const auto imported = server.upload("spreadsheets/import/zip", owner.token, archive, "photos.zip");
        ASSERT_EQ(imported.status, 200) << imported.body;
        const json dto = parsed(imported);
        const auto copy = dto.at("id").get<long long>();
        long long sheet = 0;
        for (const auto& entry : dto.at("sheets"))
            if (entry.at("name") == "ITEMS") sheet = entry.at("id").get<long long>();
        SheetCopy rows;
        rows.apply(parsed(server.request("POST", "sheets/sync", owner.token, json{{"sheetId", sheet}}.dump())));
        // Guards the indexing in the loop below, where rows and media are walked together.
        ASSERT_EQ(rows.rows.size(), media.size());
        const QString folder = server.dataDir() + QStringLiteral("/service/media/");
        const std::string base = "media/spreadsheet/" + std::to_string(copy) + "/media/";
        struct Expected {
            bool picture;
            QSize small;
        };
        // 600 x 300 gives 256 x 128. The turned picture, 200 x 300, is limited by its height: 200
        // x 256 / 300 is 170.67, kept as 170. The last has no size, as nothing is drawn for it.
        const std::vector<Expected> expected = {{true, {256, 128}}, {true, {170, 256}}, {false, {}}};
        for (std::size_t i = 0; i < media.size(); ++i) {
            SCOPED_TRACE(rows.rows[i][0]);
            const std::string reference = rows.rows[i][1];
            ASSERT_EQ(reference.rfind("_media_", 0), 0u);
            const std::string id = reference.substr(7);
            EXPECT_EQ(server.request("GET", base + id + "/download", owner.token).body, media[i].second);
            // The flag is read while no small image exists on disk: for the pictures it already
            // says true, so it announces what can be drawn and not what has been.
            EXPECT_EQ(parsed(server.request("GET", base + id, owner.token)).at("thumbnail").get<bool>(),
                      expected[i].picture);
            // Must stay ahead of the first request for the small image, which creates this file.
            // Coming after the download and the record, it also shows that neither of them draws
            // it.
            EXPECT_FALSE(QFile::exists(folder + QString::fromStdString(id) + QStringLiteral(".thumb")))
                << "drawn within an import that had no time for it";
            // This request does the drawing, so its reply is kept to be compared with the second
            // one.
            const auto first = server.request("GET", base + id + "/download?format=thumbnail", owner.token);
            if (!expected[i].picture) {
                EXPECT_EQ(first.status, 404);
                continue;
            }
            ASSERT_EQ(first.status, 200) << first.body;
            EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(first.body)).size(), expected[i].small);
            // The file on disk and the identical second reply together show that the result of the
            // first request was stored under the media's id.
            EXPECT_TRUE(QFile::exists(folder + QString::fromStdString(id) + QStringLiteral(".thumb")));
            EXPECT_EQ(server.request("GET", base + id + "/download?format=thumbnail", owner.token).body, first.body);
        }
    }
}

// An imported spreadsheet takes the first name of "Name", "Name (2)", "Name (3)"... that none of
// the spreadsheets the user sees bears; what other users have does not count.
TEST_F(ServiceJobsTest, AnImportedSpreadsheetGetsANameItsUserHasNotYetGot) {
    // Exported once, before any import, so each import below starts from the same name "Inventaire
    // été" without a number.
    const auto archive =
        server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_) + "/export/zip", owner_.token);
    ASSERT_EQ(archive.status, 200);
    const auto importedName = [&](const ServerSession& user) {
        const auto reply = server_.upload("spreadsheets/import/zip", user.token, archive.body, "export.zip");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply).at("name").get<std::string>();
    };
    // The order of these calls is part of the test, since each import adds a spreadsheet that the
    // next has to avoid: (2), then (3), then (4), and (6) because (5) was taken by hand in
    // between.
    EXPECT_EQ(importedName(owner_), "Inventaire été (2)");
    EXPECT_EQ(importedName(owner_), "Inventaire été (3)");
    // A name the user took himself is skipped, and the first free one used.
    server_.createSpreadsheet(owner_, QStringLiteral("Inventaire été (5)"));
    EXPECT_EQ(importedName(owner_), "Inventaire été (4)");
    EXPECT_EQ(importedName(owner_), "Inventaire été (6)");
    const ServerSession other = server_.createUser(QStringLiteral("other"));
    // The other user sees none of the owner's spreadsheets, so the plain name is free for him.
    EXPECT_EQ(importedName(other), "Inventaire été");
}

TEST_F(ServiceJobsTest, HostileArchivesAreRefusedWithoutTouchingTheDisk) {
    // The first two archives carry a data.csv as well, so the path of the other entry is the only
    // reason left to refuse them. The third has harmless names but lacks data.csv.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"climbing entry", {{"data.csv", "a"}, {"../../evil.txt", "x"}}},
        {"absolute entry", {{"data.csv", "a"}, {"/tmp/evil.txt", "x"}}},
        {"no data", {{"other.csv", "a"}}},
    };
    for (const auto& [what, entries] : cases) {
        const auto reply = server_.upload("sheets/" + std::to_string(items_) + "/import/extract", owner_.token,
                                          zipArchive(entries), "import.zip");
        EXPECT_EQ(reply.status, 400) << what;
    }
    // Whole-spreadsheet manifests that are malformed: a field of the wrong type or a name that is
    // not allowed is a 400 like any other bad input.
    const json good{{"format", "gridlark-spreadsheet"},
                    {"formatVersion", 1},
                    {"name", "X"},
                    {"description", "d"},
                    {"language", "fr"},
                    {"sheets", {{{"name", "S"}, {"entry", "s.json"}}}},
                    {"media", json::array()}};
    // All but the first are wrong in type. The first has a well-typed sheet name that is refused
    // for what it says, as it climbs out of a folder.
    const std::vector<std::pair<std::string, json>> manifests = {
        {"climbing sheet name", {{"sheets", {{{"name", "../x"}, {"entry", "s.json"}}}}}},
        {"format a number", {{"format", 7}}},
        {"format a list", {{"format", {"gridlark-spreadsheet"}}}},
        {"description a number", {{"description", 12}}},
        {"description an object", {{"description", {{"a", 1}}}}},
        {"language a list", {{"language", {"fr"}}}},
        {"name a number", {{"name", 3}}},
        {"sheets an object", {{"sheets", {{"name", "S"}}}}},
        {"sheet entry a number", {{"sheets", {{{"name", "S"}, {"entry", 5}}}}}},
        {"media an object", {{"media", {{"id", "1"}}}}},
        {"media id a number", {{"media", {{{"id", 1}, {"entry", "s.json"}}}}}},
    };
    for (const auto& [what, change] : manifests) {
        json manifest = good;
        // Replaces the top-level field whole and keeps the others, so a case that gives "sheets"
        // has to supply the complete list.
        manifest.update(change);
        const auto reply = server_.upload("spreadsheets/import/zip", owner_.token,
                                          zipArchive({{"manifest.json", manifest.dump()}, {"s.json", "[]"}}), "a.zip");
        EXPECT_EQ(reply.status, 400) << what << ": " << reply.body;
    }
    // The unchanged manifest must be accepted; otherwise the refusals above could come from the
    // baseline and would mean nothing.
    EXPECT_EQ(server_
                  .upload("spreadsheets/import/zip", owner_.token,
                          zipArchive({{"manifest.json", good.dump()}, {"s.json", "[]"}}), "a.zip")
                  .status,
              200);
    EXPECT_FALSE(QFile::exists(server_.dataDir() + QStringLiteral("/evil.txt")));
    // The refused archives must have left the service running and able to answer.
    EXPECT_EQ(server_.request("GET", "status/health").status, 200);
}

// A write that stored a picture and then failed leaves nothing another media can be served as:
// whichever id the next media takes (the same one, on SQLite), its small image is its own or none.
TEST_F(ServiceJobsTest, AMediaNeverServesTheSmallImageOfAWriteThatFailed) {
    // The second cell of data.csv names the file that lies under "media/" in the archive; applying
    // the import turns such a name into a media.
    const auto archive = zipArchive({{"data.csv", "k1,photo.png\n"}, {"media/photo.png", pngBytes(300, 200)}});
    const auto extracted =
        server_.upload("sheets/" + std::to_string(items_) + "/import/extract", owner_.token, archive, "import.zip");
    ASSERT_EQ(extracted.status, 200) << extracted.body;
    // The picture is stored, then a malformed reference clear refuses the whole write.
    const json body{{"mode", "add"},
                    {"stagingToken", parsed(extracted).at("stagingToken")},
                    {"rows", Matrix{{"k1", "photo.png"}}},
                    {"fileColumns", {1}},
                    {"cascadeDeletes", json::array()},
                    {"referenceClears", {{{"sheetId", items_}, {"values", 5}}}}};
    // Compares names before and after rather than expecting an empty folder, so whatever already
    // lies there does not matter.
    auto mediaFiles = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(server_.serviceFolder().toStdString() + "/media"))
            names.insert(entry.path().filename().string());
        return names;
    };
    // Taken after the extraction, so that only what the refused write did is compared.
    const auto before = mediaFiles();
    const auto refused =
        server_.request("POST", "sheets/" + std::to_string(items_) + "/import/apply", owner_.token, body.dump(),
                        {{"Gridlark-Data-Checksum", server_.dataChecksum(owner_, spreadsheet_).toStdString()}});
    ASSERT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(rows(items_), Matrix{});
    // Its picture and small image went with it, not at a later start.
    EXPECT_EQ(mediaFiles(), before);
    // Another user's document, which has no small image.
    const ServerSession other = server_.createUser(QStringLiteral("other"));
    const auto theirs = server_.createSpreadsheet(other);
    // This is the next media created after the failed write, so it is the one that may receive the
    // abandoned id. Being no picture, it has no small image of its own, and any that is served
    // would be a left-over.
    const auto uploaded =
        server_.upload("media/spreadsheet/" + std::to_string(theirs), other.token, "%PDF-1.4 not a picture");
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const std::string base = "media/spreadsheet/" + std::to_string(theirs) + "/media/" +
                             std::to_string(parsed(uploaded).at("id").get<long long>());
    // The record and the download are checked apart: the flag could be right while a file left
    // under that id was still served.
    EXPECT_FALSE(parsed(server_.request("GET", base, other.token)).at("thumbnail").get<bool>());
    const auto small = server_.request("GET", base + "/download?format=thumbnail", other.token);
    EXPECT_EQ(small.status, 404) << "a small image of " << small.body.size() << " bytes";
    EXPECT_EQ(server_.request("GET", base + "/download", other.token).body, "%PDF-1.4 not a picture");
}

TEST_F(ServiceJobsTest, AnImportIsStagedThenAppliedOnceWithItsFilesAsMedia) {
    const std::string picture = pngBytes(10, 10);
    const auto archive = zipArchive({{"data.csv", "k1,photo.png\nk2,\n"}, {"media/photo.png", picture}});
    const auto extracted =
        server_.upload("sheets/" + std::to_string(items_) + "/import/extract", owner_.token, archive, "import.zip");
    ASSERT_EQ(extracted.status, 200) << extracted.body;
    const json staged = parsed(extracted);
    EXPECT_EQ(staged.at("csv"), "k1,photo.png\nk2,\n");
    const std::string token = staged.at("stagingToken");
    // The rows are sent by the caller and the token ties them to the extracted files. The second
    // row has an empty cell in the file column, which must be accepted as naming no file.
    const json body{
        {"mode", "replace"},  {"stagingToken", token},           {"rows", Matrix{{"k1", "photo.png"}, {"k2", ""}}},
        {"fileColumns", {1}}, {"cascadeDeletes", json::array()}, {"referenceClears", json::array()}};
    // Asks for the checksum at each call. The second apply therefore describes the sheet as the
    // first left it, and its refusal comes from the used staging area and not from outdated data.
    auto apply = [&] {
        return server_.request("POST", "sheets/" + std::to_string(items_) + "/import/apply", owner_.token, body.dump(),
                               {{"Gridlark-Data-Checksum", server_.dataChecksum(owner_, spreadsheet_).toStdString()}});
    };
    const auto applied = apply();
    ASSERT_EQ(applied.status, 200) << applied.body;
    const Matrix written = parsed(applied).at("rows").get<Matrix>();
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(written[0][1].rfind("_media_", 0), 0u);
    // The reply holds the cells after the file name was replaced by its media reference, and they
    // must be the very cells that were stored.
    EXPECT_EQ(rows(items_), written);
    EXPECT_EQ(server_
                  .request("GET",
                           "media/spreadsheet/" + std::to_string(spreadsheet_) + "/media/" + written[0][1].substr(7) +
                               "/download",
                           owner_.token)
                  .body,
              picture);
    // The staging area is gone once used.
    EXPECT_EQ(apply().status, 410);
    // Dropping a staging area that is already gone is still a success, so a client may always send
    // this after an import.
    EXPECT_EQ(
        server_.request("DELETE", "sheets/" + std::to_string(items_) + "/import/staging?token=" + token, owner_.token)
            .status,
        204);
}

// Adding imported rows is an editor's right; replacing the whole sheet, like clearing it, is
// for administrators, as the application offers it.
TEST_F(ServiceJobsTest, AnImportReplacingASheetNeedsAnAdministratorAndOneAddingRowsAnEditor) {
    // The expected status of each mode for one role. Only EDIT tells the two modes apart.
    struct Case {
        const char* role;
        int add;
        int replace;
    };
    const Case cases[] = {{"OWNER", 200, 200}, {"ADMIN", 200, 200}, {"EDIT", 200, 403}};
    for (const auto& c : cases) {
        // The owner works with his own session; the other roles each get a new user, who is then
        // given that permission on the spreadsheet.
        ServerSession person = owner_;
        if (std::string(c.role) != "OWNER") {
            person = server_.createUser(QStringLiteral("importer_") + QString::fromLatin1(c.role).toLower());
            ASSERT_EQ(
                server_
                    .request("POST", "spreadsheets/" + std::to_string(spreadsheet_) + "/permissions", owner_.token,
                             json{{"username", person.email.toStdString()}, {"permissionType", c.role}}.dump())
                    .status,
                200);
        }
        // Each mode stages its own archive, because a successful apply uses the staging area up:
        // sharing one would turn the second mode's answer into a 410.
        for (const std::string mode : {"add", "replace"}) {
            const auto staged = server_.upload("sheets/" + std::to_string(items_) + "/import/extract", person.token,
                                               zipArchive({{"data.csv", "k1\n"}}), "import.zip");
            ASSERT_EQ(staged.status, 200) << c.role << ": " << staged.body;
            const json body{{"mode", mode},
                            {"stagingToken", parsed(staged).at("stagingToken")},
                            {"rows", Matrix{{c.role}}},
                            {"fileColumns", json::array()},
                            {"cascadeDeletes", json::array()},
                            {"referenceClears", json::array()}};
            // Read anew before each apply, as the rows change with every import that succeeds.
            const Matrix before = rows(items_);
            // The checksum is read with the owner's session while the call is made with the
            // person's, so the role under test bears only on the apply itself.
            const auto applied =
                server_.request("POST", "sheets/" + std::to_string(items_) + "/import/apply", person.token, body.dump(),
                                {{"Gridlark-Data-Checksum", server_.dataChecksum(owner_, spreadsheet_).toStdString()}});
            EXPECT_EQ(applied.status, mode == "add" ? c.add : c.replace)
                << c.role << " " << mode << ": " << applied.body;
            // A 403 has to come before anything is changed: the rows added by the earlier imports
            // must still be there.
            if (applied.status != 200) {
                EXPECT_EQ(rows(items_), before) << c.role << " " << mode;
            }
        }
    }
}

// The application's rows are read and answered without a tree of them: every text must come back
// and be stored exactly, and a malformed body is refused without applying anything.
TEST_F(ServiceJobsTest, AnApplicationKeepsEveryTextExactAndRefusesMalformedBodies) {
    // One staging area serves the whole test. The refused bodies must not use it up, since the
    // valid apply at the end sends the same token.
    const auto staged = server_.upload("sheets/" + std::to_string(items_) + "/import/extract", owner_.token,
                                       zipArchive({{"data.csv", "k1\n"}}), "import.zip");
    ASSERT_EQ(staged.status, 200) << staged.body;
    const std::string token = parsed(staged).at("stagingToken");
    auto apply = [&](const std::string& body) {
        return server_.request("POST", "sheets/" + std::to_string(items_) + "/import/apply", owner_.token, body,
                               {{"Gridlark-Data-Checksum", server_.dataChecksum(owner_, spreadsheet_).toStdString()}});
    };
    // Left without its closing brace, so that each case can append its own ending.
    const std::string prefix = R"({"mode":"add","stagingToken":")" + token + "\"";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"not JSON", prefix + R"(,"rows":[["k1"])"},
        {"not an object", "[" + prefix.substr(1) + "}]"},
        {"no rows", prefix + "}"},
        {"rows not a list", prefix + R"(,"rows":{"k1":"x"}})"},
        {"a row not a list", prefix + R"(,"rows":[["k1"],"k2"]})"},
        {"unknown mode", R"({"mode":"merge","stagingToken":")" + token + R"(","rows":[]})"},
    };
    for (const auto& [what, body] : refused) EXPECT_EQ(apply(body).status, 400) << what;
    // In the case where the second row is not a list, the first one was well formed; it must not
    // have been written before the error was found.
    EXPECT_TRUE(rows(items_).empty());

    // Covers what a reader of JSON text has to undo by itself: escaped quotes and backslashes,
    // line breaks, control characters, accents, and an emoji outside the basic plane.
    const Matrix texts = {{"k1", "quote \" backslash \\ slash /", "lines\r\nand\ttab", std::string("\x01\x1f", 2)},
                          {"k2", "Zoé à l'été 😀", "", "end"}};
    const json body{{"mode", "add"},
                    {"stagingToken", token},
                    {"rows", texts},
                    {"fileColumns", json::array()},
                    {"cascadeDeletes", json::array()},
                    {"referenceClears", json::array()}};
    // Cells of other kinds are stored as their JSON text, null as the empty text.
    std::string text = body.dump();
    // Edits the text because a Matrix holds only strings. The quoted word takes 5 characters, so
    // adding 5 to its position lands on the closing bracket, and the row ends in
    // "end",null,12.5,true.
    text.insert(text.find("\"end\"]") + 5, R"(,null,12.5,true)");
    const auto applied = apply(text);
    ASSERT_EQ(applied.status, 200) << applied.body;
    Matrix expected = texts;
    // The second row grows from 4 cells to 7, while the first keeps its 4.
    expected[1].insert(expected[1].end(), {"", "12.5", "true"});
    const json answer = parsed(applied);
    // The reply gives the rows at their own lengths, 4 and 7, unlike the synchronised copy
    // compared at the end.
    EXPECT_EQ(answer.at("rows").get<Matrix>(), expected);
    // The version that holds the rows, as the synchronisation gives it.
    const json synced = parsed(server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", items_}}.dump()));
    EXPECT_EQ(answer.at("version"), synced.at("version"));
    // The synchronised copy pads every row to the widest.
    for (auto& row : expected) row.resize(7);
    // After the padding the first row has three more empty cells; the second, already 7 long, is
    // unchanged.
    EXPECT_EQ(rows(items_), expected);
}

TEST_F(ServiceJobsTest, InjectedFaultsHitOnlyTheMatchingRequestsAndADropAfterStillApplies) {
    // The pattern is matched against the full path with its "/v1/", which request() leaves out.
    // The fault is good for one request, so each step below has to set its own.
    server_.injectFault("POST", "^/v1/sheets/batchUpdate$", 1, 503);
    // An injected status replaces the handling of the request: the row "a" must not be stored.
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"a"}}}}}).status, 503);
    EXPECT_EQ(rows(items_), Matrix{});
    server_.injectFault("POST", "^/v1/sheets/batchUpdate$", 1, 0, 0, "after");
    // Status 0 means that no HTTP reply came back. The service had already applied the write, so
    // "b" is stored although the caller saw a failure; a client that blindly sent it again would
    // add it twice.
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"b"}}}}}).status, 0);
    EXPECT_EQ(rows(items_), Matrix{{"b"}});
    // Any method, and a pattern that need only occur within the path. Dropped before the service
    // handles it, the request looks the same to the caller as the previous one, but "c" is not
    // stored.
    server_.injectFault("*", "batchUpdate", 1, 0, 0, "before");
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"c"}}}}}).status, 0);
    EXPECT_EQ(rows(items_), Matrix{{"b"}});
    // With no fault left the same call goes through, and the final rows show that only "b" and "d"
    // were applied.
    EXPECT_EQ(batch({{{"type", "APPEND_ROWS"}, {"sheetId", items_}, {"rows", Matrix{{"d"}}}}}).status, 200);
    EXPECT_EQ(rows(items_), (Matrix{{"b"}, {"d"}}));
}

TEST_F(ServiceJobsTest, AReportRendersToAPdfWithItsPictures) {
    if (QStandardPaths::findExecutable(QStringLiteral("weasyprint")).isEmpty())
        GTEST_SKIP() << "WeasyPrint is not installed";
    // Pictures travel inside the JSON body as base64, under the name that the HTML uses as the
    // image's source.
    const std::string png = QByteArray::fromStdString(pngBytes(30, 30)).toBase64().toStdString();
    // The second picture lies at a network address and is not among those sent. The report must
    // still be rendered without it.
    const json body{
        {"html",
         "<html><body><h1>Relevé été</h1><img src=\"logo\"><img src='http://198.51.100.1/x.png'></body></html>"},
        {"images", {{"logo", png}}}};
    const auto reply = server_.request("POST", "sheets/" + std::to_string(items_) + "/pdf", owner_.token, body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.body.rfind("%PDF", 0), 0u);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out.pdf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(reply.body));
    // pdftotext opens the file by its path, so the buffered bytes have to be on disk before it
    // starts.
    file.close();
    QProcess text;
    // The "-" sends the extracted text to standard output, where the test reads it.
    text.start(QStringLiteral("pdftotext"), {file.fileName(), QStringLiteral("-")});
    // Also false when the program cannot be started, so a machine that has WeasyPrint but lacks
    // pdftotext fails here instead of skipping.
    ASSERT_TRUE(text.waitForFinished(20000));
    EXPECT_TRUE(QString::fromUtf8(text.readAllStandardOutput()).contains(QStringLiteral("Relevé été")));
    // The picture's content is valid base64, so the refusal concerns its name, which climbs out of
    // a folder.
    EXPECT_EQ(server_
                  .request("POST", "sheets/" + std::to_string(items_) + "/pdf", owner_.token,
                           R"({"html":"x","images":{"../a":"AAAA"}})")
                  .status,
              400);
}

}  // namespace
}  // namespace gridlark::test
