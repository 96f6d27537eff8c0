#include "app/main_window.h"

#include "l10n/app_localizations.h"
#include "forms/route_page.h"
#include "ui/enter_presses_buttons.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>

namespace gridlark {

namespace {
const QString kTitle = QStringLiteral("Gridlark");
const char* kPageActionProperty = "gridlarkPageAction";

// The app bar's buttons are white icons straight on the bar's colour. The toolkit draws a
// button under the pointer or pressed as a light raised panel, on which the white icon vanishes
// (a white square), and dims a disabled icon towards white, so that a disabled undo looks like an
// enabled one. Here the pointer lightens and a press darkens the bar's colour under the icon, and
// a disabled button's icon and text fade.
class AppBarButtonStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_PanelButtonTool) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        if (!(option->state & State_Enabled)) return;
        QColor tint;
        if (option->state & (State_Sunken | State_On))
            tint = QColor(0, 0, 0, 60);
        else if (option->state & State_MouseOver)
            tint = QColor(255, 255, 255, 56);
        else
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tint);
        painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 6, 6);
        painter->restore();
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option);
        if (element != CE_ToolButtonLabel || !button || (option->state & State_Enabled)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionToolButton faded(*button);
        faded.state |= State_Enabled;
        painter->save();
        painter->setOpacity(0.4);
        QProxyStyle::drawControl(element, &faded, painter, widget);
        painter->restore();
    }
};

void styleAppBarButton(QToolBar* bar, QToolButton* button) {
    // Owned by the window, which deletes it after the bar and its buttons.
    QWidget* window = bar->window();
    auto* style = window->findChild<AppBarButtonStyle*>(QString(), Qt::FindDirectChildrenOnly);
    if (!style) {
        style = new AppBarButtonStyle;
        style->setParent(window);
    }
    button->setAutoRaise(true);
    button->setStyle(style);
}

Task<void> popBack(QPointer<Navigator> navigator) {
    if (!navigator) co_return;
    // A page that guards its own leaving decides, and pops itself when it may.
    if (auto* route = qobject_cast<RoutePage*>(navigator->currentPage())) {
        if (navigator->canPop()) route->requestBack();
        co_return;
    }
    co_await navigator->maybePop();
}

Task<void> closeWhenLeft(QPointer<MainWindow> window, QPointer<QWidget> page, bool* checked) {
    auto* guard = dynamic_cast<PageLeaveGuard*>(page.data());
    if (!guard) co_return;
    const bool leave = co_await guard->mayLeave();
    if (!window || !leave) co_return;
    *checked = true;
    window->close();
    *checked = false;
}
}  // namespace

MainWindow::MainWindow(const QString& language, QWidget* parent)
    : QMainWindow(parent),
      language_(language),
      appBar_(new QToolBar(this)),
      back_(new QToolButton(appBar_)),
      title_(new QLabel(kTitle, appBar_)),
      spacer_(new QWidget(appBar_)),
      navigator_(new Navigator(this)),
      snackBarHost_(nullptr) {
    std::shared_ptr<const AppLocalizations> localizations = lookupAppLocalizations(language);
    AppLocalizations::install(this, localizations);
    setWindowTitle(kTitle);
    const AppLocalizations& loc = *localizations;
    installEnterPressesButtons(QCoreApplication::instance());

    appBar_->setObjectName(QStringLiteral("appBar"));
    appBar_->setMovable(false);
    appBar_->setFloatable(false);
    appBar_->setContextMenuPolicy(Qt::PreventContextMenu);
    QPalette bar = appBar_->palette();
    bar.setColor(QPalette::Window, theme::appbarColor());
    bar.setColor(QPalette::WindowText, theme::appbarTextColor());
    bar.setColor(QPalette::ButtonText, theme::appbarTextColor());
    appBar_->setPalette(bar);
    appBar_->setAutoFillBackground(true);

    back_->setObjectName(QStringLiteral("appBarBack"));
    back_->setIcon(Icons::icon(IconRole::arrowBack, Qt::white));
    back_->setToolTip(loc.navigatorBack());
    styleAppBarButton(appBar_, back_);
    back_->setShortcut(QKeySequence(QKeySequence::Back));
    connect(back_, &QToolButton::clicked, this, [this] { spawn(popBack(navigator_)); });
    backAction_ = appBar_->addWidget(back_);
    backAction_->setObjectName(QStringLiteral("appBarBackAction"));

    title_->setObjectName(QStringLiteral("appBarTitle"));
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title_->setFont(font);
    title_->setContentsMargins(12, 8, 12, 8);
    title_->setTextFormat(Qt::PlainText);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    appBar_->addWidget(title_);
    spacer_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    appBar_->addWidget(spacer_);
    addToolBar(Qt::TopToolBarArea, appBar_);

    QPalette page = palette();
    page.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(page);
    setCentralWidget(navigator_);
    snackBarHost_ = SnackBarHost::install(this);
    connect(navigator_, &Navigator::pageChanged, this, &MainWindow::showPage);
    setPage(new QWidget);
    // On a small display a window larger than the screen hides its own edges, the app bar's
    // actions with them: open at the usual size, but never beyond the room the screen offers.
    QSize size(1024, 720);
    if (const QScreen* display = screen()) size = size.boundedTo(display->availableGeometry().size());
    resize(size);
}

void MainWindow::setPage(QWidget* page) {
    navigator_->setRoot(page);
    snackBarHost_->raise();  // a message shown stays over the new page
}

QString MainWindow::appBarTitle() const { return title_->text(); }

void MainWindow::showPage(QWidget* page) {
    if (watched_) watched_->removeEventFilter(this);
    watched_ = page;
    if (page) page->installEventFilter(this);
    refreshAppBar();
    snackBarHost_->raise();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // The data grid keeps it: Escape there cancels an edit or closes the search, and a second
    // press must not leave the sheet.
    const QWidget* page = navigator_->currentPage();
    if (event->key() == Qt::Key_Escape && !(event->modifiers() & ~Qt::KeypadModifier) && navigator_->canPop() &&
        !(page && page->inherits("gridlark::DataRoute"))) {
        event->accept();
        spawn(popBack(navigator_));
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_) {
        switch (event->type()) {
        case QEvent::WindowTitleChange:
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
        case QEvent::ActionChanged:
            QMetaObject::invokeMethod(this, &MainWindow::refreshAppBar, Qt::QueuedConnection);
            break;
        default: break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::refreshAppBar() {
    QWidget* page = navigator_->currentPage();
    for (QAction* action : appBar_->actions()) {
        if (action->property(kPageActionProperty).toBool()) {
            appBar_->removeAction(action);
            action->setProperty(kPageActionProperty, false);
        }
    }
    // A widget of a tool bar is shown and hidden through its action.
    backAction_->setVisible(navigator_->canPop());
    QString title = page && !page->windowTitle().isEmpty() ? page->windowTitle() : kTitle;
    if (auto* route = qobject_cast<RoutePage*>(page); route && !route->title().isEmpty()) title = route->title();
    // Long titles are elided so that the page's actions keep their place.
    const int room = std::max(120, width() - 80 - int(page ? page->actions().size() : 0) * 44);
    title_->setText(title_->fontMetrics().elidedText(title, Qt::ElideRight, room));
    title_->setMinimumWidth(title_->fontMetrics().horizontalAdvance(title_->text()) + 26);
    title_->setToolTip(title);
    // The page's actions sit at the right end, after a stretching gap.
    spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (!page) return;
    for (QAction* action : page->actions()) {
        action->setProperty(kPageActionProperty, true);
        appBar_->addAction(action);
        if (auto* button = qobject_cast<QToolButton*>(appBar_->widgetForAction(action))) {
            styleAppBarButton(appBar_, button);
            button->setPopupMode(QToolButton::InstantPopup);
            if (!action->objectName().isEmpty()) button->setObjectName(action->objectName() + QStringLiteral("Button"));
        }
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A page holding an edit is asked first; the window closes again once it agrees.
    if (!closingChecked_) {
        for (int i = navigator_->count() - 1; i >= 0; --i) {
            QWidget* page = navigator_->widget(i);
            if (dynamic_cast<PageLeaveGuard*>(page)) {
                event->ignore();
                spawn(closeWhenLeft(this, page, &closingChecked_));
                return;
            }
        }
    }
    QMainWindow::closeEvent(event);
}

}  // namespace gridlark
