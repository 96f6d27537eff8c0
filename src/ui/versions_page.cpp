/*
 * Constructs the page object and gives it the object name by which findChild can locate it.
 */
#include "ui/versions_page.h"

#include "l10n/app_localizations.h"

namespace gridlark {

VersionsPage::VersionsPage(std::shared_ptr<CloudBackStore>, QString, QString, std::function<Task<void>()>,
                           std::function<Task<bool>()>) {
    setObjectName(QStringLiteral("versionsPage"));
}

}  // namespace gridlark
