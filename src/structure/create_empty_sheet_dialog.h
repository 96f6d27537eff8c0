#pragma once
// Asks for the label of a new, empty sheet and runs the creation its caller supplies while it
// stays open, so that a failure shows inside the dialog and the user can correct the label and
// try again.
#include "platform/async.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <optional>

class QPushButton;

namespace gridlark {

class BusyButton;
class LabeledField;
class MessageBox;

class CreateEmptySheetDialog : public QDialog {
    Q_OBJECT
public:
    // Completes when the sheet exists; fails with the reason otherwise.
    using OnCreate = std::function<Task<void>(QString label)>;

    CreateEmptySheetDialog(OnCreate onCreate, QStringList existingLabels, QWidget* parent = nullptr);

    // Opens the dialog; completes with the trimmed label once created, nothing when cancelled.
    static Task<std::optional<QString>> ask(QWidget* parent, OnCreate onCreate, QStringList existingLabels);

    // The label check; the empty text when it passes.
    static QString validate(const QString& text, const QStringList& existingLabels, const class AppLocalizations& loc);

    Task<void> _submit();
    bool busy() const { return busy_; }
    std::optional<QString> result() const { return result_; }
    LabeledField* labelField() const { return label_; }
    MessageBox* errorBox() const { return error_; }
    BusyButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void setBusy(bool busy);

    OnCreate onCreate_;
    QStringList existingLabels_;
    bool busy_ = false;
    std::optional<QString> result_;
    LabeledField* label_;
    MessageBox* error_;
    QPushButton* cancel_;
    BusyButton* create_;
};

}  // namespace gridlark
