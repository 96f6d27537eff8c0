#pragma once
// Who may use a spreadsheet and at which level; grants and revocations, and the public flag
// for system administrators.
#include <QString>
#include <QWidget>
#include <memory>

namespace gridlark {

class CloudBackStore;

class PermissionPage : public QWidget {
    Q_OBJECT
public:
    explicit PermissionPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId);
};

}  // namespace gridlark
