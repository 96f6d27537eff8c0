/*
 * Checks small utilities against fixed tables of input and expected result: random ids, the
 * application version, date parsing and formatting, file names, and the delivery of a generated
 * file. Asynchronous calls are run to their end with waitTask, so the checks after them see the
 * finished state. The version reader, the device locale and the file dialogs are replaced through
 * setters whose effect outlasts one check, so the tests that set them also put a neutral value
 * back. File delivery runs against a scripted dialog and a temporary directory.
 */
#include "platform/device_locale.h"
#include "platform/environment.h"
#include "platform/file_dialogs.h"
#include "platform/locale_format.h"
#include "support/test_support.h"
#include "utils/app_version.h"
#include "utils/date_formatter.h"
#include "utils/generated_file_delivery.h"
#include "utils/random_id.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

namespace gridlark {
namespace utils_test {

TEST(RandomId, SixCharactersOfTheAlphabetSpreadOverAllOfIt) {
    EXPECT_EQ(RandomId::alphabet().size(), 63);
    QSet<QChar> seen;
    QSet<QString> ids;
    for (int i = 0; i < 2000; ++i) {
        QString id = RandomId::generate();
        ASSERT_EQ(id.size(), 6);
        for (QChar c : id) {
            // ASSERT leaves the test at the first foreign character, so a broken generator does
            // not report the same failure thousands of times.
            ASSERT_TRUE(RandomId::alphabet().contains(c)) << id.toStdString();
            seen.insert(c);
        }
        ids.insert(id);
    }
    // 2000 ids of 6 characters make 12000 draws, about 190 for each of the 63 characters if they
    // are equally likely, so a missing one points to a wrong range rather than bad luck.
    EXPECT_EQ(seen.size(), 63);  // every character is drawn, "_" and "0" included
    // Up to nine repeats are tolerated because the ids are random. With 63^6, about 62 billion,
    // possible ids, even one repeat is improbable.
    EXPECT_GT(ids.size(), 1990);
    // Two generators with one seed are needed because drawing advances a generator. Equal results
    // show that the string depends on nothing but the generator passed in.
    QRandomGenerator a(42), b(42);
    EXPECT_EQ(RandomId::_getRandomString(a), RandomId::_getRandomString(b));
}

TEST(AppVersion, MajorMinorIsReadOnceAndKept) {
    struct Case {
        std::optional<QString> version;
        const char* majorMinor;
    };
    const Case cases[] = {{QStringLiteral("2.7.13"), "2.7"},
                          {QStringLiteral("3"), "3"},
                          {QStringLiteral("1.0"), "1.0"},
                          {std::nullopt, "0.0"}};
    for (const auto& c : cases) {
        int reads = 0;
        // The reader captures reads and c by reference, so it must be replaced before they go out
        // of scope: the next case does so, and the empty reader after the loop replaces the last
        // one. Setting a reader must also drop the value kept so far, or the second case would
        // still answer "2.7".
        AppVersion::setVersionReaderForTest([&] {
            ++reads;
            return c.version;
        });
        EXPECT_EQ(waitTask(AppVersion::getMajorMinor()), c.majorMinor);
        EXPECT_EQ(waitTask(AppVersion::getMajorMinor()), c.majorMinor);
        // Two calls and one read: the second answer comes from the kept value. This holds for the
        // nullopt case too, where "0.0" is kept.
        EXPECT_EQ(reads, 1);
    }
    AppVersion::setVersionReaderForTest({});
    // section keeps the first two dot-separated parts, so "2.7.13" would give "2.7".
    EXPECT_EQ(waitTask(AppVersion::getMajorMinor()), appVersion().section('.', 0, 1));
}

TEST(DateFormatter, ParsesServiceDatesAsUtc) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-01T10:00:00", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00.000Z"},
        {"2024-03-01T10:00:00-02:30", "2024-03-01T12:30:00.000Z"},
        {"2024-03-01T10:00:00.123456", "2024-03-01T10:00:00.123Z"},
        {"2024-03-01 10:00", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01", "2024-03-01T00:00:00.000Z"},
    };
    // A text without an offset is taken as UTC, and an offset is subtracted: 10:00+02:00 is 08:00Z
    // and 10:00-02:30 is 12:30Z. Digits beyond milliseconds are cut.
    for (const auto& [text, iso] : cases) {
        QDateTime read = DateFormatter::parseAsUtc(text);
        EXPECT_EQ(read.timeSpec(), Qt::UTC) << text;
        EXPECT_EQ(read.toString(Qt::ISODateWithMs), iso) << text;
    }
    // ISO years are astronomical: 0000 is 1 BC, QDate's year -1.
    EXPECT_EQ(DateFormatter::parseAsUtc("0000-03-01T10:00:00Z").date(), QDate(-1, 3, 1));
    // The year shifts by one below 1: ISO -0024 is 25 BC, which QDate writes as -25, while 0001
    // stays 1.
    EXPECT_EQ(DateFormatter::parseAsUtc("-0024-03-01").date(), QDate(-25, 3, 1));
    EXPECT_EQ(DateFormatter::parseAsUtc("0001-03-01").date(), QDate(1, 3, 1));
    // Unreadable text must throw rather than yield an invalid QDateTime; this covers empty text, a
    // month or hour out of range and an offset with a single digit.
    for (const char* bad : {"", "yesterday", "2024-13-01T10:00:00", "2024-03-01T25:00:00", "2024-03-01T10:00:00+2"})
        EXPECT_THROW(DateFormatter::parseAsUtc(bad), FormatError) << bad;
}

TEST(DateFormatter, FormatsLocalTimeInTheDevicesDatePattern) {
    EXPECT_EQ(DateFormatter::formatUtcDate(std::nullopt), "");
    QDateTime utc(QDate(2024, 3, 9), QTime(14, 5), Qt::UTC);
    // The expected text is built from the machine's own local time, so the test holds in any time
    // zone. At UTC+10, for example, 14:05 on 9 March is already 00:05 on the 10th.
    QDateTime local = utc.toLocalTime();
    QString time = local.time().toString("HH:mm");
    const std::pair<const char*, const char*> cases[] = {
        {"en", "MM/dd/yyyy"}, {"de", "MM/dd/yyyy"}, {"fr", "dd/MM/yyyy"}};
    // Day 9 and month 3 differ, so swapping them shows: where local time is UTC, "en" gives
    // 03/09/2024 14:05 and "fr" gives 09/03/2024 14:05.
    for (const auto& [device, pattern] : cases) {
        setDeviceLocale(device);
        EXPECT_EQ(DateFormatter::formatUtcDate(utc), local.date().toString(pattern) + " " + time) << device;
    }
    // The loop ends on "fr", which would otherwise stay set for the tests that run after this one.
    setDeviceLocale("en");
}

// A separator, reserved sign or control character becomes one underscore, so the length is kept.
// Windows device names get an underscore after the stem, whatever their case and even with a space
// before the dot, but COM10 and CONSOLE only resemble them. A name of nothing but dots or blanks
// becomes "untitled".
TEST(SanitizeFileName, MakesHostileNamesSafe) {
    const std::pair<const char*, const char*> cases[] = {
        {"Sales 2024", "Sales 2024"},
        {"a/b:c\td", "a_b_c_d"},
        {"<>:\"/\\|?*", "_________"},
        {"line\nbreak\x01", "line_break_"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"Été café", "Été café"},
        {"CON", "CON_"},
        {"con.zip", "con_.zip"},
        {"Lpt9 .pdf", "Lpt9_ .pdf"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"", "untitled"},
        {"..", "untitled"},
        {"  ", "untitled"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(sanitizeFileName(QString::fromUtf8(name)), QString::fromUtf8(safe)) << name;
}

// Gives each test its own scripted dialog, which answers from a queue and records the requests,
// and its own directory, deleted with the fixture.
class DeliverGeneratedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dialogs = std::make_shared<ScriptedFileDialogs>();
        setFileDialogs(dialogs);
    }
    void TearDown() override { setFileDialogs(std::make_shared<ScriptedFileDialogs>()); }
    // A file that cannot be opened reads as a null string, which compares equal to an empty one; a
    // check for empty content would not tell the two apart.
    QString read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    std::shared_ptr<ScriptedFileDialogs> dialogs;
    QTemporaryDir dir;
};

TEST_F(DeliverGeneratedFile, WritesTheChosenFileReplacingAnyOld) {
    QString path = dir.filePath("report.pdf");
    {
        // The inner block closes the file, and so flushes it, before the delivery starts. Its 27
        // bytes are longer than the 8 delivered, so a write that did not truncate would leave a
        // tail behind.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older and longer content");
    }
    // The answer must be queued before the call, since no user is there to choose a path.
    dialogs->nextAnswers.push_back(path);
    auto result = waitTask(deliverGeneratedFile("%PDF-1.7", "pdf", "Sales.pdf", "Generate PDF"));
    EXPECT_EQ(result, FileDeliveryResult::delivered);
    EXPECT_EQ(read(path), "%PDF-1.7");
    ASSERT_EQ(dialogs->saveRequests.size(), 1);
    EXPECT_EQ(dialogs->saveRequests[0].title, "Generate PDF");
    EXPECT_EQ(dialogs->saveRequests[0].proposedName, "Sales.pdf");
    EXPECT_EQ(dialogs->saveRequests[0].allowedExtensions, QStringList{"pdf"});
}

TEST_F(DeliverGeneratedFile, CancelWritesNothingAndWriteErrorsReachTheCaller) {
    // nullopt plays the user closing the dialog without choosing; that is a normal result, not an
    // exception.
    dialogs->nextAnswers.push_back(std::nullopt);
    EXPECT_EQ(waitTask(deliverGeneratedFile("x", "zip", "a.zip", "Export data")), FileDeliveryResult::cancelled);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    // The parent folders do not exist, so opening the file for writing fails and the error has to
    // come out of the awaited task.
    dialogs->nextAnswers.push_back(dir.filePath("missing/folder/a.zip"));
    EXPECT_THROW(waitTask(deliverGeneratedFile("x", "zip", "a.zip", "Export data")), FileDeliveryError);
}

}  // namespace
}  // namespace gridlark
