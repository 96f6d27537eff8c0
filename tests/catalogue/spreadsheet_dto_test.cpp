// Reading the service's description of a spreadsheet and turning it into the client's summary.
#include "catalogue_fixture.h"

#include "platform/json.h"
#include "platform/locale_format.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/files/file_update.h"
#include "errors/app_exception.h"

#include <gtest/gtest.h>

using namespace gridlark;
using namespace gridlark::test;

namespace spreadsheet_dto_test {

// Checks how the service's JSON becomes a SpreadsheetDTO and then the client's SpreadsheetInfos,
// with no request sent. Reading is strict about types but lets optional members be absent or null;
// times go through ServiceTime, which keeps milliseconds in a QDateTime and the microseconds left
// over beside it. The conversion to a summary then fills in defaults and derives the revision text
// from those times. The text below holds just the required members and lacks its closing brace, so
// that minimalWith() can append others.
const char* kMinimal = R"({"id":8,"name":"Bare","ownerUsername":"bob","ownerUserMail":"b@x.org")";

// The members must be empty or start with a comma, as in ,"isPublic":null, because they are pasted
// straight after the last required member. Errors from fromJson pass through to the caller.
SpreadsheetDTO minimalWith(const std::string& members) {
    return SpreadsheetDTO::fromJson(parseJson(std::string(kMinimal) + members + "}"));
}

TEST(SpreadsheetDtoTest, ReadsEveryMember) {
    const auto dto = SpreadsheetDTO::fromJson(parseJson(kFullSpreadsheet));
    EXPECT_EQ(dto.id, 7);
    EXPECT_EQ(dto.name, "Budget");
    EXPECT_EQ(dto.description, QStringLiteral("Money"));
    EXPECT_EQ(dto.language, QStringLiteral("fr"));
    EXPECT_EQ(dto.ownerUserMail, "ann@example.com");
    EXPECT_EQ(dto.createdAt->time, QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::UTC));
    // The fraction .456 fits whole into the milliseconds of QTime.
    EXPECT_EQ(dto.updatedAt->time, QDateTime(QDate(2024, 3, 2), QTime(11, 12, 13, 456), Qt::UTC));
    // Stops the test if the count is wrong, since both sheets are indexed below.
    ASSERT_EQ(dto.sheets.size(), 2);
    EXPECT_EQ(dto.sheets[0].id, 70);
    EXPECT_EQ(dto.sheets[0].name, "_METADATAS");
    // A time without a zone is a UTC time.
    EXPECT_EQ(dto.sheets[0].updatedAt->time, QDateTime(QDate(2024, 3, 2), QTime(11, 12, 13), Qt::UTC));
    EXPECT_EQ(dto.sheets[1].name, "Costs");
    // The second sheet is sent without updatedAt, which is optional for a sheet, while its
    // orderIndex is not.
    EXPECT_FALSE(dto.sheets[1].updatedAt);
    EXPECT_EQ(dto.userPermission, QStringLiteral("OWNER"));
    EXPECT_TRUE(dto.isPublic);
    EXPECT_EQ(dto.appVersion, QStringLiteral("1.2"));
}

TEST(ServiceTimeTest, TheServicesShapeAndOthersReadToTheSameInstant) {
    // The same instants written the way the service writes them and in other ISO forms.
    struct Case {
        const char* text;
        QDateTime time;
        // The microseconds, 0 to 999, that QDateTime cannot hold: .456789 splits into 456 ms in
        // time and 789 here.
        int extraMicroseconds;
    };
    const QDateTime at(QDate(2026, 12, 16), QTime(1, 2, 3, 456), Qt::UTC);
    const QDateTime second(QDate(2026, 12, 16), QTime(1, 2, 3), Qt::UTC);
    // Digits after the sixth are dropped, so .456789123 still leaves 789, and a short fraction
    // counts from the left, so .4 is 400 ms. An offset is taken off: 02:02:03 at +01:00 is
    // 01:02:03 UTC. The hour 24:00:00 means midnight of the following day.
    const Case cases[] = {
        {"2026-12-16T01:02:03.456789Z", at, 789},
        {"2026-12-16T01:02:03,456789Z", at, 789},
        {"2026-12-16T01:02:03.456789123Z", at, 789},
        {"2026-12-16T01:02:03.456Z", at, 0},
        {"2026-12-16T01:02:03.4Z", second.addMSecs(400), 0},
        {"2026-12-16T01:02:03Z", second, 0},
        {"2026-12-16T01:02:03", second, 0},
        {"2026-12-16 01:02:03.456789Z", at, 789},
        {"2026-12-16T02:02:03.456789+01:00", at, 789},
        {" 2026-12-16T01:02:03.456789Z", at, 789},
        {"2024-02-29T23:59:59.999999Z", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999), Qt::UTC), 999},
        {"2026-12-15T24:00:00Z", QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::UTC), 0},
        {"0001-01-01T00:00:00.000001Z", QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ServiceTime read = ServiceTime::parse(QString::fromLatin1(c.text));
        EXPECT_EQ(read.time, c.time);
        // QDateTime equality compares instants, so a value left at +01:00 would pass the check
        // above; the UTC form has to be checked separately.
        EXPECT_EQ(read.time.timeSpec(), Qt::UTC);
        EXPECT_EQ(read.extraMicroseconds, c.extraMicroseconds);
    }
    // Values out of range are refused, not carried over: 30 February does not become 1 March, and
    // second 60 does not become the next minute. A dot needs at least one digit after it.
    for (const char* wrong : {"2026-02-30T01:02:03.456789Z", "2026-12-16T01:60:03Z", "2026-12-16T01:02:60Z",
                              "2026-13-16T01:02:03Z", "2026-12-16T01:02:03.Z", "2026-1a-16T01:02:03Z", "Z"}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(ServiceTime::parse(QString::fromLatin1(wrong)), FormatError);
    }
}

TEST(SpreadsheetDtoTest, AbsentAndNullOptionalMembersReadAsNothing) {
    // The first pass leaves every optional member out, the second sends each as null; both must
    // read alike.
    for (const char* members : {"", R"(,"description":null,"language":null,"sheets":null,"isPublic":null,)"
                                    R"("userPermission":null,"createdAt":null,"updatedAt":null,"appVersion":null)"}) {
        SCOPED_TRACE(members);
        const auto dto = minimalWith(members);
        EXPECT_FALSE(dto.description);
        EXPECT_FALSE(dto.language);
        EXPECT_FALSE(dto.userPermission);
        EXPECT_FALSE(dto.createdAt);
        EXPECT_FALSE(dto.updatedAt);
        EXPECT_FALSE(dto.appVersion);
        EXPECT_TRUE(dto.sheets.isEmpty());
        // Unlike the other members, this one has no empty state, so a missing flag reads as not
        // public.
        EXPECT_FALSE(dto.isPublic);
    }
}

// Separates two kinds of failure: a missing member or one of the wrong JSON type gives
// JsonTypeError, while a string whose text is not a time gives FormatError.
TEST(SpreadsheetDtoTest, MembersOfAnotherShapeFailWithATypedError) {
    enum Error { type, format };
    struct Case {
        const char* json;
        Error error;
    };
    // Nothing is converted to fit: 8.5 is not cut to 8, "true" and 1 are not booleans, and
    // 18446744073709551615 must fail instead of wrapping to a negative id. A null list of sheets
    // is allowed, as tested above, but a null inside the list is not.
    const Case cases[] = {
        // Required members, kept or only checked.
        {R"({"id":8,"name":"n","ownerUserMail":"m"})", type},
        {R"({"id":8,"name":"n","ownerUsername":null,"ownerUserMail":"m"})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o"})", type},
        {R"({"name":"n","ownerUsername":"o","ownerUserMail":"m"})", type},
        {R"({"id":"8","name":"n","ownerUsername":"o","ownerUserMail":"m"})", type},
        {R"({"id":8.5,"name":"n","ownerUsername":"o","ownerUserMail":"m"})", type},
        {R"({"id":18446744073709551615,"name":"n","ownerUsername":"o","ownerUserMail":"m"})", type},
        {R"({"id":8,"name":3,"ownerUsername":"o","ownerUserMail":"m"})", type},
        // Optional members of another type.
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","description":5})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","isPublic":"true"})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","isPublic":1})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","userPermission":["OWNER"]})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","updatedAt":1700000000})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","updatedAt":"yesterday"})", format},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":{"id":1}})", type},
        // Sheets.
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":[{"id":1,"name":"S"}]})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":[{"id":"1","name":"S","orderIndex":0}]})",
         type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":[{"id":1,"orderIndex":0}]})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":[5]})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m","sheets":[null]})", type},
        {R"({"id":8,"name":"n","ownerUsername":"o","ownerUserMail":"m",)"
         R"("sheets":[{"id":1,"name":"S","orderIndex":0,"updatedAt":"2024-13-45"}]})",
         format},
        // Not an object at all.
        {R"([])", type},
        {R"("spreadsheet")", type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed outside the expectation, so a case that is not valid JSON fails the test instead
        // of passing as the expected error.
        const Json json = parseJson(std::string(c.json));
        if (c.error == type)
            EXPECT_THROW(SpreadsheetDTO::fromJson(json), JsonTypeError);
        else
            EXPECT_THROW(SpreadsheetDTO::fromJson(json), FormatError);
    }
}

TEST(SpreadsheetInfosTest, SummaryOfAFullDescription) {
    const auto infos =
        CloudBackStore::_getSpreadsheetInfoFromDTO(SpreadsheetDTO::fromJson(parseJson(kFullSpreadsheet)));
    // The numeric id turns into text in the summary.
    EXPECT_EQ(infos.id, "7");
    EXPECT_EQ(infos.name, "Budget");
    EXPECT_EQ(infos.description, "Money");
    EXPECT_EQ(infos.language, "fr");
    EXPECT_EQ(infos.ownerUserMail, "ann@example.com");
    EXPECT_EQ(infos.userPermission, "OWNER");
    EXPECT_EQ(infos.revision, "2024-03-02 11:12:13.456Z");
    EXPECT_EQ(infos.revisionTime, QDateTime(QDate(2024, 3, 2), QTime(11, 12, 13, 456), Qt::UTC));
    ASSERT_EQ(infos.sheets.size(), 2u);
    // The sheets are walked with an iterator because their order counts too: it must be the order
    // of the answer.
    auto it = infos.sheets.begin();
    EXPECT_EQ(it->first, "_METADATAS");
    // This sheet's time came without zone or fraction; it is taken as UTC and written with three
    // digits all the same.
    EXPECT_EQ(it->second, (SheetSummaryInfos{70, QStringLiteral("2024-03-02 11:12:13.000Z")}));
    ++it;
    EXPECT_EQ(it->first, "Costs");
    // A sheet without an update time gets the word null as its text, not an empty string.
    EXPECT_EQ(it->second, (SheetSummaryInfos{71, QStringLiteral("null")}));
}

TEST(SpreadsheetInfosTest, MissingMembersTakeTheirDefaults) {
    // A creation time is supplied because the conversion throws when it has no time to make a
    // revision from.
    const auto infos =
        CloudBackStore::_getSpreadsheetInfoFromDTO(minimalWith(R"(,"createdAt":"2024-01-05T08:00:00Z")"));
    EXPECT_EQ(infos.description, "");
    // The language is the one text member here whose default is not empty.
    EXPECT_EQ(infos.language, "en");
    EXPECT_EQ(infos.userPermission, "");
    EXPECT_TRUE(infos.sheets.empty());
}

TEST(SpreadsheetInfosTest, RevisionIsTheUpdateTimeElseTheCreationTime) {
    struct Case {
        const char* members;
        const char* revision;  // nullptr: the conversion fails
    };
    // Worked case: 00:00:00.0004 at +02:00 is 22:00 on the day before in UTC, and 0.4 ms is 0 ms
    // plus 400 microseconds, hence 2024-01-31 22:00:00.000400Z.
    const Case cases[] = {
        {R"(,"createdAt":"2024-01-05T08:00:00Z")", "2024-01-05 08:00:00.000Z"},
        {R"(,"createdAt":"2024-01-05T08:00:00Z","updatedAt":"2024-02-01T00:00:00.5Z")", "2024-02-01 00:00:00.500Z"},
        // The same instant in another zone gives the same text.
        {R"(,"updatedAt":"2024-02-01T01:00:00.500+01:00")", "2024-02-01 00:00:00.500Z"},
        {R"(,"updatedAt":"2024-02-01T00:00:00.500")", "2024-02-01 00:00:00.500Z"},
        // Microseconds are written only when not zero; finer digits are dropped, never rounded.
        {R"(,"updatedAt":"2024-02-01T00:00:00.123456Z")", "2024-02-01 00:00:00.123456Z"},
        {R"(,"updatedAt":"2024-02-01T00:00:00.123457Z")", "2024-02-01 00:00:00.123457Z"},
        {R"(,"updatedAt":"2024-02-01T00:00:00.9999999")", "2024-02-01 00:00:00.999999Z"},
        {R"(,"updatedAt":"2024-02-01T00:00:00.0004+02:00")", "2024-01-31 22:00:00.000400Z"},
        {R"(,"updatedAt":"2024-02-01T00:00:00.123000Z")", "2024-02-01 00:00:00.123Z"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const auto dto = minimalWith(c.members);
        if (!c.revision) {
            EXPECT_THROW(CloudBackStore::_getSpreadsheetInfoFromDTO(dto), AppException);
            // The conversion threw, so there is no summary left to compare.
            continue;
        }
        const auto infos = CloudBackStore::_getSpreadsheetInfoFromDTO(dto);
        EXPECT_EQ(infos.revision, c.revision);
        // Rebuilds the text from the time: 2024-02-01T00:00:00.123Z gets a space for its T and
        // loses its Z, leaving 23 characters. The revision is cut to 23 as well, because its
        // microseconds are not in revisionTime.
        EXPECT_EQ(infos.revisionTime.toUTC().toString(Qt::ISODateWithMs).replace('T', ' ').chopped(1),
                  infos.revision.left(23));
    }
}

// Sheets are keyed by name, so three sheets named A, B, A leave two entries.
TEST(SpreadsheetInfosTest, ARepeatedSheetNameKeepsItsFirstPlaceWithTheLaterValues) {
    const auto infos = CloudBackStore::_getSpreadsheetInfoFromDTO(minimalWith(
        R"(,"createdAt":"2024-01-05T08:00:00Z","sheets":[{"id":1,"name":"A","orderIndex":0,"updatedAt":"2024-01-01T00:00:00Z"},)"
        R"({"id":2,"name":"B","orderIndex":1},{"id":3,"name":"A","orderIndex":2}])"));
    ASSERT_EQ(infos.sheets.size(), 2u);
    EXPECT_EQ(infos.sheets.begin()->first, "A");
    // The later A replaces the whole value. It has no update time, so the first one's time is gone
    // too and the text is null.
    EXPECT_EQ(infos.sheets.begin()->second, (SheetSummaryInfos{3, QStringLiteral("null")}));
    EXPECT_EQ(infos.sheets.at(QStringLiteral("B")).id, 2);
}

}  // namespace
