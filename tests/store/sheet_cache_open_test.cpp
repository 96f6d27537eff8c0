// The sheet cache's open: readers that await it before or after it ends learn the same outcome,
// and a reader of a failed open gets that failure even when a new open began before it resumed.
#include "support/test_support.h"

#include "errors/app_exception.h"
#include "store/async/sheet_cache.h"

#include <QCoreApplication>
#include <stdexcept>

namespace gridlark::test {
namespace sheet_cache_open_test {

struct Reader {
    bool done = false;
    std::optional<QString> error;  // the failure's text when opened() threw
};

Task<void> readAfterOpen(SheetCache& cache, std::shared_ptr<Reader> reader) {
    try {
        co_await cache.opened();
    } catch (const std::exception& e) {
        reader->error = errorText(e);
    }
    reader->done = true;
}

std::shared_ptr<Reader> startReader(SheetCache& cache) {
    auto reader = std::make_shared<Reader>();
    spawn(readAfterOpen(cache, reader));
    return reader;
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Waits, without a time limit of its own, until the reader resumed.
void finish(const std::shared_ptr<Reader>& reader) { detail::pumpUntil(reader->done, std::chrono::seconds(20)); }

TEST(SheetCacheOpen, ReadersBeforeAndAfterTheEndLearnItsOutcome) {
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case& c : {Case{"finished", false}, Case{"failed", true}}) {
        SCOPED_TRACE(c.name);
        SheetCache cache;
        cache.beginOpen();
        auto early = startReader(cache);
        settle();
        EXPECT_FALSE(early->done) << "the open has not ended";
        if (c.fails) {
            cache.failOpen(std::make_exception_ptr(AppException(QStringLiteral("no such sheet"))));
        } else {
            cache.finishOpen();
        }
        auto late = startReader(cache);
        finish(early);
        finish(late);
        for (const auto& reader : {early, late}) {
            if (c.fails) {
                EXPECT_EQ(reader->error, QStringLiteral("no such sheet"));
            } else {
                EXPECT_FALSE(reader->error.has_value()) << reader->error->toStdString();
            }
        }
    }
}

TEST(SheetCacheOpen, AReaderOfAFailedOpenGetsItsFailureWhenANewOpenFollowsAtOnce) {
    SheetCache cache;
    cache.beginOpen();
    auto first = startReader(cache);
    cache.failOpen(std::make_exception_ptr(AppException(QStringLiteral("service down"))));
    // Before the first reader resumed: a retry begins and a reader of it waits for its end.
    cache.beginOpen();
    auto second = startReader(cache);
    finish(first);
    EXPECT_EQ(first->error, QStringLiteral("service down"));
    settle();
    EXPECT_FALSE(second->done);
    cache.finishOpen();
    finish(second);
    EXPECT_FALSE(second->error.has_value());
}

TEST(SheetCacheOpen, ReadersStillWaitingWhenTheSpreadsheetClosesAreLetGoWithAnError) {
    auto cache = std::make_unique<SheetCache>();
    cache->beginOpen();
    auto reader = startReader(*cache);
    cache.reset();
    finish(reader);
    EXPECT_TRUE(reader->error.has_value());
}

}  // namespace sheet_cache_open_test
}  // namespace gridlark::test
