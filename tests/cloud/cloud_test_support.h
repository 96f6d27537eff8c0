#pragma once
// What the cloud client's tests share: a live local service the client is pointed at, a signed-in
// account, a recording home screen and a look into the log.
#include "foundation/fake_home_screen.h"
#include "local_service.h"
#include "manual_clock.h"
#include "support/test_support.h"

#include "platform/async.h"
#include "platform/preferences.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "platform/logger.h"

#include <gtest/gtest.h>
#include <memory>

namespace gridlark::test {

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::setString(UrlService::kAddressSetting, service.origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                         QStringLiteral("ROLE_USER"));
    }
    void TearDown() override {
        setClock(nullptr);
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }

    // Installs a clock that moves only when told to.
    ManualClock& manualClock() {
        if (!clock_) {
            clock_ = std::make_shared<ManualClock>();
            setClock(clock_);
        }
        return *clock_;
    }

    static int logLinesWith(const QString& text) {
        int n = 0;
        for (const auto& line : Logger::debugMessages())
            if (line.contains(text)) ++n;
        return n;
    }

    LocalService service;
    FakeHomeScreen home;
    std::shared_ptr<CloudSign> sign = std::make_shared<CloudSign>();
    std::shared_ptr<CloudAccount> account = std::make_shared<CloudAccount>(QStringLiteral("ann@example.com"), sign);

private:
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace gridlark::test
