#pragma once
// The one modal dialog through which a user reaches an account of the service, in six modes:
// signing in, signing up, verifying the address from the mailed link, setting the first
// password, asking for a reset mail and setting a new password from the reset link. The
// service is called from here for every step except the sign-in itself, which is the opener's
// callback.
#include "platform/async.h"
#include "store/back/cloud_client.h"

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace gridlark {

class AuthService;
class LabeledField;
enum class AuthPiece;
struct AuthModeTexts;

class AuthDialog : public QDialog {
    Q_OBJECT
public:
    AuthDialog(AuthDialogParams params, QWidget* parent);
    ~AuthDialog() override;

    // The pattern an e-mail address must match in sign-up and reset requests.
    static bool isValidEmail(const QString& text);

    AuthMode mode() const { return mode_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& errorMessage() const { return error_; }
    const std::optional<QString>& successMessage() const { return success_; }
    QString identifier() const { return identifier_; }

    void switchMode(AuthMode mode);
    Task<void> signIn();
    Task<void> signUp();
    Task<void> resendVerification();
    Task<void> verifyEmail();
    Task<void> setPassword();
    Task<void> forgotPassword();
    Task<void> resetPassword();
    Task<void> notYou();

    // A click outside never closes it; Escape does only when the opener allows it.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The mode's form for the state of its calls, as the table in the source lays it out.
    void rebuild();
    void addPiece(AuthPiece piece, const AuthModeTexts& texts, QVBoxLayout* v);
    // As tall as the current form needs, within the screen.
    void fitHeight();
    void setBusy(bool busy);
    void fail(std::exception_ptr error);
    // One call to the service with the dialog busy: `done` takes its reply, a failure is shown.
    template <typename Reply, typename Done>
    Task<void> whileBusy(Task<Reply> call, Done done);
    QString language() const;
    // Validation of the fields shown; false when one refuses.
    bool validate();

    AuthDialogParams params_;
    AuthMode mode_;
    QString identifier_;
    QString password_;
    QString confirm_;
    QString username_;
    bool busy_ = false;
    // Set while a sign-in runs: its refusal puts the keyboard back into the password field.
    bool refocusPassword_ = false;
    std::optional<QString> error_;
    std::optional<QString> success_;
    std::optional<QString> verificationToken_;
    std::optional<QString> resetToken_;
    std::optional<QString> verifiedEmail_;
    bool remembered_ = false;
    bool firstShown_ = false;
    std::unique_ptr<AuthService> auth_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    LabeledField* identifierField_ = nullptr;
    LabeledField* passwordField_ = nullptr;
    LabeledField* confirmField_ = nullptr;
};

// The host through which the cloud client opens the dialog over the home screen's window.
class WidgetAuthDialogHost : public AuthDialogHost {
public:
    std::shared_ptr<AuthDialogHandle> open(QPointer<QObject> context, AuthDialogParams params) override;
    // The dialog shown last, while it is open (tests drive it).
    static QPointer<AuthDialog> lastOpened();
};

}  // namespace gridlark
