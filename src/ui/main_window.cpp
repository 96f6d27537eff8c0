/*
 * Builds the window's frame in the constructor: a fixed tool bar holding the title, the palette
 * for pages and an empty first page. Later pages are swapped in through setPage, which needs
 * snackBarHost_ and so may run only after the initializer list has created it. Theme colours reach
 * the child widgets through the palettes set here.
 */
#include "ui/main_window.h"

#include "l10n/app_localizations.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPalette>
#include <QToolBar>

namespace gridlark {

namespace {
const QString kTitle = QStringLiteral("Gridlark");
}

MainWindow::MainWindow(const QString& language, QWidget* parent)
    : QMainWindow(parent), language_(language), appBar_(new QToolBar(this)), title_(new QLabel(kTitle, appBar_)),
      snackBarHost_(SnackBarHost::install(this)) {
    AppLocalizations::install(this, lookupAppLocalizations(language));
    setWindowTitle(kTitle);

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
    title_->setObjectName(QStringLiteral("appBarTitle"));
    QFont font = title_->font();
    // Scales whatever size the style gives: a 10 point font becomes 13 point.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title_->setFont(font);
    title_->setContentsMargins(12, 8, 12, 8);
    appBar_->addWidget(title_);
    addToolBar(Qt::TopToolBarArea, appBar_);

    QPalette page = palette();
    page.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(page);
    setPage(new QWidget);
    resize(1024, 720);
}

void MainWindow::setPage(QWidget* page) {
    page->setAutoFillBackground(true);
    // QMainWindow takes ownership and deletes the previous central widget, so callers must not
    // keep using the old page.
    setCentralWidget(page);
    snackBarHost_->raise();  // a message shown stays over the new page
}

}  // namespace gridlark
