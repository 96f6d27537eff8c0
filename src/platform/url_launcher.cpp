/*
 * Opens URLs through the installed launcher, or through one shared desktop launcher that asks
 * QDesktopServices when none is installed.
 */
#include "platform/url_launcher.h"

#include <QDesktopServices>

namespace gridlark {

namespace {
class DesktopUrlLauncher : public UrlLauncher {
public:
    bool openExternal(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

std::shared_ptr<UrlLauncher>& installedLauncher() {
    static std::shared_ptr<UrlLauncher> launcher;
    return launcher;
}
}  // namespace

std::shared_ptr<UrlLauncher> urlLauncher() {
    // Looked up on each call, so installing null brings the desktop launcher back.
    if (installedLauncher()) return installedLauncher();
    static auto desktop = std::make_shared<DesktopUrlLauncher>();
    return desktop;
}

void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher) { installedLauncher() = std::move(launcher); }

bool RecordingUrlLauncher::openExternal(const QUrl& url) {
    // The URL is recorded whatever the answer, false included.
    opened.append(url);
    return nextAnswer;
}

}  // namespace gridlark
