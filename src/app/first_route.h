#pragma once
// The home screen: the app bar's administrator tools and settings button, then either the
// sign-in panel or the status bar of the current spreadsheet (selector, synchronisation button,
// spreadsheet menu), the compatibility banner and the cards of the spreadsheet's main views.
#include <QWidget>

class QAction;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace gridlark {

class BackstoreSwitcher;
class FirstRouteState;

class FirstRoute : public QWidget {
    Q_OBJECT
public:
    // `start`: publish the state and run its start-up (tests may build the screen without it).
    explicit FirstRoute(QWidget* parent = nullptr, bool start = true);
    ~FirstRoute() override;

    FirstRouteState& state() const { return *state_; }

    // The entries of the spreadsheet menu for the current role and availability.
    QMenu* spreadsheetMenu() const { return menu_; }
    // Shows the state again.
    void refresh();
    // The colour of the synchronisation button's icon now, or invalid when it is hidden.
    QColor syncColor() const { return syncColor_; }
    QColor settingsColor() const { return settingsColor_; }
    bool updateBadgeShown() const { return badge_; }

private:
    void buildMenu();
    void rebuildCards();
    void updateSelector();
    void updateAppBar();

    FirstRouteState* state_;
    QStackedWidget* stack_;
    BackstoreSwitcher* switcher_;
    QWidget* signedInBody_;
    QFrame* statusBar_;
    QLabel* noSpreadsheet_;
    QComboBox* selector_;
    QFrame* selectorLine_;
    QFrame* offline_;
    QLabel* offlineText_;
    QToolButton* syncButton_;
    QToolButton* menuButton_;
    QToolButton* searchButton_;
    QToolButton* addButton_;
    QProgressBar* progress_;
    QMenu* menu_;
    QFrame* banner_;
    // Said while the current spreadsheet's unsent changes cannot be read, with the way on.
    QFrame* queueBanner_;
    QStackedWidget* main_;
    QScrollArea* cardsArea_;
    QWidget* cards_;
    QGridLayout* cardsLayout_;
    QWidget* emptyState_;
    QLabel* emptyIcon_;
    QLabel* emptyText_;
    QFrame* emptyBox_;
    QAction* usersAction_;
    QAction* adminDataAction_;
    QMenu* adminDataMenu_;
    QAction* exportAction_;
    QAction* importAction_;
    QAction* settingsAction_;
    QColor syncColor_;
    QColor settingsColor_;
    bool badge_ = false;
    QStringList shownForms_;
    bool updatingSelector_ = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace gridlark
