// What each call of the client reads of an answer at most, sized for what the call carries: a
// broken or hostile service that announces gigabytes gets a clear refusal, never the
// application's memory.
#include "cloud_test_support.h"

#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/media_service.h"
#include "store/back/impl/cloud/sheet_data_service.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/impl/cloud/user_spreadsheets_service.h"

#include <atomic>
#include <functional>

using namespace gridlark;
using namespace gridlark::test;

namespace answer_bounds_test {

class AnswerBoundsTest : public CloudTest {};

// Each answer announces far more than its call can carry and then stops: a call that took the
// length would wait for the rest and fail on the closed connection, as if the network had.
TEST_F(AnswerBoundsTest, EachCallRefusesAnAnswerFarPastWhatItCarries) {
    std::atomic<qint64> announced{0};
    service.handleAll([&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(std::size_t(announced.load()), "application/json",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     return sink.write("[", 1);
                                 });
    });
    struct Case {
        const char* call;
        qint64 announced;
        std::function<void()> make;
    };
    constexpr qint64 kMB = qint64(1) << 20;
    const Case cases[] = {
        // A sheet's rows: more than the application could hold once read.
        {"full sync", 1536 * kMB, [&] { waitTask(SheetSyncService(account).sync(std::nullopt, std::nullopt, 7)); }},
        {"import's rows", 1536 * kMB,
         [&] { waitTask(SheetDataService(account).extractImport(7, QByteArrayLiteral("PK"))); }},
        // One file: far more than any file uploaded.
        {"media", 300 * kMB, [&] { waitTask(MediaService(account).downloadMedia(3, 4, std::nullopt)); }},
        {"small image", 300 * kMB,
         [&] { waitTask(MediaService(account).downloadMedia(3, 4, QStringLiteral("thumbnail"))); }},
        {"report", 200 * kMB,
         [&] { waitTask(SheetDataService(account).generatePdf(7, QStringLiteral("<p>x</p>"), {})); }},
        // Archives, held whole until saved.
        {"spreadsheet archive", 3072 * kMB, [&] { waitTask(UserSpreadsheetsService(account).exportToZip(3)); }},
        {"sheet archive", 3072 * kMB,
         [&] { waitTask(SheetDataService(account).buildExportZip(7, QStringLiteral("a,b"), {})); }},
        // Names and lists.
        {"list of spreadsheets", 100 * kMB,
         [&] { waitTask(UserSpreadsheetsService(account).getUserSpreadsheets(std::nullopt)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        announced = c.announced;
        try {
            c.make();
            ADD_FAILURE() << "the answer was taken";
        } catch (const AnswerTooLargeException& e) {
            EXPECT_LT(e.limitBytes, c.announced);
            EXPECT_TRUE(e.toString().contains(QString::number(e.limitBytes >> 20) + QStringLiteral(" MB")))
                << e.toString().toStdString();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "failed otherwise: " << e.what();
        }
    }
}

}  // namespace answer_bounds_test
