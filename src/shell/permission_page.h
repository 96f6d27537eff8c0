#pragma once
// Who may use the current spreadsheet and at which level: grants listed, added by e-mail and
// revoked after a question; system administrators also switch the public access.
#include "platform/async.h"
#include "store/back/cloud_client.h"

#include <QList>
#include <QPointer>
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
class Session;
struct ServiceCallPage;

class PermissionPage : public QWidget {
    Q_OBJECT
public:
    // `session`: the home screen's; an administrator of the service also sees the public switch.
    PermissionPage(std::shared_ptr<CloudBackStore> backStore, QString spreadsheetId, const Session* session = nullptr);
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
    // The page while a grant or a revocation runs.
    ServiceCallPage busyPage();
    Task<void> loadPublicStatus();

    bool serviceAdmin() const;

    std::shared_ptr<CloudBackStore> backStore_;
    QPointer<const Session> session_;
    QString id_;
    std::optional<QList<SpreadsheetPermissionDTO>> permissions_;
    bool loading_ = true;
    QString error_;
    // The last load of the list failed (not an action): the page offers to load it again.
    bool loadFailed_ = false;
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
