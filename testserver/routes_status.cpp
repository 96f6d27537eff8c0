// Health and the metrics report.
#include "service.h"

#include <httplib.h>

namespace gridlark::server {

void Service::addStatusRoutes() {
    route("GET", "status/health", Auth::None, [this](Call& c) {
        bool up = false;
        try {
            up = db().queryInt("SELECT COUNT(*) FROM sqlite_master").has_value();
        } catch (const DbError&) {
        }
        const std::int64_t seconds = nowMicros() / 1000000;
        c.send(up ? 200 : 503, ojson{{"status", up ? "UP" : "DOWN"}, {"database", up ? "CONNECTED" : "DISCONNECTED"},
                                     {"timestamp", seconds}});
    });

    route("POST", "metrics/collect", Auth::User, [this](Call& c) {
        const json body = c.body();
        for (const char* key : {"platform", "backstoreType", "nbFrontFiles", "nbSyncFiles", "nbDataRequests", "nbFileRequests"})
            optTextOf(body, key);
        auto setting = [this](const char* key) -> std::optional<std::string> {
            Stmt s = db().prepare("SELECT value FROM settings WHERE key = ?");
            s.bind(1, key);
            if (!s.step()) return std::nullopt;
            return s.optText(0);
        };
        auto period = [&](const char* key) {
            const auto text = setting(key);
            return text && isDigits(*text) ? std::stoll(*text) : 10;
        };
        const auto latest = setting("lastAppVersion");
        c.send(200, ojson{{"dataDuration", period("dataDuration")}, {"syncDuration", period("syncDuration")},
                          {"lastAppVersion", latest ? ojson(*latest) : ojson(nullptr)}});
    });
}

}  // namespace gridlark::server
