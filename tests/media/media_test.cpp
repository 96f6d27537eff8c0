// The media requests of the cloud back store against a live local service: what each one sends
// (the multipart file part included), the one status each accepts, how a media record is read,
// and references whose id is unusable, refused before anything is sent.
#include "services/service_test_support.h"

#include "platform/json.h"
#include "store/async/async_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/fake_back_store.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/media.h"
#include "store/files/file_update.h"
#include "errors/store_exceptions.h"

using namespace gridlark;
using namespace gridlark::test;

namespace media_test {

// Adds an open spreadsheet to the service fixture. It is opened by a call and not in SetUp,
// because one test needs the store without it.
class MediaTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Media answers are bytes, never text to decode.
        answerWithType("application/octet-stream");
    }
    void openSpreadsheet() {
        // The file id 7 becomes the spreadsheet number in the request paths. The open store has a
        // fake back store of its own, so opening it sends nothing to the service.
        open_ = AsyncStore::create(std::make_shared<FakeBackStore>(), FileItem{QStringLiteral("7")});
        store.setOwningStore(open_);
    }

private:
    // Keeps a share of the open store until the fixture is destroyed, so that it outlives the
    // requests of the test.
    std::shared_ptr<AsyncStore> open_;
};

// A whole media record, the answer to an upload as well as to a request for file infos. Its id 41
// is what saveMedia returns, as text.
const std::string kMedia =
    R"({"id":41,"fileSize":5,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z","thumbnail":true})";

QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

TEST_F(MediaTest, EachOperationSendsItsMethodPathHeadersAndBody) {
    openSpreadsheet();
    // Bytes that a text reading would spoil: NUL, a line break, a high byte.
    const QByteArray bytes("\x89PNG\r\n\0\xff", 8);

    answer(201, kMedia);
    EXPECT_EQ(waitTask(store.saveMedia(bytes)), QStringLiteral("41"));
    auto got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(lastTarget(), "/v1/media/spreadsheet/7");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    // The multipart type with its boundary, never a JSON type.
    EXPECT_EQ(got.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << got.header("Content-Type");
    EXPECT_EQ(got.fileName, "");
    // The whole content is compared, so bytes dropped or changed after the NUL would show.
    EXPECT_EQ(got.fileContent, bytes.toStdString());
    EXPECT_EQ(lastFileParts(), (std::pair<size_t, std::string>{1, "application/octet-stream"}));

    answer(200, bytes.toStdString());
    // Without a format the path has no query.
    EXPECT_EQ(waitTask(store.readMedia(QStringLiteral("_media_41"), std::nullopt)), bytes);
    got = onlyRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(lastTarget(), "/v1/media/spreadsheet/7/media/41/download");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("Content-Type"), "application/json");

    // The id is found inside a longer text and the extension is left out of it. The answer set for
    // the download above still serves this second one.
    EXPECT_EQ(waitTask(store.readMedia(QStringLiteral("photo _media_41.png"), QStringLiteral("thumbnail"))), bytes);
    onlyRequest();
    EXPECT_EQ(lastTarget(), "/v1/media/spreadsheet/7/media/41/download?format=thumbnail");

    answer(200, kMedia);
    const auto infos = waitTask(store.getFileInfos(QStringLiteral("_media_41")));
    ASSERT_TRUE(infos);
    EXPECT_EQ(infos->uploadedAt, utc(2024, 3, 9, 14, 5, 0));
    EXPECT_EQ(infos->fileSize, 5);
    EXPECT_TRUE(infos->thumbnail);
    got = onlyRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(lastTarget(), "/v1/media/spreadsheet/7/media/41");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
}

TEST_F(MediaTest, EachOperationAcceptsOnlyItsOwnStatusAndKeepsNoBody) {
    openSpreadsheet();
    struct Case {
        const char* what;
        int status;
        std::function<Task<void>(CloudBackStore&)> run;
    };
    // discard drops the result of a task, which gives the three operations the one signature that
    // the table needs.
    const auto upload = [](CloudBackStore& s) { return discard(s.saveMedia(QByteArray("x"))); };
    const auto download = [](CloudBackStore& s) {
        return discard(s.readMedia(QStringLiteral("_media_4"), std::nullopt));
    };
    const auto infos = [](CloudBackStore& s) { return discard(s.getFileInfos(QStringLiteral("_media_4"))); };
    // An upload accepts 201 and the two reads accept 200, so a success status of the wrong kind is
    // refused like an error.
    const Case cases[] = {
        {"upload 200", 200, upload},     {"upload 204", 204, upload},     {"upload 400", 400, upload},
        {"download 201", 201, download}, {"download 404", 404, download}, {"infos 201", 201, infos},
        {"infos 403", 403, infos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The body is a valid record in every case, so a failure can come from the status alone.
        // The exception must still not carry that body.
        answer(c.status, kMedia);
        try {
            waitTask(c.run(store));
            ADD_FAILURE() << "accepted";
        } catch (const BackStoreHttpException& e) {
            EXPECT_EQ(e.statusCode, c.status);
            EXPECT_FALSE(e.body.has_value());
        }
        onlyRequest();
    }
    // Through the frame, a refused token asks for a new sign-in.
    answer(401);
    EXPECT_THROW(waitTask(store.readMedia(QStringLiteral("_media_4"), QStringLiteral("thumbnail"))),
                 BackStoreHttpException);
    // The list holds one entry for the whole test, so none of the statuses before, 403 included,
    // asked for a sign-in.
    EXPECT_EQ(home.signinRequired, std::vector<bool>{true});
}

TEST_F(MediaTest, MediaRecordsAreReadStrictlyWithTheirDefaults) {
    openSpreadsheet();
    struct Case {
        std::string answer;
        QDateTime uploadedAt;
        qint64 fileSize;
        bool thumbnail;
    };
    const QDateTime local(QDate(2024, 3, 9), QTime(14, 5, 0), Qt::LocalTime);
    // A time without an offset is local, and one with an offset is turned into UTC: 14:05 at
    // +01:00 is 13:05. A missing or null size reads as 0, a missing or null thumbnail as false.
    const Case cases[] = {
        {R"({"id":4,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00"})", local, 0, false},
        {R"({"id":4,"fileSize":null,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00+01:00","thumbnail":null})",
         utc(2024, 3, 9, 13, 5, 0), 0, false},
        {R"({"id":4,"fileSize":12,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z","thumbnail":false})",
         utc(2024, 3, 9, 14, 5, 0), 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(200, c.answer);
        const auto infos = waitTask(store.getFileInfos(QStringLiteral("_media_4")));
        ASSERT_TRUE(infos);
        EXPECT_EQ(infos->uploadedAt, c.uploadedAt);
        // QDateTime compares instants, so two equal times may still differ in their time spec.
        // This line tells local time from UTC even on a machine that runs in UTC.
        EXPECT_EQ(infos->uploadedAt.timeSpec(), c.uploadedAt.timeSpec());
        EXPECT_EQ(infos->fileSize, c.fileSize);
        EXPECT_EQ(infos->thumbnail, c.thumbnail);
    }
    // The optional fields may be absent or null but not of another type: "5" is no size and "yes"
    // no thumbnail. The id, the spreadsheet and a readable time are required, and the record must
    // be an object.
    const char* bad[] = {
        R"({"id":4,"spreadsheetId":7})",
        R"({"id":4,"spreadsheetId":7,"uploadedAt":null})",
        R"({"id":4,"spreadsheetId":7,"uploadedAt":"yesterday"})",
        R"({"id":"4","spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z"})",
        R"({"id":4,"uploadedAt":"2024-03-09T14:05:00Z"})",
        R"({"id":4,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z","fileSize":"5"})",
        R"({"id":4,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00Z","thumbnail":"yes"})",
        R"([])",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(store.getFileInfos(QStringLiteral("_media_4"))), JsonTypeError);
        // The service took the upload, but an answer that is not a whole record still fails.
        answer(201, body);
        EXPECT_THROW(waitTask(store.saveMedia(QByteArray("x"))), JsonTypeError);
    }
}

TEST_F(MediaTest, ReferencesWithoutAUsableIdAreRefusedBeforeSending) {
    openSpreadsheet();
    struct Case {
        QString reference;
        QString refused;  // what StoreBadMediaId carries
    };
    // Two kinds of refusal. Where the pattern finds no id the exception carries an empty text.
    // Where it finds one that is no usable number it carries that text: the id runs over
    // underscores, so "12_media_13" is one piece, and twenty nines exceed the largest qint64,
    // 9223372036854775807.
    const Case cases[] = {
        {QStringLiteral("photo.png"), QString()},
        {QStringLiteral("_media_"), QString()},
        {QStringLiteral("_MEDIA_12"), QString()},
        {QStringLiteral("_media_../../etc/passwd"), QString()},
        {QStringLiteral("_media_%2e%2e"), QString()},
        {QStringLiteral("_media_-1"), QStringLiteral("-1")},
        {QStringLiteral("_media_1a"), QStringLiteral("1a")},
        {QStringLiteral("_media_12_media_13"), QStringLiteral("12_media_13")},
        {QStringLiteral("_media_99999999999999999999"), QStringLiteral("99999999999999999999")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference.toStdString());
        // The count is taken anew for each reference, because the download at the end of a round
        // adds one to it.
        const auto exceptionsBefore = home.exceptions.size();
        try {
            waitTask(store.getFileInfos(c.reference));
            ADD_FAILURE() << "accepted";
        } catch (const StoreBadMediaId& e) {
            EXPECT_EQ(e.value, c.refused);
            EXPECT_EQ(e.toString(), QStringLiteral("Can't extract media id from url: ") + c.refused);
        }
        // Refused before the frame: nothing reported.
        EXPECT_EQ(home.exceptions.size(), exceptionsBefore);
        // The download reads the id inside the frame, which reports the failure and passes it on.
        EXPECT_THROW(waitTask(store.readMedia(c.reference, std::nullopt)), StoreBadMediaId);
        EXPECT_EQ(home.exceptions.size(), exceptionsBefore + 1);
    }
    // Nine references, two calls each, and not one request reached the service.
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(MediaTest, TheIdOfTheLastReferenceIsTaken) {
    // With several references the last one counts. The id stops at a character such as "." or "/",
    // so "007/../9" gives 007, read as the decimal number 7.
    const std::pair<QString, qint64> cases[] = {
        {QStringLiteral("_media_12.png"), 12},
        {QStringLiteral("a _media_3 then _media_5 b"), 5},
        {QStringLiteral("x_media_007/../9"), 7},
    };
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(CloudBackStore::extractIdMedia(text), id);
    }
    // The pattern is case-sensitive, so the upper-case prefix is no reference at all.
    EXPECT_FALSE(CloudBackStore::exp().match(QStringLiteral("_MEDIA_12")).hasMatch());
    // Group 1 holds the id without its prefix. Letters and dashes belong to it, so the pattern
    // alone does not promise a number.
    EXPECT_EQ(CloudBackStore::exp().match(QStringLiteral("see _media_4-b.pdf")).captured(1), QStringLiteral("4-b"));
}

TEST_F(MediaTest, MissingBytesOrNoOpenSpreadsheetFailInsideTheFrameUnsent) {
    // No spreadsheet is open yet, so these three calls have no number to put in the path. The
    // reference itself is good, which takes getFileInfos past its id check and into the frame,
    // where the failure is reported.
    EXPECT_ANY_THROW(waitTask(store.saveMedia(QByteArray("x"))));
    EXPECT_ANY_THROW(waitTask(store.readMedia(QStringLiteral("_media_4"), std::nullopt)));
    EXPECT_ANY_THROW(waitTask(store.getFileInfos(QStringLiteral("_media_4"))));
    openSpreadsheet();
    // Now a spreadsheet is open and the missing bytes alone cause the failure.
    EXPECT_ANY_THROW(waitTask(store.saveMedia(std::nullopt)));
    EXPECT_EQ(requestCount(), 0u);
    // One report for each of the four calls, unlike a bad id in getFileInfos, which is refused
    // before the frame and reports nothing.
    EXPECT_EQ(home.exceptions.size(), 4u);
}

TEST(MediaRecordTest, WritesItsKeysInOrderAndReadsBack) {
    // The size is left empty: it is written as null, not skipped, and reads back as empty. The
    // record keeps that difference, while the file infos show 0 for it.
    const Media media{41, std::nullopt, 7, utc(2024, 3, 9, 14, 5, 0), true};
    EXPECT_EQ(
        toJsonText(media.toJson()),
        R"({"id":41,"fileSize":null,"spreadsheetId":7,"uploadedAt":"2024-03-09T14:05:00.000Z","thumbnail":true})");
    EXPECT_EQ(Media::fromJson(media.toJson()), media);
    EXPECT_EQ(media.toString(), QStringLiteral("Media{id: 41, size: null, thumbnail: true}"));
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    // The time may stay invalid here, since the text does not show it.
    EXPECT_EQ((Media{41, 5, 7, {}, false}).toString(), QStringLiteral("Media{id: 41, size: 5, thumbnail: false}"));
}

}  // namespace
