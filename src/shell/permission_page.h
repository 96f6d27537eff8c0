#pragma once
// Who may use the current spreadsheet and at which level: grants listed, added by e-mail and
// revoked after a question; system administrators also switch the public access.
#include "platform/async.h"
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QVBoxLayout;

namespace gridlark {

class AppLocalizations;
class BusyButton;
class CloudBackStore;
class LabeledField;

class PermissionPage : public QWidget {
    Q_OBJECT
public:
    PermissionPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId);
    ~PermissionPage() override;

    Task<void> loadData();
    Task<void> loadPermissions();
    Task<void> grantPermission();
    Task<void> revokePermission(SpreadsheetPermissionDTO grant);
    Task<void> togglePublicAccess(bool value);

    const std::optional<QList<SpreadsheetPermissionDTO>>& permissions() const { return permissions_; }
    bool isPublic() const { return public_; }
    QString errorText() const { return error_; }
    static QString levelLabel(const AppLocalizations& loc, PermissionType type);

private:
    void rebuild();
    Task<void> loadPublicStatus();

    std::shared_ptr<CloudBackStore> backStore_;
    QString id_;
    std::optional<QList<SpreadsheetPermissionDTO>> permissions_;
    bool loading_ = true;
    QString error_;
    PermissionType level_ = PermissionType::view;
    bool public_ = false;
    bool toggling_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    LabeledField* email_;
    QComboBox* levels_;
    BusyButton* add_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

}  // namespace gridlark
