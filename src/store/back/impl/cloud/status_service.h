#pragma once
// Asks the service whether it and its database are up. Needs no sign-in, waits at most 5 seconds
// and never fails: every failure answers false with one debug line. It passes through no call
// frame, so it never flags a sign-in nor tells the home screen anything itself.
#include "platform/async.h"
#include "platform/json_fwd.h"

#include <QString>
#include <chrono>

namespace gridlark {

struct StatusResponse {
    QString status = QStringLiteral("DOWN");
    QString database = QStringLiteral("DISCONNECTED");

    bool isUp() const { return status == QLatin1String("UP"); }
    bool isDatabaseConnected() const { return database == QLatin1String("CONNECTED"); }

    // "status" and "database": strings, or absent or null for the defaults; "timestamp" (not
    // kept): an integer, absent or null. Any other type throws.
    static StatusResponse fromJson(const Json& object);
};

class StatusService {
public:
    static StatusService& _instance();
    StatusService(const StatusService&) = delete;
    StatusService& operator=(const StatusService&) = delete;

    static constexpr std::chrono::seconds kTimeout{5};

    // True when the service answers 200 or 503 with status "UP" and database "CONNECTED".
    Task<bool> checkHealth();

private:
    StatusService() = default;
};

}  // namespace gridlark
