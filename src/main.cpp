// The process entry: the application body runs inside a guard that logs whatever escapes it.
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "store/back/impl/cloud/url_service.h"
#include "ui/app_startup.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
    gridlark::GuardedApplication app(argc, argv);
    gridlark::installNativeFileDialogs();
    // "--service-address ORIGIN": the service to talk to (scripts/run passes its local one).
    const QStringList arguments = QApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--service-address")); at >= 0 && at + 1 < arguments.size())
        gridlark::Preferences::setString(gridlark::UrlService::kAddressSetting, arguments.at(at + 1));
    try {
        const auto window = gridlark::startApplication();
        return QApplication::exec();
    } catch (...) {
        gridlark::handleError(std::current_exception());
        return 1;
    }
}
