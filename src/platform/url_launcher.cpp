#include "platform/url_launcher.h"

#include <QDesktopServices>

namespace gridlark {

namespace {
class DesktopUrlLauncher : public UrlLauncher {
public:
    bool openExternal(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

std::shared_ptr<UrlLauncher>& installed() {
    static std::shared_ptr<UrlLauncher> launcher;
    return launcher;
}
}  // namespace

std::shared_ptr<UrlLauncher> urlLauncher() {
    if (installed()) return installed();
    static auto desktop = std::make_shared<DesktopUrlLauncher>();
    return desktop;
}

void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher) { installed() = std::move(launcher); }

bool RecordingUrlLauncher::openExternal(const QUrl& url) {
    opened.append(url);
    return nextAnswer;
}

}  // namespace gridlark
