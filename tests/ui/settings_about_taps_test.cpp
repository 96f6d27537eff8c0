// Five quick clicks on "About" show the developer section; the series is timed on the clock that
// never goes back, so a wall clock set back an hour does not join clicks made minutes apart.
#include "support/test_support.h"
#include "settings/settings_route.h"

#include <chrono>

namespace settings_about_taps_test {

using namespace gridlark;
using namespace std::chrono_literals;
using gridlark::test::ScopedVirtualClock;

TEST(SettingsAboutTaps, FiveClicksWithinThreeSecondsMakeASeriesWhateverTheWallClockDoes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        bool setBack;
        bool shown;
    };
    const Case cases[] = {
        {"quick", 500ms, false, true},
        {"quick, the wall clock set back", 500ms, true, true},
        {"slow", 10s, false, false},
        {"slow, the wall clock set back", 10s, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualClock clock;
        SettingsRoute page(nullptr, nullptr);
        clock.clock().now_ += 60'000;
        if (c.setBack) clock.clock().setBack(1h);
        for (int tap = 0; tap < 5; ++tap) {
            if (tap) clock.clock().now_ += c.gap.count();
            page.tapAbout();
        }
        EXPECT_EQ(page.developerShown(), c.shown);
    }
}

}  // namespace settings_about_taps_test
