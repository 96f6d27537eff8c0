#include "shell/auth_dialog.h"

#include "errors/app_exception.h"
#include "l10n/app_localizations.h"
#include "store/back/impl/cloud/auth_service.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/dialog_support.h"
#include "ui/theme.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace gridlark {

namespace {

// The sign-in that follows a new password is a convenience: when it fails, the dialog says the
// password is set and the user signs in himself, so the failure is only logged.
void logAutomaticSignInFailure(std::exception_ptr failure) {
    Logger::debug(QStringLiteral("automatic sign-in failed: ") + errorText(failure));
}

QPointer<AuthDialog>& lastDialog() {
    static QPointer<AuthDialog> dialog;
    return dialog;
}

const AppLocalizations& authLocOf(const QWidget* w) {
    static const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(QStringLiteral("en"));
    const AppLocalizations* loc = AppLocalizations::of(w);
    return loc ? *loc : *en;
}

QPushButton* textButton(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, QColor::fromRgba(0xFF1565C0));
    b->setPalette(p);
    return b;
}

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QFrame* banner(IconRole icon, const QString& text, const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setStyleSheet(QStringLiteral("#%1{background:#E3F2FD;border:1px solid #90CAF9;border-radius:6px;}")
                             .arg(QString::fromLatin1(name)));
    auto* row = new QHBoxLayout(frame);
    auto* i = new QLabel(frame);
    i->setPixmap(Icons::pixmap(icon, 20, QColor::fromRgba(0xFF0D47A1)));
    auto* t = wrapped(text, frame);
    t->setObjectName(QString::fromLatin1(name) + QStringLiteral("Text"));
    row->addWidget(i);
    row->addWidget(t, 1);
    return frame;
}

// The success views' centred icon, title and text.
void successView(QVBoxLayout* layout, QWidget* parent, IconRole icon, const QString& title, const QString& text) {
    auto* i = new QLabel(parent);
    i->setPixmap(Icons::pixmap(icon, 48, theme::successColor()));
    i->setAlignment(Qt::AlignCenter);
    auto* t = new QLabel(title, parent);
    t->setObjectName(QStringLiteral("authSuccessTitle"));
    t->setAlignment(Qt::AlignCenter);
    QFont bold = t->font();
    bold.setBold(true);
    t->setFont(bold);
    auto* m = wrapped(text, parent);
    m->setObjectName(QStringLiteral("authSuccessText"));
    m->setAlignment(Qt::AlignCenter);
    layout->addWidget(i);
    layout->addWidget(t);
    layout->addWidget(m);
}

// The messages of the fields' rules, empty when the text passes.
QString identifierMessage(const AppLocalizations& loc, AuthMode mode, const QString& identifier) {
    const QString text = identifier.trimmed();
    if (text.isEmpty()) return loc.authEnterEmail();
    if ((mode == AuthMode::signUp || mode == AuthMode::forgotPassword) && !AuthDialog::isValidEmail(text))
        return loc.authValidEmail();
    return {};
}
QString passwordMessage(const AppLocalizations& loc, const QString& password) {
    return password.size() < 8 ? loc.authPasswordLength() : QString();
}
QString confirmMessage(const AppLocalizations& loc, const QString& confirm, const QString& password) {
    if (confirm.isEmpty()) return loc.authConfirmPasswordEmpty();
    if (confirm != password) return loc.authPasswordsDiffer();
    return {};
}

QString mapValue(const OrderedMap<QString, QString>& map, const QString& key) {
    const auto it = map.find(key);
    return it == map.end() ? QString() : it->second;
}

}  // namespace

AuthDialog::AuthDialog(AuthDialogParams params, QWidget* parent)
    : QDialog(parent),
      params_(std::move(params)),
      mode_(params_.initialMode),
      verificationToken_(params_.verificationToken),
      resetToken_(params_.resetToken),
      auth_(std::make_unique<AuthService>()) {
    setObjectName(QStringLiteral("authDialog"));
    setWindowTitle(QStringLiteral("Gridlark"));
    if (params_.loginCredential) {
        remembered_ = true;
        identifier_ = *params_.loginCredential;
    }
    // The reset form waits for nothing: the service checks the token when the password is sent.
    busy_ = mode_ == AuthMode::verifyEmail && verificationToken_;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    layout_ = new QVBoxLayout(inner);
    layout_->setContentsMargins(20, 16, 20, 16);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::dialogBackgroundColor());
    setPalette(p);
    setMinimumWidth(360);
    setMaximumWidth(400);
    resize(400, 0);
    rebuild();
}

AuthDialog::~AuthDialog() { *alive_ = false; }

bool AuthDialog::isValidEmail(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[\\w\\-\\.]+@([\\w-]+\\.)+[\\w-]{2,4}$"));
    return pattern.match(text).hasMatch();
}

void AuthDialog::reject() {
    if (params_.closableByTapOutside) QDialog::reject();
}

QString AuthDialog::language() const {
    return authLocOf(this).localeName() == QLatin1String("fr") ? QStringLiteral("fr") : QStringLiteral("en");
}

void AuthDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (firstShown_) return;
    firstShown_ = true;
    QTimer::singleShot(0, this, [this] {
        if (mode_ == AuthMode::verifyEmail && verificationToken_)
            spawn(verifyEmail());
        else if (mode_ == AuthMode::resetPassword && resetToken_)
            setBusy(false);
    });
}

void AuthDialog::setBusy(bool busy) {
    busy_ = busy;
    rebuild();
}

void AuthDialog::fail(std::exception_ptr error) { error_ = UserError::getAndLogErrorMsg(error); }

void AuthDialog::switchMode(AuthMode mode) {
    const QString kept = identifier_;
    mode_ = mode;
    error_.reset();
    success_.reset();
    identifier_.clear();
    password_.clear();
    confirm_.clear();
    if (mode == AuthMode::forgotPassword && isValidEmail(kept)) identifier_ = kept;
    if (mode == AuthMode::signIn && remembered_ && params_.loginCredential) identifier_ = *params_.loginCredential;
    // A remembered identifier stays the content of the field that the sign-in form hides.
    if (mode == AuthMode::signUp && remembered_) identifier_ = kept;
    rebuild();
    if (identifierField_)
        identifierField_->edit()->setFocus();
    else if (passwordField_)
        passwordField_->edit()->setFocus();
}

bool AuthDialog::validate() {
    const AppLocalizations& loc = authLocOf(this);
    bool ok = true;
    if (identifierField_) {
        const QString message = identifierMessage(loc, mode_, identifier_);
        identifierField_->setError(message);
        ok = ok && message.isEmpty();
    }
    if (passwordField_) {
        const QString message = passwordMessage(loc, password_);
        passwordField_->setError(message);
        ok = ok && message.isEmpty();
    }
    if (confirmField_) {
        const QString message = confirmMessage(loc, confirm_, password_);
        confirmField_->setError(message);
        ok = ok && message.isEmpty();
    }
    // The messages shown take room of their own: the dialog grows rather than scrolls.
    QTimer::singleShot(0, this, &AuthDialog::fitHeight);
    return ok;
}

void AuthDialog::rebuild() {
    const AppLocalizations& loc = authLocOf(this);
    // The field being typed in keeps the focus across a rebuild (a call starting or ending).
    const QWidget* focused = focusWidget();
    const QString focusedName =
        focused && content_ && content_->isAncestorOf(focused) ? focused->objectName() : QString();
    // The errors shown under the fields survive a rebuild that keeps the form.
    const ShowWhenFilled shown{replaceContent(content_, layout_)};
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    identifierField_ = passwordField_ = confirmField_ = nullptr;

    QString titleText;
    switch (mode_) {
    case AuthMode::signIn: titleText = loc.authSignIn(); break;
    case AuthMode::signUp: titleText = loc.authSignUp(); break;
    case AuthMode::verifyEmail: titleText = loc.authVerifyEmailTitle(); break;
    case AuthMode::setPassword: titleText = loc.authSetPasswordTitle(); break;
    case AuthMode::forgotPassword: titleText = loc.authForgotPasswordTitle(); break;
    case AuthMode::resetPassword: titleText = loc.authResetPassword(); break;
    }
    auto* title = new QLabel(titleText, content_);
    title->setObjectName(QStringLiteral("authTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    title->setFont(bold);
    v->addWidget(title);

    auto emailField = [&](const QString& label, const QString& hint) {
        identifierField_ = new LabeledField(label, hint, content_);
        identifierField_->edit()->setObjectName(QStringLiteral("authEmail"));
        identifierField_->setLeadingIcon(IconRole::mail);
        identifierField_->setText(identifier_);
        identifierField_->setEnabled(!busy_);
        connect(identifierField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { identifier_ = t; });
        revalidateOnEdit(identifierField_,
                         [this](const QString& t) { return identifierMessage(authLocOf(this), mode_, t); });
        v->addWidget(identifierField_);
    };
    auto passwordField = [&](const QString& label, const QString& hint) {
        passwordField_ = new LabeledField(label, hint, content_);
        passwordField_->edit()->setObjectName(QStringLiteral("authPassword"));
        passwordField_->setLeadingIcon(IconRole::lock);
        passwordField_->makePassword(loc.authPassword(), loc.authPassword());
        passwordField_->setText(password_);
        passwordField_->setEnabled(!busy_);
        connect(passwordField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) {
            password_ = t;
            // The confirmation's message follows the password it is compared with.
            if (confirmField_ && !confirmField_->error().isEmpty())
                confirmField_->setError(confirmMessage(authLocOf(this), confirm_, password_));
        });
        revalidateOnEdit(passwordField_, [this](const QString& t) { return passwordMessage(authLocOf(this), t); });
        v->addWidget(passwordField_);
    };
    auto confirmField = [&]() {
        confirmField_ = new LabeledField(loc.authConfirmPassword(), loc.authReenterPassword(), content_);
        confirmField_->edit()->setObjectName(QStringLiteral("authConfirm"));
        confirmField_->setLeadingIcon(IconRole::lock);
        confirmField_->makePassword(loc.authConfirmPassword(), loc.authConfirmPassword());
        confirmField_->setText(confirm_);
        confirmField_->setEnabled(!busy_);
        connect(confirmField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { confirm_ = t; });
        revalidateOnEdit(confirmField_,
                         [this](const QString& t) { return confirmMessage(authLocOf(this), t, password_); });
        v->addWidget(confirmField_);
    };
    auto errorBanner = [&]() {
        if (!error_) return;
        auto* box = new MessageBox(IconRole::error, theme::failureColor(), content_);
        box->setObjectName(QStringLiteral("authError"));
        box->setText(*error_);
        v->addWidget(box);
    };
    auto mainButton = [&](const QString& text, std::function<Task<void>()> action) {
        auto* b = new BusyButton(text, content_);
        b->setObjectName(QStringLiteral("authMain"));
        b->setDefault(true);
        b->setBusy(busy_);
        connect(b, &QPushButton::clicked, this, [action] { spawn(action()); });
        v->addWidget(b);
        return b;
    };
    auto backButton = [&]() {
        auto* b = textButton(loc.authBackToSignIn(), "authBack", content_);
        connect(b, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signIn); });
        v->addWidget(b, 0, Qt::AlignHCenter);
    };
    auto submitOnEnter = [&](LabeledField* last, std::function<Task<void>()> action) {
        if (last) connect(last->edit(), &QLineEdit::returnPressed, this, [action] { spawn(action()); });
    };

    switch (mode_) {
    case AuthMode::signIn: {
        if (remembered_) {
            v->addWidget(banner(IconRole::person, loc.authSignIn() + QStringLiteral(": ") + identifier_,
                                "authRemembered", content_));
            auto* notYou = textButton(loc.authNotYou(), "authNotYou", content_);
            connect(notYou, &QPushButton::clicked, this, [this] { spawn(this->notYou()); });
            v->addWidget(notYou, 0, Qt::AlignRight);
        } else {
            emailField(loc.authEmail(), loc.authEmailHint());
        }
        passwordField(loc.authPassword(), loc.authPasswordHint());
        errorBanner();
        mainButton(loc.authSignIn(), [this] { return signIn(); });
        submitOnEnter(passwordField_, [this] { return signIn(); });
        auto* forgot = textButton(loc.authForgotPassword(), "authForgot", content_);
        connect(forgot, &QPushButton::clicked, this, [this] { switchMode(AuthMode::forgotPassword); });
        v->addWidget(forgot, 0, Qt::AlignRight);
        auto* signUp = textButton(loc.authSignUp(), "authToSignUp", content_);
        connect(signUp, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signUp); });
        v->addWidget(signUp, 0, Qt::AlignHCenter);
        break;
    }
    case AuthMode::signUp: {
        if (!success_) {
            v->addWidget(wrapped(loc.authSignUpIntro(), content_));
            emailField(loc.authEmail(), loc.authEmailHint());
            errorBanner();
            mainButton(loc.authSignUp(), [this] { return signUp(); });
            submitOnEnter(identifierField_, [this] { return signUp(); });
            auto* toSignIn = textButton(loc.authSignIn(), "authToSignIn", content_);
            connect(toSignIn, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signIn); });
            v->addWidget(toSignIn, 0, Qt::AlignHCenter);
        } else {
            successView(v, content_, IconRole::mail, loc.authCheckEmail(), loc.authVerificationSent());
            auto* resend = new QPushButton(loc.authResend(), content_);
            resend->setObjectName(QStringLiteral("authResend"));
            connect(resend, &QPushButton::clicked, this, [this] { spawn(resendVerification()); });
            v->addWidget(resend, 0, Qt::AlignHCenter);
            backButton();
        }
        break;
    }
    case AuthMode::verifyEmail: {
        if (busy_) {
            auto* bar = new QProgressBar(content_);
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            bar->setMaximumHeight(6);
            v->addWidget(bar);
            v->addWidget(wrapped(loc.authVerifying(), content_));
        } else {
            errorBanner();
            if (error_) {
                backButton();
            } else if (success_) {
                // Verified without a password to set: the message, and the way to sign in.
                v->addWidget(wrapped(*success_, content_));
                backButton();
            }
        }
        break;
    }
    case AuthMode::setPassword: {
        if (verifiedEmail_) v->addWidget(banner(IconRole::mail, *verifiedEmail_, "authVerifiedEmail", content_));
        passwordField(loc.authPassword(), loc.authAtLeast8());
        confirmField();
        errorBanner();
        mainButton(loc.authCompleteSignUp(), [this] { return setPassword(); });
        submitOnEnter(confirmField_, [this] { return setPassword(); });
        if (success_ && !busy_) {
            // The account exists but the automatic sign-in failed: the user signs in himself.
            v->addWidget(wrapped(*success_, content_));
            backButton();
        }
        break;
    }
    case AuthMode::forgotPassword: {
        if (!success_) {
            v->addWidget(wrapped(loc.authForgotIntro(), content_));
            emailField(loc.authEmail(), loc.authEmailHint());
            errorBanner();
            mainButton(loc.authSendResetLink(), [this] { return forgotPassword(); });
            submitOnEnter(identifierField_, [this] { return forgotPassword(); });
        } else {
            successView(v, content_, IconRole::mail, loc.authCheckEmail(), loc.authResetLinkSent());
        }
        backButton();
        break;
    }
    case AuthMode::resetPassword: {
        if (!success_) {
            v->addWidget(wrapped(loc.authEnterNewPassword(), content_));
            passwordField(loc.authNewPassword(), loc.authAtLeast8());
            confirmField();
            errorBanner();
            mainButton(loc.authResetPassword(), [this] { return resetPassword(); });
            submitOnEnter(confirmField_, [this] { return resetPassword(); });
            backButton();
        } else {
            successView(v, content_, IconRole::checkCircle, loc.authResetSuccessTitle(), loc.authResetSuccessText());
            auto* b = new QPushButton(loc.authSignIn(), content_);
            b->setObjectName(QStringLiteral("authMain"));
            connect(b, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signIn); });
            v->addWidget(b);
        }
        break;
    }
    }
    v->addStretch();
    // After the old form has left the layout.
    // The form rebuilt once a call has ended (not the one that disables it while the call runs).
    const bool settled = !busy_;
    QTimer::singleShot(0, this, [this, focusedName, settled] {
        fitHeight();
        if (!isVisible()) return;
        // A refused sign-in is nearly always a mistyped password: the keyboard goes back there,
        // with the text selected, so that typing again replaces it and not the user name.
        if (settled && refocusPassword_ && !busy_) {
            refocusPassword_ = false;
            if (error_ && passwordField_ && passwordField_->isEnabled()) {
                passwordField_->edit()->setFocus(Qt::OtherFocusReason);
                passwordField_->edit()->selectAll();
                return;
            }
        }
        QWidget* again = focusedName.isEmpty() ? nullptr : content_->findChild<QWidget*>(focusedName);
        if (again && again->isEnabled())
            again->setFocus();
        else
            focusFirstField(this);
    });
}

void AuthDialog::fitHeight() { fitDialogToContent(this); }

template <typename Reply, typename Done>
Task<void> AuthDialog::whileBusy(Task<Reply> call, Done done) {
    auto alive = alive_;
    error_.reset();
    setBusy(true);
    try {
        if constexpr (std::is_void_v<Reply>) {
            co_await std::move(call);
            if (!*alive) co_return;
            done();
        } else {
            Reply reply = co_await std::move(call);
            if (!*alive) co_return;
            done(reply);
        }
    } catch (...) {
        if (!*alive) co_return;
        fail(std::current_exception());
    }
    setBusy(false);
}

Task<void> AuthDialog::signIn() {
    if (busy_ || !validate()) co_return;
    refocusPassword_ = true;
    Task<void> call = params_.onSignIn(identifier_.trimmed(), password_);
    const auto done = [] {};
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::signUp() {
    if (busy_ || !validate()) co_return;
    auto call = auth_->signup(identifier_.trimmed(), language());
    const auto done = [this](const auto& reply) { success_ = reply.message; };
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::resendVerification() {
    if (identifier_.trimmed().isEmpty()) {
        error_ = authLocOf(this).authEnterEmailAddress();
        rebuild();
        co_return;
    }
    auto call = auth_->resendVerification(identifier_.trimmed(), language());
    const auto done = [this](const auto& reply) { success_ = reply.message; };
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::verifyEmail() {
    if (!verificationToken_) co_return;
    auto call = auth_->verifyEmail(*verificationToken_);
    const auto done = [this](const auto& reply) {
        verifiedEmail_ = reply.email;
        success_ = reply.message;
        if (reply.requiresPassword) mode_ = AuthMode::setPassword;
    };
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::setPassword() {
    if (busy_ || !validate()) co_return;
    auto alive = alive_;
    if (!verificationToken_) co_return;
    error_.reset();
    setBusy(true);
    SetPasswordResponse reply;
    try {
        const QString name = username_.trimmed();
        // Named: GCC 12 destroys a temporary of the awaited call's arguments twice.
        std::optional<QString> username;
        if (!name.isEmpty()) username = name;
        reply = co_await auth_->setPassword(*verificationToken_, password_, username);
    } catch (...) {
        if (!*alive) co_return;
        fail(std::current_exception());
        setBusy(false);
        co_return;
    }
    if (!*alive) co_return;
    const QString email = verifiedEmail_.value_or(reply.email);
    try {
        co_await params_.onSignIn(email, password_);
        if (*alive) accept();
        co_return;
    } catch (...) {
        logAutomaticSignInFailure(std::current_exception());
    }
    if (!*alive) co_return;
    success_ = reply.message;
    setBusy(false);
    if (params_.onSignUpComplete) params_.onSignUpComplete(reply.username, reply.email);
}

Task<void> AuthDialog::forgotPassword() {
    if (busy_ || !validate()) co_return;
    auto call = auth_->forgotPassword(identifier_.trimmed(), language());
    const auto done = [this](const auto& reply) { success_ = mapValue(reply, QStringLiteral("message")); };
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::resetPassword() {
    if (busy_ || !validate()) co_return;
    auto alive = alive_;
    if (!resetToken_) co_return;
    error_.reset();
    setBusy(true);
    OrderedMap<QString, QString> reply;
    try {
        reply = co_await auth_->resetPassword(*resetToken_, password_);
    } catch (...) {
        if (!*alive) co_return;
        fail(std::current_exception());
        setBusy(false);
        co_return;
    }
    if (!*alive) co_return;
    const QString email = mapValue(reply, QStringLiteral("email"));
    if (!email.isEmpty()) {
        try {
            co_await params_.onSignIn(email, password_);
            if (*alive) accept();
            co_return;
        } catch (...) {
            logAutomaticSignInFailure(std::current_exception());
        }
        if (!*alive) co_return;
    }
    success_ = mapValue(reply, QStringLiteral("message"));
    setBusy(false);
    if (params_.onPasswordResetDone) params_.onPasswordResetDone();
}

Task<void> AuthDialog::notYou() {
    auto alive = alive_;
    co_await CloudUserService::clearUserDetail();
    if (!*alive) co_return;
    auto onNotYou = params_.onNotYou;
    accept();
    if (onNotYou) onNotYou();
}

namespace {
class DialogHandle : public AuthDialogHandle {
public:
    explicit DialogHandle(AuthDialog* dialog) : dialog_(dialog) {}
    void close() override {
        if (dialog_) dialog_->accept();
    }

private:
    QPointer<AuthDialog> dialog_;
};
}  // namespace

std::shared_ptr<AuthDialogHandle> WidgetAuthDialogHost::open(QPointer<QObject> context, AuthDialogParams params) {
    QWidget* parent = qobject_cast<QWidget*>(context.data());
    if (!parent) parent = QApplication::activeWindow();
    auto* dialog = new AuthDialog(std::move(params), parent ? parent->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto handle = std::make_shared<DialogHandle>(dialog);
    // The dialog keeps its handle alive: the opener holds it only weakly.
    auto* keeper = new QObject(dialog);
    QObject::connect(keeper, &QObject::destroyed, [handle] {});
    lastDialog() = dialog;
    openDialogWindow(dialog);
    return handle;
}

QPointer<AuthDialog> WidgetAuthDialogHost::lastOpened() { return lastDialog(); }

}  // namespace gridlark
