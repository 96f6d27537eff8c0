#pragma once
// A spreadsheet opened from a copy of a folder fixture, with a service that cannot be reached
// unless told otherwise.
#include "platform/environment.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/front/front_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace gridlark::test {

class StoreFixture : public ::testing::Test {
protected:
    static inline const QString kId = QStringLiteral("4242");

    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        const QDir source(fixturePath(fixtureFolder()));
        QDir().mkpath(folder());
        for (const QString& name : source.entryList(QDir::Files)) {
            ASSERT_TRUE(QFile::copy(source.filePath(name), folder() + QLatin1Char('/') + name));
        }
    }
    void TearDown() override {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        setAppDataDirOverride(QString());
    }

    // The folder copied as the spreadsheet's local folder.
    virtual QString fixtureFolder() const { return QStringLiteral("store/projects"); }

    QString folder() const { return appData_.path() + QLatin1Char('/') + kId; }
    bool folderExists() const { return QDir(folder()).exists(); }

    // Opens the copied folder and waits until every sheet is cached.
    void open(bool waitForSheets = true) {
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{kId}, std::make_shared<FileStore>(kId));
        if (waitForSheets) waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable());
    }

    std::shared_ptr<FakeBackStore> back = offline();

private:
    static std::shared_ptr<FakeBackStore> offline() {
        auto fake = std::make_shared<FakeBackStore>();
        fake->available = false;
        return fake;
    }

protected:
    std::shared_ptr<FrontStore> front;

private:
    QTemporaryDir appData_;
};

}  // namespace gridlark::test
