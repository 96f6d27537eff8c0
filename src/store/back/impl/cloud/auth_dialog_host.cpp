/*
 * Keeps one dialog host for the whole process, which the client looks up when it needs a dialog,
 * and gives each mode a fixed text.
 */
#include "store/back/impl/cloud/auth_dialog_host.h"

namespace gridlark {

namespace {

// Built on first use and empty until install() fills it, so installed() can return null. The
// reference lets install() replace the host in place.
std::shared_ptr<AuthDialogHost>& current() {
    static std::shared_ptr<AuthDialogHost> host;
    return host;
}

}  // namespace

QString toString(AuthMode mode) {
    switch (mode) {
    case AuthMode::signIn: return QStringLiteral("AuthMode.signIn");
    case AuthMode::signUp: return QStringLiteral("AuthMode.signUp");
    case AuthMode::verifyEmail: return QStringLiteral("AuthMode.verifyEmail");
    case AuthMode::setPassword: return QStringLiteral("AuthMode.setPassword");
    case AuthMode::forgotPassword: return QStringLiteral("AuthMode.forgotPassword");
    case AuthMode::resetPassword: return QStringLiteral("AuthMode.resetPassword");
    }
    return {};
}

void AuthDialogHost::install(std::shared_ptr<AuthDialogHost> host) { current() = std::move(host); }

std::shared_ptr<AuthDialogHost> AuthDialogHost::installed() { return current(); }

}  // namespace gridlark
