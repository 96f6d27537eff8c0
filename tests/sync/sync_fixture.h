#pragma once
// The firms spreadsheet (see rowwrites/firms_fixture.h) opened online against a service in
// memory that holds the same rows: what the client queues is sent by the drain under test.
#include "rowwrites/firms_fixture.h"

#include "errors/back_store_exceptions.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"
#include "support/store_parts.h"

namespace gridlark::test {

class SyncFixture : public FirmsFixture {
public:
    void SetUp() override {
        FirmsFixture::SetUp();
        if (HasFatalFailure()) return;
        // The service starts with the very rows of the local copy.
        const QDir source(fixturePath(QStringLiteral("rowwrites/firms")));
        for (const QString& name : source.entryList(QDir::Files)) {
            QFile file(source.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const SheetGrid grid = parseSheetGrid(file.readAll());
            const QString code = name.mid(QStringLiteral("_SHEET_").size());
            back->setSheet(code == QLatin1String("META_DATAS") ? FakeBackStore::kMetadatasSheet : code, grid);
        }
        auto metadatas = waitTask(store().getMetadatas());
        for (const auto& [code, descriptor] : metadatas->descriptors) {
            QStringList codes;
            for (const auto& [column, d] : descriptor.columns) codes << column;
            back->setColumns(code, codes, descriptor.primaryKeyColumn);
        }
        back->available = true;
        // The pass a grid write starts is the real drain here.
        test::StoreParts::synchroniser(store()).synchronizationPass = nullptr;
        waitTask(front->checkAndRefresh());
        back->calls.clear();
    }

    // The service's rows of a sheet, each row joined by "|".
    QStringList serviceRows(const char* sheet) {
        QStringList rows;
        for (const QStringList& row : back->sheet(QString::fromUtf8(sheet)).rows) rows << row.join(QLatin1Char('|'));
        return rows;
    }
    // The client's rows of a sheet as the screens see them, in the same form.
    QStringList clientRows(const char* sheet) {
        QStringList rows;
        for (const SheetRow& row : front->getDatas(QString::fromUtf8(sheet))->datas) {
            QStringList cells;
            for (const auto& [code, value] : row) cells << value.rawValue();
            rows << cells.join(QLatin1Char('|'));
        }
        return rows;
    }
    QStringList callsStartingWith(const QString& prefix) const {
        QStringList out;
        for (const QString& call : back->calls)
            if (call.startsWith(prefix)) out << call;
        return out;
    }
    // The drain as the data loop runs it: silent, removals held by their window wait.
    void loopDrain() {
        std::function<Task<void>()> drain = [this]() -> Task<void> {
            Synchroniser& synchroniser = test::StoreParts::synchroniser(store());
            auto service = co_await test::StoreParts::serviceLock(store()).lock();
            const SyncOptions silent{false, false, true};
            co_await synchroniser.pass(false, silent);
        };
        waitTask(drain());
    }
    static int logLinesWith(const QString& text) {
        int n = 0;
        for (const auto& line : Logger::debugMessages())
            if (line.contains(text)) ++n;
        return n;
    }
    void fail(const char* operation, std::exception_ptr error) { back->failNext(QString::fromUtf8(operation), error); }
};

}  // namespace gridlark::test
