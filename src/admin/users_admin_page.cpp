#include "admin/users_admin_page.h"

#include "l10n/app_localizations.h"

namespace gridlark {

UsersAdminPage::UsersAdminPage(std::shared_ptr<CloudAccount> /*account*/) {
    setObjectName(QStringLiteral("usersAdminPage"));
    setWindowTitle(lookupAppLocalizations(QStringLiteral("en"))->usersAdminTitle());
}

}  // namespace gridlark
