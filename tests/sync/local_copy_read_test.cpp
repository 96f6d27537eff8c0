// A sheet whose local copy is gone or torn (the application stopped while it was written, a disk
// hiccup) is read whole from the service: changes since the version read earlier would stand for
// the whole sheet, and that empty sheet would then be saved as its copy.
#include "sync/live_fixture.h"

#include "platform/environment.h"
#include "store/files/atomic_file.h"
#include "store/files/local_names.h"

#include <QFile>
#include <QTemporaryDir>

namespace gridlark::test {
namespace local_copy_read_test {

class LocalCopyRead : public LiveFixture {
public:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        setAppDataDirOverride(folder.path());
        LiveFixture::SetUp();
    }
    void TearDown() override {
        LiveFixture::TearDown();
        setAppDataDirOverride(QString());
    }

    QTemporaryDir folder;
};

QStringList rowTexts(const SheetGrid& grid) {
    QStringList out;
    for (const QStringList& row : grid) out << rowText(row);
    return out;
}

TEST_F(LocalCopyRead, AMissingOrTornCopyIsReadWholeAndSavedWhole) {
    const QString sheet = QStringLiteral("CLIENTS");
    LiveClient& client = openClient(std::make_shared<FileStore>(QString::number(spreadsheetId)));
    const QString path = LocalNames::childPath(appDataDir() + QLatin1Char('/') + QString::number(spreadsheetId),
                                               LocalNames::kSheetPrefix + sheet);
    const QStringList service = serviceRows(sheet);
    ASSERT_GT(service.size(), 1);

    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { AtomicFile::remove(path); }},
        {"cut in the middle",
         [&] {
             const QByteArray whole = AtomicFile::read(path).value_or(QByteArray());
             ASSERT_GT(whole.size(), 2);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(whole.left(whole.size() / 2));
         }},
        {"empty",
         [&] {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waits for any save still writing the copy, so that the damage is the last word.
        ASSERT_TRUE(waitTask(client.files->loadSheetFile(sheet)).has_value());
        c.damage();
        const int wholeReads = client.store().syncStats.full;

        waitTask(client.store()._updaleLocalSheetDatas(sheet), std::chrono::seconds(30));

        EXPECT_EQ(client.rows(sheet), service);
        // The version read earlier was not used: the sheet came whole.
        EXPECT_EQ(client.store().syncStats.full, wholeReads + 1);
        const std::optional<SheetGrid> saved = waitTask(client.files->loadSheetFile(sheet));
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(rowTexts(*saved), service);
    }
}

}  // namespace
}  // namespace gridlark::test
