#pragma once
// Replaces the password of the signed-in account: the current one, the new one and its
// confirmation, checked here, then sent in one call.
#include "platform/async.h"

#include <QDialog>
#include <memory>

class QLabel;
class QPushButton;

namespace gridlark {

class BusyButton;
class CloudAccount;
class LabeledField;

class ChangePasswordDialog : public QDialog {
    Q_OBJECT
public:
    ChangePasswordDialog(std::shared_ptr<CloudAccount> account, QWidget* parent);
    ~ChangePasswordDialog() override;
    Task<void> handleChangePassword();
    void reject() override;

private:
    bool validate();
    void setSaving(bool saving);

    std::shared_ptr<CloudAccount> account_;
    bool saving_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    LabeledField* current_;
    LabeledField* next_;
    LabeledField* confirm_;
    QLabel* error_;
    QPushButton* cancel_;
    BusyButton* submit_;
};

}  // namespace gridlark
