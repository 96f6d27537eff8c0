/*
 * Lays out the home screen and keeps it in step with a FirstRouteState, which it creates and which
 * does the actual work. The constructor builds the fixed widgets once; after that the state's
 * changed signal runs refresh, which chooses between the sign-in switcher, the empty-state box and
 * the cards and sets what is visible and enabled. Clicks go the other way, by spawning the state's
 * coroutines. The cards are rebuilt only when the form labels change, and the spreadsheet menu
 * each time it is about to open.
 */
#include "app/first_route.h"

#include "l10n/app_localizations.h"
#include "store/back/back_store.h"
#include "store/back/back_store_global_state.h"
#include "store/front/front_store.h"
#include "store/back/metrics.h"
#include "store/back/stores_mgr.h"
#include "shell/backstore_switcher.h"
#include "app/first_route_state.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/button_style.h"
#include "ui/theme.h"

#include <QAction>
#include <algorithm>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The primary colour of the home screen's cards and buttons: the app bar's orange darkened
// until white text on it reads.
QColor primaryColor() { return theme::filledButtonColor(); }
QColor deepPurple() { return QColor::fromRgba(0xFF512DA8); }

// The settings icon with the update badge "1" on its upper right corner.
QIcon settingsIcon(const QColor& color, bool badge) {
    const int size = 24;
    QPixmap base = Icons::pixmap(IconRole::settings, size, color);
    if (!badge) return QIcon(base);
    // The badge is painted on a second pixmap with the same physical size and pixel ratio as the
    // icon, so the coordinates below stay in the icon's 24 logical units on dense screens too. A
    // new pixmap starts with undefined content, hence the transparent fill.
    QPixmap pixmap(base.size());
    pixmap.setDevicePixelRatio(base.devicePixelRatio());
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(0, 0, base);
    // With a size of 24 the circle spans 13 to 24 across and 0 to 11 down, which is the upper
    // right corner.
    const QRectF dot(size - 11, 0, 11, 11);
    p.setBrush(theme::failureColor());
    p.setPen(Qt::NoPen);
    p.drawEllipse(dot);
    QFont f = p.font();
    f.setPixelSize(8);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(dot, Qt::AlignCenter, QStringLiteral("1"));
    return QIcon(pixmap);
}

QToolButton* roundButton(IconRole role, const QString& name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(Icons::icon(role, theme::topTextColor()));
    b->setIconSize(QSize(22, 22));
    b->setAutoRaise(true);
    return b;
}

// The padding the cards' style gives their label.
constexpr int kCardPadding = 8;

// A main view's card. Its label wraps onto more lines, centred, instead of widening the card: a
// push button's text never wraps, so a long label made its column wider than the other one and,
// on a narrow window, wider than the window. Both columns now keep half the width whatever the
// labels.
class ViewCard : public QPushButton {
public:
    using QPushButton::QPushButton;

    // The base class would ask for the width of the whole label. One average character plus the
    // padding lets the grid shrink a column as far as it must: with characters 7 pixels wide that
    // is 2 * 8 + 7 = 23. The height stays the base class's.
    QSize minimumSizeHint() const override {
        return {2 * kCardPadding + fontMetrics().averageCharWidth(), QPushButton::minimumSizeHint().height()};
    }
    // As tall as its wrapped label needs, never lower than its minimum.
    bool hasHeightForWidth() const override { return true; }
    // Measures the label wrapped into the width left by the padding, with no limit on height. At a
    // width of 200 the label gets 184; if it wraps to 60 pixels the card asks for 76, while a
    // single line of 20 would need 36 and so gets the minimum height instead. Below a width of 17
    // the room would be zero or negative, so it is held at 1.
    int heightForWidth(int width) const override {
        const QRect room(0, 0, std::max(1, width - 2 * kCardPadding), QWIDGETSIZE_MAX);
        const int label = fontMetrics().boundingRect(room, Qt::AlignCenter | Qt::TextWordWrap, text()).height();
        return std::max(minimumHeight(), label + 2 * kCardPadding);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // The style draws the button without its text, since it would put the label on one line.
        // The label is then drawn over it with the same padding and wrapping flags that
        // heightForWidth measured with, so the height asked for fits the text drawn. Changing one
        // of the two means changing the other.
        const QString label = option.text;
        option.text.clear();
        painter.drawControl(QStyle::CE_PushButton, option);
        painter.setPen(option.palette.color(QPalette::ButtonText));
        painter.drawText(rect().adjusted(kCardPadding, kCardPadding, -kCardPadding, -kCardPadding),
                         Qt::AlignCenter | Qt::TextWordWrap, label);
    }
};

}  // namespace

// With `start` false the screen is built and shown in its first state, but initState is not run.
FirstRoute::FirstRoute(QWidget* parent, bool start) : QWidget(parent) {
    setObjectName(QStringLiteral("firstRoute"));
    // Created before the widgets because the switcher below already takes the state's
    // backStoreFactory.
    state_ = new FirstRouteState(this);
    const AppLocalizations* loc = AppLocalizations::of(parent);
    std::unique_ptr<AppLocalizations> fallback;
    if (!loc) {
        // `fallback` owns the English texts and `loc` merely points at them, so `loc` is good only
        // within this constructor. Handlers that run later look the texts up again instead of
        // capturing it.
        fallback = lookupAppLocalizations(QStringLiteral("en"));
        loc = fallback.get();
    }
    setWindowTitle(QStringLiteral("Gridlark"));
    QPalette page = palette();
    page.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(page);
    setAutoFillBackground(true);

    // ---- app bar actions ---------------------------------------------------------------------
    usersAction_ = new QAction(Icons::icon(IconRole::administrator, Qt::white), loc->homeAdminTooltip(), this);
    usersAction_->setObjectName(QStringLiteral("adminUsers"));
    usersAction_->setToolTip(loc->homeAdminTooltip());
    connect(usersAction_, &QAction::triggered, this, [this] { spawn(state_->openUsersAdmin()); });
    adminDataMenu_ = new QMenu(this);
    adminDataMenu_->setObjectName(QStringLiteral("adminDataMenu"));
    exportAction_ = adminDataMenu_->addAction(Icons::icon(IconRole::upload), loc->zipExport());
    exportAction_->setObjectName(QStringLiteral("exportZip"));
    exportAction_->setData(QStringLiteral("export"));
    importAction_ = adminDataMenu_->addAction(Icons::icon(IconRole::download), loc->zipImport());
    importAction_->setObjectName(QStringLiteral("importZip"));
    importAction_->setData(QStringLiteral("import"));
    connect(exportAction_, &QAction::triggered, this, [this] { spawn(state_->handleExportToZip()); });
    connect(importAction_, &QAction::triggered, this, [this] { spawn(state_->handleImportFromZip()); });
    adminDataAction_ = new QAction(Icons::icon(IconRole::storage, Qt::white), loc->homeAdminData(), this);
    adminDataAction_->setObjectName(QStringLiteral("adminData"));
    adminDataAction_->setToolTip(loc->homeAdminData());
    adminDataAction_->setMenu(adminDataMenu_);
    // Gets no icon here: updateAppBar paints it, as its colour and badge depend on the state. That
    // method also decides which of these actions the widget carries.
    settingsAction_ = new QAction(this);
    settingsAction_->setObjectName(QStringLiteral("settings"));
    settingsAction_->setToolTip(loc->settingsTitle());
    connect(settingsAction_, &QAction::triggered, this, [this] { spawn(state_->openSettings()); });

    // ---- body --------------------------------------------------------------------------------
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);
    switcher_ = new BackstoreSwitcher([this] { spawn(state_->handleSignIn()); }, state_->backStoreFactory, this);
    stack_->addWidget(switcher_);

    signedInBody_ = new QWidget(this);
    auto* body = new QVBoxLayout(signedInBody_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    stack_->addWidget(signedInBody_);

    statusBar_ = new QFrame(signedInBody_);
    statusBar_->setObjectName(QStringLiteral("statusBar"));
    statusBar_->setFixedHeight(52);
    statusBar_->setStyleSheet(QStringLiteral("#statusBar{background:%1;border-bottom:1px solid %2;}")
                                  .arg(theme::topBackgroundColor().name(), theme::topSeparatorColor().name()));
    auto* bar = new QHBoxLayout(statusBar_);
    bar->setContentsMargins(12, 4, 8, 4);
    noSpreadsheet_ = new QLabel(statusBar_);
    noSpreadsheet_->setObjectName(QStringLiteral("noSpreadsheet"));
    QPalette top = noSpreadsheet_->palette();
    top.setColor(QPalette::WindowText, theme::topTextColor());
    noSpreadsheet_->setPalette(top);
    bar->addWidget(noSpreadsheet_, 1);
    auto* selectorBox = new QWidget(statusBar_);
    auto* selectorColumn = new QVBoxLayout(selectorBox);
    selectorColumn->setContentsMargins(0, 0, 0, 0);
    selectorColumn->setSpacing(0);
    selector_ = new QComboBox(selectorBox);
    selector_->setObjectName(QStringLiteral("spreadsheetSelector"));
    // The width comes from twelve characters and not from the longest spreadsheet name, so a long
    // name cannot push the buttons out of the bar.
    selector_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    selector_->setMinimumContentsLength(12);
    selector_->setFrame(false);
    selectorLine_ = new QFrame(selectorBox);
    selectorLine_->setFixedHeight(2);
    selectorLine_->setStyleSheet(QStringLiteral("background:%1;").arg(theme::topUnderlineColor().name()));
    selectorColumn->addWidget(selector_);
    selectorColumn->addWidget(selectorLine_);
    bar->addWidget(selectorBox, 1);
    // Offline, said where the user looks: in the bar over everything he works on, not only on
    // the synchronisation page.
    offline_ = new QFrame(statusBar_);
    offline_->setObjectName(QStringLiteral("offlineState"));
    offline_->setFixedHeight(26);
    offline_->setStyleSheet(QStringLiteral("#offlineState{background:white;border:1px solid %1;border-radius:13px;}")
                                .arg(theme::warningColor().name()));
    auto* offlineRow = new QHBoxLayout(offline_);
    offlineRow->setContentsMargins(8, 0, 10, 0);
    offlineRow->setSpacing(4);
    auto* offlineIcon = new QLabel(offline_);
    offlineIcon->setPixmap(Icons::pixmap(IconRole::cloudOff, 18, theme::warningColor()));
    offlineText_ = new QLabel(loc->homeOffline(), offline_);
    offlineText_->setObjectName(QStringLiteral("offlineText"));
    QPalette offlinePalette = offlineText_->palette();
    offlinePalette.setColor(QPalette::WindowText, theme::topTextColor());
    offlineText_->setPalette(offlinePalette);
    offlineRow->addWidget(offlineIcon);
    offlineRow->addWidget(offlineText_);
    offline_->setToolTip(loc->homeOfflineHint());
    offline_->setAccessibleName(loc->homeOffline());
    offline_->setAccessibleDescription(loc->homeOfflineHint());
    offline_->hide();
    bar->addWidget(offline_, 0, Qt::AlignVCenter);
    syncButton_ = roundButton(IconRole::sync, QStringLiteral("syncButton"), statusBar_);
    syncButton_->setToolTip(loc->syncStateTitle());
    bar->addWidget(syncButton_);
    menuButton_ = roundButton(IconRole::moreVertical, QStringLiteral("spreadsheetMenuButton"), statusBar_);
    menuButton_->setToolTip(loc->homeSpreadsheetMenu());
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0px;}"));
    menu_ = new QMenu(menuButton_);
    menu_->setObjectName(QStringLiteral("spreadsheetMenu"));
    menuButton_->setMenu(menu_);
    // The entries are made when the menu opens, so they reflect the role and availability of that
    // moment.
    connect(menu_, &QMenu::aboutToShow, this, &FirstRoute::buildMenu);
    bar->addWidget(menuButton_);
    progress_ = new QProgressBar(statusBar_);
    progress_->setObjectName(QStringLiteral("loadingProgress"));
    // An empty range turns the bar into a busy indicator without a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(28, 6);
    bar->addWidget(progress_);
    searchButton_ = roundButton(IconRole::search, QStringLiteral("searchButton"), statusBar_);
    searchButton_->setToolTip(loc->menuSearchSpreadsheet());
    bar->addWidget(searchButton_);
    addButton_ = roundButton(IconRole::add, QStringLiteral("addButton"), statusBar_);
    addButton_->setToolTip(loc->menuCreateSpreadsheet());
    bar->addWidget(addButton_);
    body->addWidget(statusBar_);
    connect(syncButton_, &QToolButton::clicked, this, [this] { spawn(state_->openSyncState()); });
    connect(searchButton_, &QToolButton::clicked, this, [this] { spawn(state_->showChooseFileDialog(false)); });
    connect(addButton_, &QToolButton::clicked, this, [this] { spawn(state_->handleCreateNewSpreadsheet()); });
    // The signal `activated` comes from a choice by the user, not from a change made in code.
    // Choosing the spreadsheet that is already current does nothing, so it is not switched to
    // again.
    connect(selector_, &QComboBox::activated, this, [this](int index) {
        if (updatingSelector_) return;
        const QString id = selector_->itemData(index).toString();
        const auto current = state_->storesMgr.getCurrentStore();
        if (!id.isEmpty() && (!current || current->spreadSheetId != id)) spawn(state_->switchSpreadsheet(id));
    });

    banner_ = new QFrame(signedInBody_);
    banner_->setObjectName(QStringLiteral("updateBanner"));
    banner_->setStyleSheet(QStringLiteral("#updateBanner{background:white;}"));
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->addStretch();
    auto* bannerText = new QLabel(loc->homeMustUpdateTitle(), banner_);
    QFont medium = bannerText->font();
    medium.setWeight(QFont::Medium);
    bannerText->setFont(medium);
    bannerRow->addWidget(bannerText);
    auto* help = new QToolButton(banner_);
    help->setObjectName(QStringLiteral("updateBannerHelp"));
    help->setIcon(Icons::icon(IconRole::helpOutline));
    help->setAutoRaise(true);
    help->setToolTip(loc->homeMustUpdateTitle());
    bannerRow->addWidget(help);
    bannerRow->addStretch();
    body->addWidget(banner_);
    connect(help, &QToolButton::clicked, this, [this] {
        // Looked up at the click, since the constructor's texts may have been the temporary
        // fallback.
        const AppLocalizations& l = *AppLocalizations::of(this);
        auto* box = new QMessageBox(QMessageBox::Information, l.homeMustUpdateTitle(),
                                    l.homeUpdateParagraph1() + QStringLiteral("\n\n") + l.homeUpdateParagraph2(),
                                    QMessageBox::NoButton, window());
        box->setObjectName(QStringLiteral("updateBannerDialog"));
        box->addButton(l.ok(), QMessageBox::AcceptRole);
        // The box is passed as a parameter and not captured: parameters are copied into the
        // coroutine, while the closure ends with this statement.
        spawn([](QMessageBox* b) -> Task<void> { co_await openDialog(b); }(box));
    });

    queueBanner_ = new QFrame(signedInBody_);
    queueBanner_->setObjectName(QStringLiteral("queueBanner"));
    queueBanner_->setStyleSheet(QStringLiteral("#queueBanner{background:%1;border-bottom:1px solid %2;}")
                                    .arg(theme::failureTintColor().name(), theme::failureColor().name()));
    auto* queueRow = new QHBoxLayout(queueBanner_);
    queueRow->setContentsMargins(12, 8, 12, 8);
    auto* queueIcon = new QLabel(queueBanner_);
    queueIcon->setPixmap(Icons::pixmap(IconRole::error, 20, theme::failureColor()));
    queueRow->addWidget(queueIcon, 0, Qt::AlignTop);
    auto* queueText = new QLabel(loc->unsentQueueUnreadable(), queueBanner_);
    queueText->setObjectName(QStringLiteral("queueBannerText"));
    queueText->setWordWrap(true);
    queueRow->addWidget(queueText, 1);
    auto* setAside = new QPushButton(loc->unsentQueueSetAsideAction(), queueBanner_);
    setAside->setObjectName(QStringLiteral("queueSetAside"));
    setAside->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:4px;padding:6px 16px;}"
                       "QPushButton:focus{border:2px solid #5D2B00;}")
            .arg(theme::failureColor().name()));
    queueRow->addWidget(setAside, 0, Qt::AlignVCenter);
    body->addWidget(queueBanner_);
    connect(setAside, &QPushButton::clicked, this, [this] { spawn(state_->setQueueAside()); });

    main_ = new QStackedWidget(signedInBody_);
    body->addWidget(main_, 1);
    cardsArea_ = new QScrollArea(main_);
    cardsArea_->setObjectName(QStringLiteral("cardsArea"));
    // Lets the inner widget follow the width of the viewport, which the two columns of cards then
    // share.
    cardsArea_->setWidgetResizable(true);
    cardsArea_->setFrameShape(QFrame::NoFrame);
    // The cards take the keyboard one by one; the area around them is no Tab stop of its own,
    // which would hold the focus while showing nothing of it.
    cardsArea_->setFocusPolicy(Qt::NoFocus);
    cards_ = new QWidget(cardsArea_);
    cards_->setObjectName(QStringLiteral("cards"));
    auto* cardsOuter = new QVBoxLayout(cards_);
    cardsLayout_ = new QGridLayout;
    cardsLayout_->setSpacing(12);
    cardsOuter->addLayout(cardsLayout_);
    // Takes the spare height, so that a few cards stay at the top instead of spreading over the
    // page.
    cardsOuter->addStretch();
    cardsOuter->setContentsMargins(12, 12, 12, 12);
    cardsArea_->setWidget(cards_);
    main_->addWidget(cardsArea_);

    emptyState_ = new QScrollArea(main_);
    auto* emptyArea = static_cast<QScrollArea*>(emptyState_);
    emptyArea->setWidgetResizable(true);
    emptyArea->setFrameShape(QFrame::NoFrame);
    emptyArea->setFocusPolicy(Qt::NoFocus);
    auto* emptyInner = new QWidget(emptyArea);
    auto* emptyLayout = new QVBoxLayout(emptyInner);
    emptyBox_ = new QFrame(emptyInner);
    emptyBox_->setObjectName(QStringLiteral("emptyStateBox"));
    emptyBox_->setMaximumWidth(520);
    emptyBox_->setCursor(Qt::PointingHandCursor);
    // A frame has no clicked signal, so its mouse events are watched in eventFilter.
    emptyBox_->installEventFilter(this);
    auto* boxRow = new QHBoxLayout(emptyBox_);
    boxRow->setContentsMargins(16, 16, 16, 16);
    emptyIcon_ = new QLabel(emptyBox_);
    emptyText_ = new QLabel(loc->homeEmptyState(), emptyBox_);
    emptyText_->setObjectName(QStringLiteral("emptyStateText"));
    emptyText_->setWordWrap(true);
    boxRow->addWidget(emptyIcon_, 0, Qt::AlignTop);
    boxRow->addWidget(emptyText_, 1);
    emptyLayout->addStretch();
    // An aligned widget loses the height its wrapped text needs for the width it gets: the
    // box is centred by stretches instead, and grows to its limited width.
    emptyBox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    // The stretches share the width 1 : 10 : 1 until the box reaches its limit. Leaving spacing
    // aside, 600 pixels give 50, 500 and 50; in wider windows the box stops at 520 and the sides
    // take the rest.
    centred->addWidget(emptyBox_, 10);
    centred->addStretch(1);
    emptyLayout->addLayout(centred);
    emptyLayout->addStretch();
    emptyArea->setWidget(emptyInner);
    main_->addWidget(emptyState_);

    // Connected before initState, so that a change it reports is shown. The direct call to refresh
    // gives the screen a consistent first look without waiting for such a signal.
    connect(state_, &FirstRouteState::changed, this, &FirstRoute::refresh);
    refresh();
    if (start) state_->initState();
}

// Runs while the child widgets still exist; they are deleted afterwards, by the base class's
// destructor.
FirstRoute::~FirstRoute() { state_->dispose(); }

bool FirstRoute::eventFilter(QObject* watched, QEvent* event) {
    // The release of the button counts as the click, and only while the state is available. The
    // event is not swallowed: it goes on to the box as usual.
    if (watched == emptyBox_ && event->type() == QEvent::MouseButtonRelease && state_->available())
        spawn(state_->showChooseFileDialog(true));
    return QWidget::eventFilter(watched, event);
}

void FirstRoute::updateAppBar() {
    // isAdmin is asked of the class and not of this state, so the second test keeps the
    // administrator's actions to the screen whose state is the current instance.
    const bool admin = FirstRouteState::isAdmin() && FirstRouteState::instance == state_;
    const bool signedIn = state_->signedIn;
    QList<QAction*> wanted;
    if (admin) wanted << usersAction_ << adminDataAction_;
    if (signedIn) wanted << settingsAction_;
    // Actions are replaced only when the set or its order differs, which spares the app bar
    // needless changes at each refresh. All are removed first so that the order holds: an
    // administrator who is signed in gets users, data, settings, and another signed-in user gets
    // settings alone.
    if (actions() != wanted) {
        for (QAction* a : actions()) removeAction(a);
        addActions(wanted);
    }
    // Export needs an open store to read from, whereas import depends on general availability
    // alone.
    exportAction_->setEnabled(state_->currentStore && state_->currentAvailable());
    importAction_->setEnabled(state_->available());
    // The warning colour needs all three conditions: signed in, a new sign-in required, and
    // online. Offline, the icon stays purple even if a sign-in is due.
    settingsColor_ = signedIn && state_->signinRequired && state_->onlineMode ? theme::failureColor() : deepPurple();
    badge_ = Metrics::_instance().updateAvailable();
    // The app bar is orange: the icon sits on a white disc so that both colours read.
    QPixmap disc(28, 28);
    disc.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the pixmap before an
        // icon is made from it. The icon of 24 is placed at 2, 2, which centres it on the disc of
        // 28.
        QPainter p(&disc);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(0, 0, 28, 28));
        const QPixmap icon = settingsIcon(settingsColor_, badge_).pixmap(24, 24);
        p.drawPixmap(2, 2, 24, 24, icon);
    }
    settingsAction_->setIcon(QIcon(disc));
}

void FirstRoute::updateSelector() {
    // Stays set while the list is refilled, so that the selector's handler ignores anything the
    // refill sets off.
    updatingSelector_ = true;
    const auto& stateOfStores = state_->storesMgr.state();
    const auto current = state_->storesMgr.getCurrentStore();
    selector_->clear();
    int selected = -1;
    if (stateOfStores) {
        for (const auto& [id, record] : stateOfStores->stores) {
            selector_->addItem(record.spreadSheetName, id);
            // The entry was just appended, so its index is the count less one.
            if (current && current->spreadSheetId == id) selected = selector_->count() - 1;
        }
    }
    // Set even when nothing matches: adding the first entry to an empty combo box makes it current
    // by itself, and -1 clears that again.
    selector_->setCurrentIndex(selected);
    if (selected >= 0) selector_->setToolTip(selector_->itemText(selected));
    updatingSelector_ = false;
}

void FirstRoute::refresh() {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    FirstRouteState& s = *state_;
    // Comes before the early return for signed-out users, because the app bar's actions must
    // follow the sign-out as well.
    updateAppBar();
    if (!s.signedIn) {
        switcher_->setReady(s.initDone);
        switcher_->setFactory(s.backStoreFactory);
        stack_->setCurrentWidget(switcher_);
        syncColor_ = QColor();
        return;
    }
    stack_->setCurrentWidget(signedInBody_);
    // Two things are told apart from here on: `current` is the spreadsheet chosen in the stores'
    // manager, while s.currentStore is its store. The first can be set without the second; then
    // the selector and menu show, but the sync button does not.
    const auto current = s.storesMgr.getCurrentStore();
    const bool available = s.available();
    offline_->setVisible(!s.onlineMode);
    offlineText_->setText(loc.homeOffline());
    offline_->setToolTip(loc.homeOfflineHint());

    noSpreadsheet_->setVisible(!current);
    noSpreadsheet_->setText(s.loading ? loc.homeLoadingSpreadsheet() : loc.homeNoSpreadsheet());
    selector_->parentWidget()->setVisible(bool(current));
    menuButton_->setVisible(bool(current));
    progress_->setVisible(s.loading);
    if (!current) {
        // While loading, neither button shows. Without a spreadsheet, search shows and add joins
        // it if the state is available; with one, add is hidden and search remains only as long as
        // there is no store for it.
        searchButton_->setVisible(!s.loading);
        addButton_->setVisible(!s.loading && available);
    } else {
        searchButton_->setVisible(!s.loading && !s.currentStore);
        addButton_->setVisible(false);
    }
    searchButton_->setEnabled(available);
    updateSelector();

    syncButton_->setVisible(current && s.currentStore);
    if (current && s.currentStore) {
        // The first match decides, from the most serious down: a store error shows red even when
        // offline, and failed media files count only if nothing above applies. The store's state
        // is read only once it is open.
        if (s.currentStore->isOpen() && s.currentStore->getState().error)
            syncColor_ = theme::failureColor();
        else if (FirstRouteState::instance != state_ || !s.onlineMode || s.signinRequired)
            syncColor_ = theme::warningColor();
        else if (s.currentStore->mediaHasErrors())
            syncColor_ = theme::warningColor();  // media files that failed to download
        else
            syncColor_ = primaryColor();
        syncButton_->setIcon(Icons::icon(IconRole::sync, syncColor_));
    } else {
        syncColor_ = QColor();
    }

    banner_->setVisible(current && current->metadatasCode == QStringLiteral("WARN"));
    queueBanner_->setVisible(current && s.currentStore && s.queueUnreadable);

    // Without a spreadsheet the box invites the user to choose one. When the state is unavailable
    // it turns grey, is disabled and loses the hand cursor, in line with the test in eventFilter.
    if (!current) {
        const QColor accent = available ? theme::topUnderlineColor() : QColor(Qt::gray);
        emptyBox_->setStyleSheet(
            QStringLiteral("#emptyStateBox{background:#FFFDF8;border:1px solid %1;border-radius:8px;}")
                .arg(accent.name()));
        emptyIcon_->setPixmap(Icons::pixmap(IconRole::info, 24, accent));
        QPalette p = emptyText_->palette();
        p.setColor(QPalette::WindowText, available ? theme::topTextColor() : theme::mutedTextColor());
        emptyText_->setPalette(p);
        emptyBox_->setEnabled(available);
        emptyBox_->setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
        main_->setCurrentWidget(emptyState_);
    } else {
        main_->setCurrentWidget(cardsArea_);
        // Shows the forms already known at once; the task below then has them refreshed and brings
        // the cards up to date. If the labels have not changed, the second call leaves the cards
        // alone.
        rebuildCards();
        // The home screen may be destroyed while the forms are being refreshed, so it is held by a
        // guarded pointer and checked again after the wait. Passing it as a parameter keeps it in
        // the coroutine after the closure has gone.
        spawn([](QPointer<FirstRoute> self) -> Task<void> {
            if (!self) co_return;
            co_await self->state_->refreshForms();
            if (self) self->rebuildCards();
        }(this));
    }
}

void FirstRoute::rebuildCards() {
    QStringList labels;
    for (const auto& form : std::as_const(state_->forms)) labels << form.label;
    // Without an open store no cards are shown, even if the state still holds forms from before.
    if (!state_->currentStore) labels.clear();
    // Unchanged labels keep the existing cards, and with them the keyboard focus. The second test
    // covers the empty case, where the layout has no items and nothing is to be added.
    if (labels == shownForms_ && cardsLayout_->count() > 0) return;
    if (labels == shownForms_ && labels.isEmpty()) return;
    shownForms_ = labels;
    // takeAt hands the layout item over, so it is deleted here, and returns null once the layout
    // is empty. The card is a separate object and is deleted later, from the event loop, because
    // this may run while one of its own signals is still being handled.
    while (QLayoutItem* item = cardsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (int i = 0; i < labels.size(); ++i) {
        auto* card = new ViewCard(labels[i], cards_);
        card->setObjectName(QStringLiteral("viewCard"));
        card->setMinimumHeight(72);
        // Both cards of a row as tall as the taller one's label needs.
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        card->setToolTip(labels[i]);
        card->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:10px;"
                                           "font-size:15px;padding:%2px;}QPushButton:focus{border:2px solid #5D2B00;}")
                                .arg(primaryColor().name())
                                .arg(kCardPadding));
        // Two cards to a row, filled from the left: the fifth form has index 4 and lands in row 2,
        // column 0, counting from zero.
        cardsLayout_->addWidget(card, i / 2, i % 2);
        // The index is captured by value and is the form's position in the list the labels were
        // taken from, which is how openViewList is told what to open.
        connect(card, &QPushButton::clicked, this, [this, i] { spawn(state_->openViewList(i)); });
    }
    // Equal stretch, together with the cards' tiny minimum width, gives both columns the same
    // width whatever their labels.
    cardsLayout_->setColumnStretch(0, 1);
    cardsLayout_->setColumnStretch(1, 1);
}

void FirstRoute::buildMenu() {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    // Also deletes the entries of the previous opening, which the menu owns, along with their
    // connections.
    menu_->clear();
    const auto current = state_->storesMgr.getCurrentStore();
    // Without a current spreadsheet the role is empty, so the administrator's and owner's entries
    // are left out.
    const QString role = current ? current->userRole : QString();
    const bool admin = role == QLatin1String("ADMIN") || role == QLatin1String("OWNER");
    const bool available = state_->available();
    // Entries are enabled only while the state is available, unless `always` is set. The new
    // action is returned so that the caller can give it an icon.
    auto add = [this, available](const QString& text, const char* name, std::function<Task<void>()> action,
                                 bool always = false) {
        QAction* a = menu_->addAction(text);
        a->setObjectName(QString::fromLatin1(name));
        a->setEnabled(always || available);
        // The action is copied into the connection because it runs long after buildMenu has
        // returned.
        connect(a, &QAction::triggered, this, [action] { spawn(action()); });
        return a;
    };
    FirstRouteState* s = state_;
    // An ADMIN or OWNER gets the five entries here and an OWNER also gets delete; other roles see
    // just close, copy, search and create.
    if (admin) {
        add(loc.menuManageDatas(), "menuManageDatas", [s] { return s->openDataPage(); });
        add(loc.menuManageViews(), "menuManageViews", [s] { return s->openViewsEditor(); });
        menu_->addSeparator();
        add(loc.menuEditProperties(), "menuEditProperties", [s] { return s->handleUpdateSpreadsheetProperties(); });
        add(loc.menuShare(), "menuShare", [s] { return s->openPermissions(); });
        add(loc.menuManageVersions(), "menuManageVersions", [s] { return s->openVersions(); });
    }
    if (role == QLatin1String("OWNER")) add(loc.deleteLabel(), "menuDelete", [s] { return s->handleDelete(); });
    // The one entry that passes `always`, so a spreadsheet can be closed even when the state is
    // unavailable.
    add(
        loc.menuClose(), "menuClose", [s] { return s->closeCurrentSpreadsheet(); }, true);
    add(loc.menuMakeCopy(), "menuMakeCopy", [s] { return s->handleCopy(); });
    menu_->addSeparator();
    add(loc.menuSearchSpreadsheet(), "menuSearch", [s] {
        return s->showChooseFileDialog(false);
    })->setIcon(Icons::icon(IconRole::search));
    add(loc.menuCreateSpreadsheet(), "menuCreate", [s] {
        return s->handleCreateNewSpreadsheet();
    })->setIcon(Icons::icon(IconRole::add));
}

}  // namespace gridlark
