#pragma once
#include "platform/async.h"

#include <QString>
#include <functional>
#include <optional>

namespace gridlark {

// The major and minor parts of the running application's version, sent with schema writes.
class AppVersion {
public:
    // "2.7.13" gives "2.7"; a version with fewer than two parts is returned unchanged; "0.0"
    // when the version cannot be read. The first result is kept for the life of the process.
    static Task<QString> getMajorMinor();

    // Tests replace where the version is read from (nothing = unreadable); this also forgets
    // the kept result. An empty function restores the platform's version.
    using VersionReader = std::function<std::optional<QString>()>;
    static void setVersionReaderForTest(VersionReader reader);
};

}  // namespace gridlark
