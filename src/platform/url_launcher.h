#pragma once
#include <QList>
#include <QUrl>
#include <memory>

namespace gridlark {

// Opens a URL (or a local file URL) with the system's handler.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // True when an application took the URL.
    virtual bool openExternal(const QUrl& url) = 0;
};

// The launcher in use: the one installed, else the desktop's. The tests' entry installs a
// recording launcher, so that nothing leaves a test process.
std::shared_ptr<UrlLauncher> urlLauncher();
void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher);

// Test seam: records every URL and answers with `nextAnswer` (true unless changed).
class RecordingUrlLauncher : public UrlLauncher {
public:
    bool openExternal(const QUrl& url) override;
    QList<QUrl> opened;
    bool nextAnswer = true;
};

}  // namespace gridlark
