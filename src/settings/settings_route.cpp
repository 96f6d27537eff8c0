/*
 * Builds the settings page from the session, account, metrics and logger state, and hands the
 * user's choice back as a text answer when the page closes. The page is not updated piece by
 * piece: handlers that alter what it shows change the state first, then have the whole content
 * built again. Signing out and reconnecting merely close with an answer, while deleting the
 * account first asks for confirmation and calls the service. The log viewer at the end polls the
 * logger from a coroutine. Both widgets share a flag with their coroutines, so that one resuming
 * after its widget's destruction stops.
 */
#include "settings/settings_route.h"

#include "l10n/app_localizations.h"
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/url_launcher.h"
#include "settings/change_password_dialog.h"
#include "store/back/cloud_client.h"
#include "store/back/metrics.h"
#include "ui/shell_widgets.h"
#include "ui/confirm_dialog.h"
#include "session/session.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"
#include "ui/button_style.h"
#include "ui/theme.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

// Holds the text "true" or "false"; the developer section's switch reads and writes it.
const QString kServiceAccountKey = QStringLiteral("serviceAccount");

// Also used for its font alone by the About button, so a change of size or weight here reaches
// that button too.
QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.15);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, theme::headingColor());
    l->setPalette(p);
    l->setContentsMargins(0, 14, 0, 4);
    return l;
}

// A row: a label on the left and, where there is one, a value or a control on the right.
QHBoxLayout* row(QVBoxLayout* column, const QString& label, QWidget* right, const char* name, QWidget* parent,
                 QColor colour = QColor()) {
    auto* frame = new QFrame(parent);
    // The name goes to the frame, and the label's name is derived from it: "userRow" gives
    // "userRowLabel".
    frame->setObjectName(QString::fromLatin1(name));
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(8, 4, 8, 4);
    auto* l = new QLabel(label, frame);
    l->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
    l->setWordWrap(true);
    // The default argument is an invalid colour, which means the label keeps its normal palette.
    if (colour.isValid()) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, colour);
        l->setPalette(p);
    }
    h->addWidget(l, 1);
    if (right) {
        // Callers create their controls without a parent; from here the frame owns them, and they
        // go when the row goes.
        right->setParent(frame);
        h->addWidget(right);
    }
    column->addWidget(frame);
    return h;
}

// Returned without a parent, so the caller must place it, as row() does, or it would leak.
QToolButton* circle(IconRole icon, const QColor& background, const char* name, const QString& tip) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(Icons::icon(icon, Qt::white));
    b->setIconSize(QSize(20, 20));
    b->setFixedSize(36, 36);
    b->setToolTip(tip);
    b->setStyleSheet(theme::filledButtonStyle(background, 18, QStringLiteral("0")));
    return b;
}

// A row's icon button without a colour of its own: the same circle as the filled ones, white with
// a grey ring, so that every button of the page has one shape.
QToolButton* outlinedCircle(IconRole icon, const char* name, const QString& tip) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(Icons::icon(icon));
    b->setIconSize(QSize(20, 20));
    b->setFixedSize(36, 36);
    b->setToolTip(tip);
    // The radius of 18 is half the fixed size of 36, which turns the square button into a circle;
    // the two numbers must change together.
    b->setStyleSheet(
        QStringLiteral("QToolButton{background:white;border:1px solid #9E9E9E;border-radius:18px;}"
                       "QToolButton:hover{background:#F5F5F5;}"
                       "QToolButton:focus{border:2px solid #212121;}"));
    return b;
}

}  // namespace

QString SettingsRoute::webSite() { return QStringLiteral("https://gridlark.app"); }

// Sets up only the scrolling frame and the centred column; the rows come from rebuild(). The
// session may be null, in which case the page behaves as if offline.
SettingsRoute::SettingsRoute(std::shared_ptr<FrontStore> searchStore, std::shared_ptr<CloudAccount> account,
                             Session* session)
    : searchStore_(std::move(searchStore)), account_(std::move(account)), session_(session), seriesStart_(elapsedMs()) {
    setObjectName(QStringLiteral("settingsRoute"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("listKey"));
    // Makes the page follow the width of the viewport; otherwise it would keep its own preferred
    // size and the column could not adapt.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* centre = new QHBoxLayout(page);
    auto* holder = new QWidget(page);
    holder->setMaximumWidth(720);
    column_ = new QVBoxLayout(holder);
    centre->addStretch();
    // The holder takes the available width up to its maximum of 720, and the spacers share what is
    // left on either side, which keeps the column centred.
    centre->addWidget(holder, 4);
    centre->addStretch();
    scroll->setWidget(page);
    outer->addWidget(scroll);
    // Queued because the widget has no parent yet, and rebuild() looks up the localizations from
    // the widget and gives up without them. By the time the event loop runs, the caller has had
    // the chance to place the page.
    QMetaObject::invokeMethod(this, &SettingsRoute::rebuild, Qt::QueuedConnection);
}

// Coroutines hold their own reference to the flag, so they can still read it once the page is
// gone.
SettingsRoute::~SettingsRoute() { *alive_ = false; }

// The answer is how the opener learns what was chosen: "reconnect", "deconnect" or
// "deleteAccount". Outside a navigator the call does nothing.
void SettingsRoute::close(const QString& answer) {
    if (auto* nav = Navigator::of(this)) nav->popPage(this, answer);
}

// Five taps on the About heading within one series show or hide the developer rows.
void SettingsRoute::tapAbout() {
    // Counted on the clock that never goes back: after the wall clock was set back, taps minutes
    // apart would otherwise make one series.
    const qint64 t = elapsedMs();
    // The window is measured from the tap that opened the series, not from the previous tap. If a
    // series opens at 10000, a tap at 13000 still counts, while one at 13001 starts a new series
    // as its first tap.
    if (t - seriesStart_ > 3000) {
        taps_ = 0;
        seriesStart_ = t;
    }
    ++taps_;
    // Tests for equality, so a sixth or seventh tap in the same series does not switch the rows
    // back; that takes a new series of five.
    if (taps_ == 5) {
        developer_ = !developer_;
        rebuild();
    }
}

// Fills the page from scratch with the state of this moment. Everything made here hangs below
// content_, so the fields hold no pointer to a single row that could go stale.
void SettingsRoute::rebuild() {
    const AppLocalizations* found = AppLocalizations::of(this);
    if (!found) return;
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.settingsPageTitle());
    // Held in a named local so that it is destroyed on leaving this function, after the content
    // has been filled; a temporary would end on this line. It must precede the layout below, which
    // is put on the new content_.
    const ShowWhenFilled shown{replaceContent(content_, column_)};
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(2);
    // Read once per rebuild, so a later change of the connection shows only at the next one.
    // Without a session it is false, which disables the password button and leaves out the
    // reconnect and delete rows.
    const bool online = session_ && session_->onlineMode;

    Metrics& metrics = Metrics::_instance();
    if (metrics.updateAvailable()) {
        auto* notice = new QFrame(content_);
        notice->setObjectName(QStringLiteral("updateNotice"));
        notice->setStyleSheet(
            QStringLiteral("#updateNotice{background:#FFF3E0;border:1px solid #FFB74D;border-radius:6px;}"));
        auto* h = new QHBoxLayout(notice);
        auto* icon = new QLabel(notice);
        icon->setPixmap(Icons::pixmap(IconRole::info, 20, theme::warningColor()));
        auto* text = new QLabel(loc.settingsNewVersion() + QStringLiteral(" (") +
                                    metrics.lastAppVersion.value_or(QString()) + QStringLiteral(")"),
                                notice);
        text->setObjectName(QStringLiteral("updateNoticeText"));
        text->setWordWrap(true);
        auto* skip = new QPushButton(loc.settingsSkipVersion(), notice);
        skip->setObjectName(QStringLiteral("skipVersion"));
        skip->setStyleSheet(theme::filledButtonStyle());
        h->addWidget(icon);
        h->addWidget(text, 1);
        h->addWidget(skip);
        v->addWidget(notice);
        // Building again afterwards asks the metrics anew whether an update is still to be
        // announced.
        connect(skip, &QPushButton::clicked, this, [this] {
            Metrics::_instance().skipVersion(Metrics::_instance().lastAppVersion.value_or(QString()));
            rebuild();
        });
    }

    if (developer_) {
        v->addWidget(heading(loc.settingsLogs(), content_));
        auto* diag = new QCheckBox;
        diag->setObjectName(QStringLiteral("diagSwitch"));
        // Set before the signal is connected. The handler flips the mode without looking at the
        // box, so a toggle fired by this initial value would reverse the setting and start another
        // rebuild.
        diag->setChecked(Logger::getDiagMode());
        row(v, loc.settingsDiagLogs(), diag, "diagRow", content_);
        connect(diag, &QCheckBox::toggled, this, [this] {
            Logger::switchDiagMode();
            // Queued so that the check box is replaced after its own signal has been delivered,
            // not in the middle of it.
            QMetaObject::invokeMethod(this, &SettingsRoute::rebuild, Qt::QueuedConnection);
        });
        auto* view = outlinedCircle(IconRole::list, "viewLogs", loc.settingsViewLogs());
        row(v, loc.settingsViewLogs(), view, "viewLogsRow", content_);
        connect(view, &QToolButton::clicked, this, [this] {
            // Belongs to the window, not to content_, so a rebuild of the page does not take the
            // open viewer with it.
            auto* dialog = new QDialog(window());
            dialog->setObjectName(QStringLiteral("logViewerDialog"));
            dialog->setWindowTitle(AppLocalizations::of(this)->settingsViewLogs());
            auto* l = new QVBoxLayout(dialog);
            l->setContentsMargins(10, 10, 10, 10);
            l->addWidget(new ViewDebugWidget(dialog));
            // At most 1000 by 700, and 40 smaller than the window: a window of 1200 by 700 gives
            // min(1000, 1160) = 1000 by min(700, 660) = 660.
            dialog->resize(std::min(1000, window()->width() - 40), std::min(700, window()->height() - 40));
            // The dialog is passed as a parameter, not captured: a coroutine keeps its parameters
            // in its own frame, while captures live in the lambda object, which is gone at the end
            // of this statement.
            spawn([](QDialog* d) -> Task<void> { co_await openDialog(d); }(dialog));
        });
        auto* sample = outlinedCircle(IconRole::error, "sendSample", loc.settingsErrorSample());
        row(v, loc.settingsErrorSample(), sample, "sampleRow", content_);
        connect(sample, &QToolButton::clicked, this, [] { throw AppException(QStringLiteral("sample error")); });
        auto* stop = outlinedCircle(IconRole::cloudOff, "stopBackstore", loc.settingsStopBackstore());
        row(v, loc.settingsStopBackstore(), stop, "stopRow", content_);
        connect(stop, &QToolButton::clicked, this, [this] {
            if (session_) session_->stopBackstore();
        });
    }

    v->addWidget(heading(loc.settingsAccount(), content_));
    if (account_) {
        auto* email = new QLabel(account_->email);
        email->setObjectName(QStringLiteral("accountEmail"));
        email->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row(v, loc.settingsUser(), email, "userRow", content_);
        auto* edit = outlinedCircle(IconRole::edit, "modifyPassword", loc.settingsModifyPassword());
        // Offline the row stays visible but disabled and muted, whereas the delete row further
        // down is left out altogether.
        edit->setEnabled(online);
        row(v, loc.settingsModifyPassword(), edit, "passwordRow", content_,
            online ? QColor() : theme::mutedTextColor());
        connect(edit, &QToolButton::clicked, this, [this] {
            auto* dialog = new ChangePasswordDialog(account_, window());
            // Passed as a parameter for the same reason as in the log viewer above: a capture
            // would not outlive the statement.
            spawn([](QDialog* d) -> Task<void> { co_await openDialog(d); }(dialog));
        });
    }
    // Offered only when the service wants a new sign-in and the session is online. The click just
    // closes the page with an answer; no sign-in happens here.
    if (session_ && session_->signinRequired && online) {
        auto* reconnect = circle(IconRole::security, theme::destructiveColor(), "reconnect", loc.settingsReconnect());
        row(v, loc.settingsReconnect(), reconnect, "reconnectRow", content_);
        connect(reconnect, &QToolButton::clicked, this, [this] { close(QStringLiteral("reconnect")); });
    }
    // Depends on neither the connection nor an account, so the user can always leave the session
    // from this page.
    auto* logout = circle(IconRole::logout, theme::filledButtonColor(), "logout", loc.settingsLogOut());
    row(v, loc.settingsLogOut(), logout, "logoutRow", content_);
    connect(logout, &QToolButton::clicked, this, [this] { close(QStringLiteral("deconnect")); });
    // Needs the account for the client and the connection for the call, so deleteAccount() started
    // from this button has an account to work with.
    if (account_ && online) {
        auto* remove =
            circle(IconRole::deleteBin, theme::destructiveColor(), "deleteAccount", loc.settingsDeleteAccount());
        row(v, loc.settingsDeleteAccount(), remove, "deleteAccountRow", content_, theme::failureColor());
        connect(remove, &QToolButton::clicked, this, [this] { spawn(deleteAccount()); });
    }

    if (developer_) {
        auto* system = new QCheckBox;
        system->setObjectName(QStringLiteral("serviceAccountSwitch"));
        // Compared in lower case, so "True" also counts as on; a missing setting or any other text
        // shows as off.
        system->setChecked(Preferences::getString(kServiceAccountKey, QString()).toLower() == QLatin1String("true"));
        row(v, loc.settingsSystemAccount(), system, "systemAccountRow", content_);
        // Connected after the initial value is set, so only a change by the user is written back.
        connect(system, &QCheckBox::toggled, this, [](bool on) {
            Preferences::setString(kServiceAccountKey, on ? QStringLiteral("true") : QStringLiteral("false"));
        });
    }

    // A button instead of a plain heading, because tapAbout() needs its clicks.
    auto* about = new QPushButton(loc.settingsAbout(), content_);
    about->setObjectName(QStringLiteral("aboutHeading"));
    about->setFlat(true);
    // The label is made only to read its font; as a child of content_ it is destroyed together
    // with it.
    about->setFont(heading(QString(), content_)->font());
    // Drawn like the other section headings, though it takes clicks.
    about->setStyleSheet(QStringLiteral("text-align:left;padding:14px 0 4px 0;margin:0;border:none;color:%1;")
                             .arg(theme::headingColor().name()));
    connect(about, &QPushButton::clicked, this, &SettingsRoute::tapAbout);
    v->addWidget(about);
    row(v, loc.settingsAppName(), new QLabel(QApplication::applicationName()), "appNameRow", content_);
    row(v, loc.settingsVersion(), new QLabel(appVersion()), "versionRow", content_);
    // The address serves as both target and visible text, and is escaped because the label
    // interprets it as HTML.
    auto* site = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(webSite().toHtmlEscaped()));
    site->setObjectName(QStringLiteral("webSite"));
    site->setTextFormat(Qt::RichText);
    // A label does not open external links by itself unless told to, so a click arrives here and
    // goes through the launcher.
    connect(site, &QLabel::linkActivated, this, [](const QString& link) {
        if (!urlLauncher()->openExternal(QUrl(link))) throw AppException(QStringLiteral("Could not launch ") + link);
    });
    row(v, loc.settingsWebSite(), site, "webSiteRow", content_);
    // Takes up the spare height, so that the rows stay together at the top of a tall window.
    v->addStretch();
}

// Asks first, then calls the service, and closes the page only after the service has accepted. On
// failure the page stays open and shows the message.
Task<void> SettingsRoute::deleteAccount() {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    ConfirmRequest request{loc.settingsDeleteAccount(), loc.settingsDeleteConfirm(), loc.deleteLabel(),
                           loc.cancelLabel(), true};
    const bool yes = co_await confirm(window(), std::move(request));
    // The page may have been destroyed while the question was open, so the flag is tested before
    // account_ is read.
    if (!yes || !*alive) co_return;
    // Unsent records of the open spreadsheets are the home screen's to ask about on sign-out.
    try {
        CloudStub stub(account_);
        UserService users = stub.getUserService();
        auto removal = users.deleteMe();
        co_await stub.callService(std::move(removal));
    } catch (...) {
        // Done before the alive test, so that UserError gets the failure even when no page is left
        // to show it.
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        if (auto* bar = SnackBarHost::of(this)) bar->showFailure(text);
        co_return;
    }
    // The opener gets this answer only after a successful removal, which lets it tell the case
    // from a plain sign-out.
    if (*alive) close(QStringLiteral("deleteAccount"));
}

ViewDebugWidget::ViewDebugWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("viewDebugWidget"));
    auto* layout = new QVBoxLayout(this);
    view_ = new QPlainTextEdit(this);
    view_->setObjectName(QStringLiteral("logLines"));
    view_->setReadOnly(true);
    // Keeps each log line on one row; long ones are reached by scrolling sideways.
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    view_->setFont(mono);
    layout->addWidget(view_, 1);
    auto* buttons = new QHBoxLayout;
    auto* stop = new QToolButton(this);
    stop->setObjectName(QStringLiteral("logStop"));
    stop->setIcon(Icons::icon(IconRole::cropSquare));
    auto* start = new QToolButton(this);
    start->setObjectName(QStringLiteral("logStart"));
    start->setIcon(Icons::icon(IconRole::arrowForward));
    // The localizations are looked up from the parent; if none are found, the buttons still work
    // but have no tooltips.
    if (const AppLocalizations* loc = AppLocalizations::of(parent)) {
        stop->setToolTip(loc->settingsLogStop());
        start->setToolTip(loc->settingsLogStart());
    }
    buttons->addStretch();
    buttons->addWidget(stop);
    buttons->addStretch();
    buttons->addWidget(start);
    buttons->addStretch();
    layout->addLayout(buttons);
    // The extra refresh picks up lines logged since the loop's last pass, so the frozen view is
    // current as of the click.
    connect(stop, &QToolButton::clicked, this, [this] {
        stopThread();
        refresh();
    });
    connect(start, &QToolButton::clicked, this, &ViewDebugWidget::startThread);
    // Shows the existing messages at once; the loop's own first refresh comes only after its two
    // waits, about 300 ms later.
    refresh();
    startThread();
}

ViewDebugWidget::~ViewDebugWidget() {
    *alive_ = false;
    // Ends the loop's work together with the shared flag. The loop must consult that flag first,
    // because this member no longer exists once destruction is complete.
    running_ = false;
}

QString ViewDebugWidget::shownText() const { return view_->toPlainText(); }

// The text is replaced only if it differs, because setPlainText drops the selection and resets the
// cursor; an unchanged log can therefore be selected from while the loop runs.
void ViewDebugWidget::refresh() {
    QStringList lines;
    for (const QString& line : Logger::debugMessages()) lines << line;
    const QString text = lines.join(QLatin1Char('\n'));
    if (text != view_->toPlainText()) view_->setPlainText(text);
}

// Does nothing while running_ is set, so pressing start during a running loop does not add a
// second one.
void ViewDebugWidget::startThread() {
    if (running_) return;
    running_ = true;
    spawn(loop());
}

// Only clears the flag; the loop notices when it wakes from its current wait and leaves without
// refreshing.
void ViewDebugWidget::stopThread() { running_ = false; }

// Runs on the event loop, not on a thread of its own, so it may touch the widgets directly between
// waits.
Task<void> ViewDebugWidget::loop() {
    auto alive = alive_;
    co_await QCoro::sleepFor(200ms);
    while (*alive && running_) {
        co_await QCoro::sleepFor(100ms);
        // Tested again because either flag can change during the wait. The order matters: the
        // shared flag guards the read of running_, a member of a widget that may be gone.
        if (!*alive || !running_) co_return;
        refresh();
        // Follows the newest line on every pass, changed or not, so a reader who scrolls up is
        // brought back within about 100 ms; stopping the loop lets the view stay where it is.
        view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
    }
}

}  // namespace gridlark
