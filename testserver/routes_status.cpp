// Health and the metrics report.
#include "service.h"

#include <httplib.h>

namespace gridlark::server {

// Registers two calls that answer from storage: a health check open to callers without a user,
// whose status code and texts all follow one probe, and a metrics call for users that returns
// stored settings.
void Service::addStatusRoutes() {
    route("GET", "status/health", Auth::None, [this](Call& c) {
        const bool up = storage().healthy();
        // Whole seconds, the fraction dropped: 1,999,999 microseconds give 1.
        const std::int64_t seconds = nowMicros() / 1000000;
        c.send(up ? 200 : 503, ojson{{"status", up ? "UP" : "DOWN"},
                                     {"database", up ? "CONNECTED" : "DISCONNECTED"},
                                     {"timestamp", seconds}});
    });

    route("POST", "metrics/collect", Auth::User, [this](Call& c) {
        const json body = c.body();
        // The values read here are dropped; none reaches the answer or the storage.
        for (const char* key :
             {"platform", "backstoreType", "nbFrontFiles", "nbSyncFiles", "nbDataRequests", "nbFileRequests"})
            optTextOf(body, key);
        const auto tx = storage().direct();
        auto setting = [&tx](const char* key) { return tx->setting(key); };
        // An absent setting, or one that isDigits turns down, gives 10; a stored "30" gives 30.
        auto period = [&](const char* key) {
            const auto text = setting(key);
            return text && isDigits(*text) ? std::stoll(*text) : 10;
        };
        const auto latest = setting("lastAppVersion");
        // A version not stored is sent as null, so the key is present either way.
        c.send(200, ojson{{"dataDuration", period("dataDuration")},
                          {"syncDuration", period("syncDuration")},
                          {"lastAppVersion", latest ? ojson(*latest) : ojson(nullptr)}});
    });
}

}  // namespace gridlark::server
