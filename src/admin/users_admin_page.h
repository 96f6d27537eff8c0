#pragma once
// The service's accounts for system administrators: paged, filtered, created, modified and
// deleted.
#include <QString>
#include <QWidget>
#include <memory>

namespace gridlark {

class CloudAccount;

class UsersAdminPage : public QWidget {
    Q_OBJECT
public:
    explicit UsersAdminPage(std::shared_ptr<CloudAccount> account);
};

}  // namespace gridlark
