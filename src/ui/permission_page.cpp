/*
 * Builds a parentless widget that carries an object name and a window title from the English
 * catalogue.
 */
#include "ui/permission_page.h"

#include "l10n/app_localizations.h"

namespace gridlark {

PermissionPage::PermissionPage(std::shared_ptr<CloudBackStore> /*backStore*/, QString /*spreadsheetId*/) {
    setObjectName(QStringLiteral("permissionPage"));
    setWindowTitle(lookupAppLocalizations(QStringLiteral("en"))->permissionsTitle());
}

}  // namespace gridlark
