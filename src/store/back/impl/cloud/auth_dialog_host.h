#pragma once
// How the cloud client opens the sign-in dialog without depending on widgets: the window
// installs a host that builds the real dialog; tests install a scripted one. With none
// installed, opening fails.
#include "platform/async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

enum class AuthMode { signIn, signUp, verifyEmail, setPassword, forgotPassword, resetPassword };

QString toString(AuthMode mode);

struct AuthDialogParams {
    // Signs in with the identifier and the password; fails to refuse.
    std::function<Task<void>(QString identifier, QString password)> onSignIn;
    // An account was created but the automatic sign-in failed: user name, e-mail.
    std::function<void(QString username, QString email)> onSignUpComplete;
    // A password was reset but the automatic sign-in was not done.
    std::function<void()> onPasswordResetDone;
    AuthMode initialMode = AuthMode::signIn;
    std::optional<QString> verificationToken;
    std::optional<QString> resetToken;
    // The identifier of the last sign-in, offered again.
    std::optional<QString> loginCredential;
    // Called after "Not you?".
    std::function<void()> onNotYou;
    bool closableByTapOutside = false;
    // The secret store failed or did not answer while the dialog was prepared: the dialog opens
    // with a warning that the session will not be kept.
    bool keyringUnavailable = false;
};

// An open dialog.
class AuthDialogHandle {
public:
    virtual ~AuthDialogHandle() = default;
    virtual void close() = 0;
};

class AuthDialogHost {
public:
    virtual ~AuthDialogHost() = default;
    // Shows the dialog over the context and returns once it is shown.
    virtual std::shared_ptr<AuthDialogHandle> open(QPointer<QObject> context, AuthDialogParams params) = 0;

    static void install(std::shared_ptr<AuthDialogHost> host);
    static std::shared_ptr<AuthDialogHost> installed();
};

}  // namespace gridlark
