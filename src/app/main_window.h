#pragma once
// The application's one window: an app bar over the stack of pages, texts in the window's
// language. The app bar shows a back button when a page is over the first one, the top page's
// title (its windowTitle, or the application's name when it has none) and the top page's own
// actions (QWidget::addAction on the page) as buttons at its right.
#include <QMainWindow>

class QLabel;
class QToolBar;
class QToolButton;

namespace gridlark {

class Navigator;
class SnackBarHost;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // language: "en" or "fr" (see resolveLanguage).
    explicit MainWindow(const QString& language, QWidget* parent = nullptr);

    QToolBar* appBar() const { return appBar_; }
    QString language() const { return language_; }
    // The strip of short messages over the bottom of the window.
    SnackBarHost* snackBarHost() const { return snackBarHost_; }
    Navigator* navigator() const { return navigator_; }
    // Makes `page` the first page of the stack (every pushed page goes); the window takes it.
    void setPage(QWidget* page);
    // The title shown in the app bar now.
    QString appBarTitle() const;
    QToolButton* backButton() const { return back_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape that no page took (the pages without leaving rules of their own: settings, versions,
    // permissions, the synchronisation state, the report's settings) goes back, as the back
    // button does; never from the data grid.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showPage(QWidget* page);
    void refreshAppBar();

    QString language_;
    QToolBar* appBar_;
    QToolButton* back_;
    QAction* backAction_ = nullptr;
    QLabel* title_;
    QWidget* spacer_;
    Navigator* navigator_;
    SnackBarHost* snackBarHost_;
    QWidget* watched_ = nullptr;
    bool closingChecked_ = false;
};

}  // namespace gridlark
