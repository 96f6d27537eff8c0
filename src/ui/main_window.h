#pragma once
// The application's one window: an app bar over the current page, texts in the window's language.
#include <QMainWindow>

class QLabel;
class QToolBar;

namespace gridlark {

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
    // Shows a page below the app bar; the window takes it.
    void setPage(QWidget* page);

private:
    QString language_;
    QToolBar* appBar_;
    QLabel* title_;
    SnackBarHost* snackBarHost_;
};

}  // namespace gridlark
