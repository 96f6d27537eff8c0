#pragma once
// Confirms the deletion of the current spreadsheet and carries it out through the opener's
// callback; a failure is shown in the dialog, which stays open.
#include "platform/async.h"

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

class QPushButton;

namespace gridlark {

class BusyButton;
class MessageBox;

class DeleteSpreadsheetDialog : public QDialog {
    Q_OBJECT
public:
    // Deletes; true when the dialog may close (false: the user kept the spreadsheet).
    using OnDelete = std::function<Task<bool>(QString spreadsheetId)>;

    DeleteSpreadsheetDialog(QString spreadsheetId, QString spreadsheetName, OnDelete onDelete, QWidget* parent);
    ~DeleteSpreadsheetDialog() override;

    static Task<void> show(QWidget* parent, QString spreadsheetId, QString spreadsheetName, OnDelete onDelete);
    Task<void> handleDelete();
    void reject() override;

private:
    void setDeleting(bool deleting);

    QString id_;
    OnDelete onDelete_;
    bool deleting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    MessageBox* error_;
    QPushButton* cancel_;
    BusyButton* delete_;
};

}  // namespace gridlark
