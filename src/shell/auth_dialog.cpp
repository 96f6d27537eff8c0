/*
 * Runs the account dialog as a small state machine in one window. The mode together with busy_,
 * error_ and success_ selects a form from a table, and rebuild() recreates the widgets from it, so
 * an action changes those members and then redraws. What the user types is copied into members on
 * each edit, which lets it survive the redraw at the start and end of a call. Actions validate the
 * fields on show, set the busy state, await the service or the opener's sign-in callback, and test
 * a shared alive_ flag after each wait because the dialog may be gone by then.
 */
#include "shell/auth_dialog.h"

#include "errors/app_exception.h"
#include "l10n/app_localizations.h"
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
#include <vector>

namespace gridlark {

namespace {

// The sign-in that follows a new password is a convenience: when it fails, the dialog says the
// password is set and the user signs in himself, so the failure is only logged.
void logAutomaticSignInFailure(std::exception_ptr failure) {
    Logger::debug(QStringLiteral("automatic sign-in failed: ") + errorText(failure));
}

// Refers to the dialog opened last; each opening overwrites it, and the QPointer turns null by
// itself when that dialog is destroyed.
QPointer<AuthDialog>& lastDialog() {
    static QPointer<AuthDialog> dialog;
    return dialog;
}

// English stands in when the widget finds no localizations. It is created once and lives as long
// as the program, so the returned reference stays valid.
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

QLabel* authWrapped(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QFrame* banner(IconRole icon, const QString& text, const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    // The selector by object name limits the border and background to the frame; a bare rule would
    // also apply to the two labels inside it.
    frame->setStyleSheet(QStringLiteral("#%1{background:#E3F2FD;border:1px solid #90CAF9;border-radius:6px;}")
                             .arg(QString::fromLatin1(name)));
    auto* row = new QHBoxLayout(frame);
    auto* i = new QLabel(frame);
    i->setPixmap(Icons::pixmap(icon, 20, QColor::fromRgba(0xFF0D47A1)));
    auto* t = authWrapped(text, frame);
    // The label's name is derived from the frame's: "authRemembered" gives "authRememberedText".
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
    auto* m = authWrapped(text, parent);
    m->setObjectName(QStringLiteral("authSuccessText"));
    m->setAlignment(Qt::AlignCenter);
    layout->addWidget(i);
    layout->addWidget(t);
    layout->addWidget(m);
}

// The messages of the fields' rules, empty when the text passes.
QString identifierMessage(const AppLocalizations& loc, AuthMode mode, const QString& identifier) {
    // Trimmed as the calls trim it, so spaces alone count as empty. The address form is required
    // for signing up and for a reset; signing in accepts any text that is not empty.
    const QString text = identifier.trimmed();
    if (text.isEmpty()) return loc.authEnterEmail();
    if ((mode == AuthMode::signUp || mode == AuthMode::forgotPassword) && !AuthDialog::isValidEmail(text))
        return loc.authValidEmail();
    return {};
}
// Seven characters give the message, eight pass. validate() applies this to any password field on
// show, the sign-in form's included.
QString passwordMessage(const AppLocalizations& loc, const QString& password) {
    return password.size() < 8 ? loc.authPasswordLength() : QString();
}
// The empty case comes first, so an untouched confirmation asks for the password again instead of
// calling the two different.
QString authConfirmMessage(const AppLocalizations& loc, const QString& confirm, const QString& password) {
    if (confirm.isEmpty()) return loc.authConfirmPasswordEmpty();
    if (confirm != password) return loc.authPasswordsDiffer();
    return {};
}

// A missing key gives an empty string, which resetPassword() uses to tell that the service
// returned no address to sign in with.
QString mapValue(const OrderedMap<QString, QString>& map, const QString& key) {
    const auto it = map.find(key);
    return it == map.end() ? QString() : it->second;
}

}  // namespace

// What a form of the dialog shows, top to bottom.
enum class AuthPiece {
    intro,          // the mode's introduction
    identity,       // signing in: the remembered identifier and "Not you?", else the e-mail field
    email,          // the e-mail field
    password,       // the password field, as the mode names it
    confirm,        // the password again
    verifiedEmail,  // the verified address, when there is one
    error,          // the failure of the last call, when there is one
    main,           // the mode's main button; Enter in the form's last field does the same
    forgot,         // the link to the reset request
    toSignUp,       // the link to signing up
    toSignIn,       // the link to signing in
    back,           // the link back to signing in
    sent,           // the icon, title and text of a call done
    resend,         // the button that sends the verification mail again
    message,        // the service's answer to the call done
    progress,       // the verification under way
    signInButton,   // the button to sign in with the new password
};

// The texts and the main call of a mode; a mode uses those its forms show.
struct AuthModeTexts {
    AuthMode mode;
    MessageId title;
    MessageId main = MessageId::authSignIn;
    Task<void> (AuthDialog::*action)() = nullptr;
    MessageId intro = MessageId::authSignIn;
    MessageId passwordLabel = MessageId::authPassword;
    MessageId passwordHint = MessageId::authAtLeast8;
    IconRole doneIcon = IconRole::mail;
    MessageId doneTitle = MessageId::authCheckEmail;
    MessageId doneText = MessageId::authVerificationSent;
};

namespace {

// One entry for each mode. Initializers must follow the order of the members in AuthModeTexts, and
// a mode whose forms show the main button needs an action; verifyEmail has none because none of
// its forms contain that button.
const AuthModeTexts kAuthModeTexts[] = {
    {.mode = AuthMode::signIn,
     .title = MessageId::authSignIn,
     .main = MessageId::authSignIn,
     .action = &AuthDialog::signIn,
     .passwordHint = MessageId::authPasswordHint},
    {.mode = AuthMode::signUp,
     .title = MessageId::authSignUp,
     .main = MessageId::authSignUp,
     .action = &AuthDialog::signUp,
     .intro = MessageId::authSignUpIntro,
     .doneText = MessageId::authVerificationSent},
    {.mode = AuthMode::verifyEmail, .title = MessageId::authVerifyEmailTitle},
    {.mode = AuthMode::setPassword,
     .title = MessageId::authSetPasswordTitle,
     .main = MessageId::authCompleteSignUp,
     .action = &AuthDialog::setPassword},
    {.mode = AuthMode::forgotPassword,
     .title = MessageId::authForgotPasswordTitle,
     .main = MessageId::authSendResetLink,
     .action = &AuthDialog::forgotPassword,
     .intro = MessageId::authForgotIntro,
     .doneText = MessageId::authResetLinkSent},
    {.mode = AuthMode::resetPassword,
     .title = MessageId::authResetPassword,
     .main = MessageId::authResetPassword,
     .action = &AuthDialog::resetPassword,
     .intro = MessageId::authEnterNewPassword,
     .passwordLabel = MessageId::authNewPassword,
     .doneIcon = IconRole::checkCircle,
     .doneTitle = MessageId::authResetSuccessTitle,
     .doneText = MessageId::authResetSuccessText},
};

const AuthModeTexts& authModeTextsOf(AuthMode mode) {
    for (const AuthModeTexts& texts : kAuthModeTexts)
        if (texts.mode == mode) return texts;
    // A mode without an entry would be shown with the sign-in texts and action.
    return kAuthModeTexts[0];
}

// When a form is the one shown: the first form of the mode whose stage holds.
enum class AuthStage {
    busy,      // a call runs
    failed,    // the last call failed
    done,      // the last call succeeded
    doneIdle,  // the last call succeeded and none runs
    form,      // always
};

struct AuthForm {
    AuthMode mode;
    AuthStage stage;
    std::vector<AuthPiece> pieces;
};

// The order of the entries is part of the logic, since rebuild() takes the first that fits. Within
// a mode the form stage always holds and must come last; signUp, for example, would never show its
// sent view if its two entries were swapped.
const std::vector<AuthForm>& authForms() {
    using P = AuthPiece;
    static const std::vector<AuthForm> forms = {
        {AuthMode::signIn, AuthStage::form, {P::identity, P::password, P::error, P::main, P::forgot, P::toSignUp}},
        {AuthMode::signUp, AuthStage::done, {P::sent, P::resend, P::back}},
        {AuthMode::signUp, AuthStage::form, {P::intro, P::email, P::error, P::main, P::toSignIn}},
        {AuthMode::verifyEmail, AuthStage::busy, {P::progress}},
        {AuthMode::verifyEmail, AuthStage::failed, {P::error, P::back}},
        {AuthMode::verifyEmail, AuthStage::done, {P::message, P::back}},
        // The account exists but the automatic sign-in failed: the user signs in himself.
        {AuthMode::setPassword,
         AuthStage::doneIdle,
         {P::verifiedEmail, P::password, P::confirm, P::error, P::main, P::message, P::back}},
        {AuthMode::setPassword, AuthStage::form, {P::verifiedEmail, P::password, P::confirm, P::error, P::main}},
        {AuthMode::forgotPassword, AuthStage::done, {P::sent, P::back}},
        {AuthMode::forgotPassword, AuthStage::form, {P::intro, P::email, P::error, P::main, P::back}},
        {AuthMode::resetPassword, AuthStage::done, {P::sent, P::signInButton}},
        {AuthMode::resetPassword, AuthStage::form, {P::intro, P::password, P::confirm, P::error, P::main, P::back}},
    };
    return forms;
}

}  // namespace

// Prepares the first form but starts no call; the verification waits for showEvent(). busy_ is
// already set for it here, so that the first drawing shows the progress bar and not an empty page.
AuthDialog::AuthDialog(AuthDialogParams params, QWidget* parent)
    : QDialog(parent),
      params_(std::move(params)),
      mode_(params_.initialMode),
      verificationToken_(params_.verificationToken),
      resetToken_(params_.resetToken),
      auth_(std::make_unique<AuthService>()) {
    setObjectName(QStringLiteral("authDialog"));
    setWindowTitle(QStringLiteral("Gridlark"));
    // With a remembered credential the sign-in form shows the identifier in a banner instead of a
    // field, so identifier_ must be filled before the first rebuild().
    if (params_.loginCredential) {
        remembered_ = true;
        identifier_ = *params_.loginCredential;
    }
    // Set before the first rebuild() so that the form opens with the message; the next call or
    // change of mode clears it.
    if (params_.keyringUnavailable) error_ = authLocOf(this).authKeyringUnavailable();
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
    // Only the width is meant here; the height comes from fitHeight(), which rebuild() queues.
    resize(400, 0);
    rebuild();
}

// Coroutines still waiting share this flag and return when they find it false, before they use a
// member.
AuthDialog::~AuthDialog() { *alive_ = false; }

bool AuthDialog::isValidEmail(const QString& text) {
    // The part after the last dot must have two to four characters: "com" and "info" pass,
    // "museum" does not. Before the @ only word characters, hyphens and dots are accepted.
    static const QRegularExpression pattern(QStringLiteral("^[\\w\\-\\.]+@([\\w-]+\\.)+[\\w-]{2,4}$"));
    return pattern.match(text).hasMatch();
}

// Qt sends Escape and the window's close button through here, so a dialog that is not closable
// stays open on both. accept() is not held back, which is how the code itself closes the dialog.
void AuthDialog::reject() {
    if (params_.closableByTapOutside) QDialog::reject();
}

// The language sent with the service calls is one of two: a French interface gives "fr", any other
// gives "en".
QString AuthDialog::language() const {
    return authLocOf(this).localeName() == QLatin1String("fr") ? QStringLiteral("fr") : QStringLiteral("en");
}

void AuthDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once, for example after being hidden; the verification token
    // must be sent on the first showing only.
    if (firstShown_) return;
    firstShown_ = true;
    // Deferred so that the show event is finished before a call starts and the form is rebuilt.
    QTimer::singleShot(0, this, [this] {
        if (mode_ == AuthMode::verifyEmail && verificationToken_)
            spawn(verifyEmail());
        else if (mode_ == AuthMode::resetPassword && resetToken_)
            setBusy(false);
    });
}

// Fields and buttons take their enabled state when they are created, so a change of busy_ becomes
// visible only through the rebuild made here.
void AuthDialog::setBusy(bool busy) {
    busy_ = busy;
    rebuild();
}

// Only stores the message. The caller has to redraw afterwards, which the actions do through
// setBusy(false).
void AuthDialog::fail(std::exception_ptr error) { error_ = UserError::getAndLogErrorMsg(error); }

// Moves to another mode with its messages and fields cleared, the passwords among them. The
// identifier is the one thing carried over, and only in the cases below.
void AuthDialog::switchMode(AuthMode mode) {
    const QString kept = identifier_;
    mode_ = mode;
    error_.reset();
    success_.reset();
    identifier_.clear();
    password_.clear();
    confirm_.clear();
    // An address typed in the sign-in form moves on to the reset request. A user name does not, as
    // that form accepts addresses only.
    if (mode == AuthMode::forgotPassword && isValidEmail(kept)) identifier_ = kept;
    // Coming back to sign-in restores the remembered identifier from the parameters, whatever was
    // typed in between.
    if (mode == AuthMode::signIn && remembered_ && params_.loginCredential) identifier_ = *params_.loginCredential;
    // A remembered identifier stays the content of the field that the sign-in form hides.
    if (mode == AuthMode::signUp && remembered_) identifier_ = kept;
    rebuild();
    // rebuild() leaves null the fields that the new form lacks. With a remembered account the
    // sign-in form has no identifier field, so the cursor goes to the password.
    if (identifierField_)
        identifierField_->edit()->setFocus();
    else if (passwordField_)
        passwordField_->edit()->setFocus();
}

// Checks the fields the current form contains, and passes when there are none. Each check runs
// even after a failed one, so that the user sees all the messages at once.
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
        const QString message = authConfirmMessage(loc, confirm_, password_);
        confirmField_->setError(message);
        ok = ok && message.isEmpty();
    }
    // The messages shown take room of their own: the dialog grows rather than scrolls.
    QTimer::singleShot(0, this, &AuthDialog::fitHeight);
    return ok;
}

// Recreates the form for the current mode and state. The old widgets are replaced, so anything
// worth keeping must be in a member, and the focus is remembered by object name because the widget
// that had it will not return.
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
    // addPiece() sets only the pointers of fields it creates. They are cleared first so that
    // validate() and switchMode() never reach a field of the previous form.
    identifierField_ = passwordField_ = confirmField_ = nullptr;

    const AuthModeTexts& texts = authModeTextsOf(mode_);
    auto* title = new QLabel(loc.text(texts.title), content_);
    title->setObjectName(QStringLiteral("authTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    title->setFont(bold);
    v->addWidget(title);
    // The first form of the mode whose stage holds.
    const auto holds = [this](AuthStage stage) {
        switch (stage) {
        case AuthStage::busy: return busy_;
        case AuthStage::failed: return error_.has_value();
        case AuthStage::done: return success_.has_value();
        case AuthStage::doneIdle: return success_.has_value() && !busy_;
        case AuthStage::form: return true;
        }
        return false;
    };
    for (const AuthForm& form : authForms()) {
        if (form.mode != mode_ || !holds(form.stage)) continue;
        for (const AuthPiece piece : form.pieces) addPiece(piece, texts, v);
        // Later entries of the mode may hold as well, the form stage always does; without this
        // break two forms would be stacked.
        break;
    }
    v->addStretch();
    // After the old form has left the layout.
    // The form rebuilt once a call has ended (not the one that disables it while the call runs).
    const bool settled = !busy_;
    // settled is captured by value to tell this rebuild from a later one. busy_ is tested again
    // when the timer fires, because another call may have started by then.
    QTimer::singleShot(0, this, [this, focusedName, settled] {
        fitHeight();
        if (!isVisible()) return;
        // A refused sign-in is nearly always a mistyped password: the keyboard goes back there,
        // with the text selected, so that typing again replaces it and not the user name.
        if (settled && refocusPassword_ && !busy_) {
            // One refused sign-in moves the cursor once; later rebuilds go back to the remembered
            // field.
            refocusPassword_ = false;
            if (error_ && passwordField_ && passwordField_->isEnabled()) {
                passwordField_->edit()->setFocus(Qt::OtherFocusReason);
                passwordField_->edit()->selectAll();
                return;
            }
        }
        // The search uses content_ as it is when the timer fires, so after two quick rebuilds it
        // finds the field of the newer form. A disabled or missing field passes the focus to the
        // first one that can take it.
        QWidget* again = focusedName.isEmpty() ? nullptr : content_->findChild<QWidget*>(focusedName);
        if (again && again->isEnabled())
            again->setFocus();
        else
            focusFirstField(this);
    });
}

// Appends one piece of a form to the layout. Pieces are added in the order of the table, and main
// relies on it: the fields have to exist before it looks for the last one.
void AuthDialog::addPiece(AuthPiece piece, const AuthModeTexts& texts, QVBoxLayout* v) {
    const AppLocalizations& loc = authLocOf(this);
    const auto addLink = [this, v](QPushButton* link, AuthMode to, Qt::Alignment alignment) {
        connect(link, &QPushButton::clicked, this, [this, to] { switchMode(to); });
        v->addWidget(link, 0, alignment);
    };
    switch (piece) {
    case AuthPiece::intro: v->addWidget(authWrapped(loc.text(texts.intro), content_)); break;
    case AuthPiece::identity: {
        if (!remembered_) {
            // Without a remembered account this piece is simply the e-mail field, drawn by the
            // email case below.
            addPiece(AuthPiece::email, texts, v);
            break;
        }
        // No identifier field is created here, so validate() checks only the password and signIn()
        // sends identifier_ as remembered.
        v->addWidget(banner(IconRole::person, loc.authSignIn() + QStringLiteral(": ") + identifier_, "authRemembered",
                            content_));
        auto* notYou = textButton(loc.authNotYou(), "authNotYou", content_);
        connect(notYou, &QPushButton::clicked, this, [this] { spawn(this->notYou()); });
        v->addWidget(notYou, 0, Qt::AlignRight);
        break;
    }
    case AuthPiece::email: {
        identifierField_ = new LabeledField(loc.authEmail(), loc.authEmailHint(), content_);
        identifierField_->edit()->setObjectName(QStringLiteral("authEmail"));
        identifierField_->setLeadingIcon(IconRole::mail);
        // The text is set before the handler is connected, so filling the field is not taken for
        // an edit. The same order is used for both password fields.
        identifierField_->setText(identifier_);
        identifierField_->setEnabled(!busy_);
        connect(identifierField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { identifier_ = t; });
        revalidateOnEdit(identifierField_,
                         [this](const QString& t) { return identifierMessage(authLocOf(this), mode_, t); });
        v->addWidget(identifierField_);
        break;
    }
    case AuthPiece::password: {
        passwordField_ = new LabeledField(loc.text(texts.passwordLabel), loc.text(texts.passwordHint), content_);
        passwordField_->edit()->setObjectName(QStringLiteral("authPassword"));
        passwordField_->setLeadingIcon(IconRole::lock);
        passwordField_->makePassword(loc.authPassword(), loc.authPassword());
        passwordField_->setText(password_);
        passwordField_->setEnabled(!busy_);
        connect(passwordField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) {
            // Kept in the member at each keystroke; the rebuild that starts a call would otherwise
            // bring back an empty field.
            password_ = t;
            // The confirmation's message follows the password it is compared with.
            if (confirmField_ && !confirmField_->error().isEmpty())
                confirmField_->setError(authConfirmMessage(authLocOf(this), confirm_, password_));
        });
        revalidateOnEdit(passwordField_, [this](const QString& t) { return passwordMessage(authLocOf(this), t); });
        v->addWidget(passwordField_);
        break;
    }
    case AuthPiece::confirm: {
        confirmField_ = new LabeledField(loc.authConfirmPassword(), loc.authReenterPassword(), content_);
        confirmField_->edit()->setObjectName(QStringLiteral("authConfirm"));
        confirmField_->setLeadingIcon(IconRole::lock);
        confirmField_->makePassword(loc.authConfirmPassword(), loc.authConfirmPassword());
        confirmField_->setText(confirm_);
        confirmField_->setEnabled(!busy_);
        connect(confirmField_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) { confirm_ = t; });
        revalidateOnEdit(confirmField_,
                         [this](const QString& t) { return authConfirmMessage(authLocOf(this), t, password_); });
        v->addWidget(confirmField_);
        break;
    }
    case AuthPiece::verifiedEmail:
        // Without a verified address the piece adds nothing, and the form begins with the
        // password.
        if (verifiedEmail_) v->addWidget(banner(IconRole::mail, *verifiedEmail_, "authVerifiedEmail", content_));
        break;
    case AuthPiece::error: {
        if (!error_) break;
        auto* box = new MessageBox(IconRole::error, theme::failureColor(), content_);
        box->setObjectName(QStringLiteral("authError"));
        box->setText(*error_);
        v->addWidget(box);
        break;
    }
    case AuthPiece::main: {
        const auto action = texts.action;
        auto* b = new BusyButton(loc.text(texts.main), content_);
        b->setObjectName(QStringLiteral("authMain"));
        b->setDefault(true);
        b->setBusy(busy_);
        connect(b, &QPushButton::clicked, this, [this, action] { spawn((this->*action)()); });
        v->addWidget(b);
        // Enter in the form's last field does the same.
        LabeledField* last = confirmField_ ? confirmField_ : passwordField_ ? passwordField_ : identifierField_;
        if (last) connect(last->edit(), &QLineEdit::returnPressed, this, [this, action] { spawn((this->*action)()); });
        break;
    }
    case AuthPiece::forgot:
        addLink(textButton(loc.authForgotPassword(), "authForgot", content_), AuthMode::forgotPassword, Qt::AlignRight);
        break;
    case AuthPiece::toSignUp:
        addLink(textButton(loc.authSignUp(), "authToSignUp", content_), AuthMode::signUp, Qt::AlignHCenter);
        break;
    case AuthPiece::toSignIn:
        addLink(textButton(loc.authSignIn(), "authToSignIn", content_), AuthMode::signIn, Qt::AlignHCenter);
        break;
    case AuthPiece::back:
        addLink(textButton(loc.authBackToSignIn(), "authBack", content_), AuthMode::signIn, Qt::AlignHCenter);
        break;
    case AuthPiece::sent:
        successView(v, content_, texts.doneIcon, loc.text(texts.doneTitle), loc.text(texts.doneText));
        break;
    case AuthPiece::resend: {
        auto* resend = new QPushButton(loc.authResend(), content_);
        resend->setObjectName(QStringLiteral("authResend"));
        connect(resend, &QPushButton::clicked, this, [this] { spawn(resendVerification()); });
        v->addWidget(resend, 0, Qt::AlignHCenter);
        break;
    }
    case AuthPiece::message: v->addWidget(authWrapped(success_.value_or(QString()), content_)); break;
    case AuthPiece::progress: {
        auto* bar = new QProgressBar(content_);
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        v->addWidget(bar);
        v->addWidget(authWrapped(loc.authVerifying(), content_));
        break;
    }
    case AuthPiece::signInButton: {
        auto* b = new QPushButton(loc.authSignIn(), content_);
        // Shares its name with the main button. The two never meet, since the form after a reset
        // has this button and no main piece.
        b->setObjectName(QStringLiteral("authMain"));
        connect(b, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signIn); });
        v->addWidget(b);
        break;
    }
    }
}

void AuthDialog::fitHeight() { fitDialogToContent(this); }

template <typename Reply, typename Done>
Task<void> AuthDialog::whileBusy(Task<Reply> call, Done done) {
    // Runs one service call between setBusy(true) and setBusy(false). done gets the reply only on
    // success and runs while busy_ is still set, so it just stores results; the final
    // setBusy(false) draws them, or the failure's message. An exception thrown by done is reported
    // like a failed call.
    auto alive = alive_;
    error_.reset();
    setBusy(true);
    try {
        // A call without a result has no reply to store or hand over, so it needs a branch of its
        // own that is chosen at compile time.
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
    // Set only once the fields have passed and a call is really made. The rebuild after it uses
    // the flag to put the cursor back into the password if the sign-in was refused.
    refocusPassword_ = true;
    Task<void> call = params_.onSignIn(identifier_.trimmed(), password_);
    // Nothing is stored on success, and this method does not close the dialog itself, unlike
    // setPassword() and resetPassword(), which accept it after their own sign-in.
    const auto done = [] {};
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::signUp() {
    if (busy_ || !validate()) co_return;
    auto call = auth_->signup(identifier_.trimmed(), language());
    // Storing the message is what changes the view: the done stage of signUp now holds and
    // replaces the fields with the sent text.
    const auto done = [this](const auto& reply) { success_ = reply.message; };
    co_await whileBusy(std::move(call), done);
}

Task<void> AuthDialog::resendVerification() {
    // The sent view has no field for validate() to check, so the identifier kept from the sign-up
    // form is tested here.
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
    // There is no test of busy_ as in the other actions: the constructor has already set it for
    // this mode, and such a test would end the call before it began.
    if (!verificationToken_) co_return;
    auto call = auth_->verifyEmail(*verificationToken_);
    const auto done = [this](const auto& reply) {
        verifiedEmail_ = reply.email;
        success_ = reply.message;
        // The mode is set directly, because switchMode() would clear the message just stored.
        // whileBusy() redraws afterwards and so shows the password form with the verified address.
        if (reply.requiresPassword) mode_ = AuthMode::setPassword;
    };
    co_await whileBusy(std::move(call), done);
}

// Makes two calls in a row, the new password and then a sign-in with it. Only the first may fail
// visibly: once the password is set, a failed sign-in must not look as if setting it had failed,
// so whileBusy() is not used.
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
    // The address confirmed by the verification comes first; the one in the reply serves when this
    // dialog has not verified any.
    const QString email = verifiedEmail_.value_or(reply.email);
    try {
        co_await params_.onSignIn(email, password_);
        // The dialog closes while still busy, so the form does not become usable again for a
        // moment before it disappears.
        if (*alive) accept();
        co_return;
    } catch (...) {
        logAutomaticSignInFailure(std::current_exception());
    }
    if (!*alive) co_return;
    success_ = reply.message;
    setBusy(false);
    // Reached only when the automatic sign-in failed, as a successful one has returned above. It
    // comes last, and nothing here uses the dialog after it.
    if (params_.onSignUpComplete) params_.onSignUpComplete(reply.username, reply.email);
}

Task<void> AuthDialog::forgotPassword() {
    if (busy_ || !validate()) co_return;
    auto call = auth_->forgotPassword(identifier_.trimmed(), language());
    // success_ is set even if the reply has no message. The sent view depends on its being set,
    // not on its text, which comes from the mode's table.
    const auto done = [this](const auto& reply) { success_ = mapValue(reply, QStringLiteral("message")); };
    co_await whileBusy(std::move(call), done);
}

// Sets the new password and, if the reply names an address, signs in with it. Without an address
// or after a failed sign-in the user gets the success view with a sign-in button instead.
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
        // The sign-in callback may take long enough for the dialog to be destroyed, so the flag is
        // read again before the success view is prepared.
        if (!*alive) co_return;
    }
    success_ = mapValue(reply, QStringLiteral("message"));
    setBusy(false);
    if (params_.onPasswordResetDone) params_.onPasswordResetDone();
}

// Forgets the stored user first and closes the dialog after that, so the opener's callback runs
// when the old account is no longer remembered.
Task<void> AuthDialog::notYou() {
    auto alive = alive_;
    co_await CloudUserService::clearUserDetail();
    if (!*alive) co_return;
    // Copied before accept(), since closing the dialog leads to its deletion and params_ would go
    // with it.
    auto onNotYou = params_.onNotYou;
    accept();
    if (onNotYou) onNotYou();
}

namespace {
class DialogHandle : public AuthDialogHandle {
public:
    explicit DialogHandle(AuthDialog* dialog) : dialog_(dialog) {}
    void close() override {
        // accept() is used because reject() does nothing for a dialog that is not closable. Once
        // the dialog is destroyed the pointer is null and closing has no effect.
        if (dialog_) dialog_->accept();
    }

private:
    QPointer<AuthDialog> dialog_;
};
}  // namespace

std::shared_ptr<AuthDialogHandle> WidgetAuthDialogHost::open(QPointer<QObject> context, AuthDialogParams params) {
    QWidget* parent = qobject_cast<QWidget*>(context.data());
    // A context that is gone or is no widget is replaced by the active window. With neither, the
    // dialog opens without a parent.
    if (!parent) parent = QApplication::activeWindow();
    auto* dialog = new AuthDialog(std::move(params), parent ? parent->window() : nullptr);
    // Qt deletes the dialog when it closes, so nobody else may delete it; the handle and
    // lastDialog() watch it through QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto handle = std::make_shared<DialogHandle>(dialog);
    // The dialog keeps its handle alive: the opener holds it only weakly.
    auto* keeper = new QObject(dialog);
    // The empty handler exists for its capture: the connection holds the handle until keeper, a
    // child of the dialog, is destroyed with it. The handle refers back through a QPointer and
    // owns nothing, so the two do not keep each other alive.
    QObject::connect(keeper, &QObject::destroyed, [handle] {});
    lastDialog() = dialog;
    openDialogWindow(dialog);
    return handle;
}

QPointer<AuthDialog> WidgetAuthDialogHost::lastOpened() { return lastDialog(); }

}  // namespace gridlark
