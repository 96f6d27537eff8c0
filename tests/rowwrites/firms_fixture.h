#pragma once
// A small spreadsheet opened from the in-memory files store, offline, with a recording stand-in
// for the data synchronisation pass.
//   CLIENTS   C1 Acme (logo, main project P1), C2 Bolt, C3 Corp     names unique
//   PROJECTS  P1 Apollo (C1), P2 Zephyr (C1), P3 Mercury (C2)       CODE numbered "PRJ-001"...
//   TASKS     T1 Draw (P1, billed C1), T2 Weld (P2), T3 Paint (P3, billed C2)
//   NOTES     N1 Call back (C1), N2 Visit (C2)
//   INVOICES  I1 (C3)
// Removing a client takes its projects and their tasks (and a project takes the client whose
// main project it is); it empties the client of notes and of billed tasks; an invoice forbids it.
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_update.h"
#include "store/files/web_files_store.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "support/test_support.h"
#include "support/store_parts.h"
#include "support/fixture_rows.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <initializer_list>
#include <qcoro/qcorotimer.h>

namespace gridlark::test {

inline Task<void> discard(Task<QString> task) { co_await std::move(task); }

inline Task<void> countPass(std::shared_ptr<int> passes) {
    ++*passes;
    co_return;
}

// A clock whose time moves only when the test moves it; sleepers wake once it has passed their
// end, or when the clock goes (a sleeper may outlive the test that made it). Not the cloud tests'
// ManualClock, which wakes its sleepers itself: both reach the sync tests, so the names differ.
class SteppedClock : public Clock {
public:
    ~SteppedClock() override { state_->alive = false; }
    Task<void> sleep(std::chrono::milliseconds duration) override {
        return sleepUntil(state_, state_->now + duration.count());
    }
    qint64 nowMs() const override { return state_->now; }
    void advance(std::chrono::milliseconds duration) { state_->now += duration.count(); }

private:
    struct State {
        qint64 now = 1'700'000'000'000;
        bool alive = true;
    };
    static Task<void> sleepUntil(std::shared_ptr<State> state, qint64 end) {
        while (state->alive && state->now < end) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A folder whose disk fills up: queue writes beyond the budget fail.
class FillingFilesStore : public WebFilesStore {
public:
    int queueWritesLeft = 1'000;
    Task<void> saveSheetUpdate(FileUpdate update) override {
        spend();
        co_await WebFilesStore::saveSheetUpdate(std::move(update));
    }
    Task<void> saveMultipleSheetUpdates(QList<FileUpdate> updates) override {
        spend();
        co_await WebFilesStore::saveMultipleSheetUpdates(std::move(updates));
    }

private:
    void spend() {
        if (queueWritesLeft-- <= 0) throw std::runtime_error("disk full");
    }
};

class FirmsFixture : public ::testing::Test {
public:
    void SetUp() override {
        const QDir source(fixturePath(QStringLiteral("rowwrites/firms")));
        for (const QString& name : source.entryList(QDir::Files)) {
            QFile file(source.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            files->setText(name, file.readAll());
        }
        back->available = false;
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QStringLiteral("4242")}, files);
        waitTask(store().waitForStoreCachesAvailable());
        test::StoreParts::synchroniser(store()).synchronizationPass = [passes = passes] { return countPass(passes); };
    }
    void TearDown() override {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        setClock(nullptr);
    }

    AsyncStore& store() { return *front->asyncStoreForTests(); }
    QList<FileUpdate> queue() { return waitTask(files->loadSheetUpdates()); }

    // Every cached sheet as texts, to tell whether anything changed.
    QStringList cacheSnapshot() {
        QStringList lines;
        for (const auto& [sheet, cache] : test::StoreParts::sheetCache(store()).entries()) {
            for (const SheetRow& row : cache.sheetDatas->datas) {
                QStringList cells;
                for (const auto& [code, value] : row) cells << code + QLatin1Char('=') + value.rawValue();
                lines << sheet + QLatin1Char(':') + cells.join(QLatin1Char(','));
            }
        }
        return lines;
    }
    QStringList keys(const char* sheet) {
        QStringList result;
        for (const SheetRow& row : front->getDatas(QString::fromUtf8(sheet))->datas) {
            result << row.at(QStringLiteral("ID")).rawValue();
        }
        return result;
    }
    // The cell's raw text; "<none>" when the row is not cached.
    QString cell(const char* sheet, const QString& key, const char* column) {
        const SheetRow* row = front->getDatas(QString::fromUtf8(sheet))->getDataByPrimaryKey(key);
        return row ? row->at(QString::fromUtf8(column)).rawValue() : QStringLiteral("<none>");
    }
    // Lets started tasks (synchronisation passes, timers) run.
    static void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Runs the event loop until the condition holds or a generous bound passes.
    static bool pumpUntil(const std::function<bool()>& condition) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!condition() && elapsed.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
    }

    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    std::shared_ptr<FakeBackStore> back = std::make_shared<FakeBackStore>();
    std::shared_ptr<FrontStore> front;
    std::shared_ptr<int> passes = std::make_shared<int>(0);
};

}  // namespace gridlark::test

namespace gridlark {
inline void PrintTo(const FileUpdate& update, std::ostream* os) { *os << update.toString().toStdString(); }
}  // namespace gridlark
