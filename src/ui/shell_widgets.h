#pragma once
// Small pieces shared by the shell's dialogs and pages: a main button that shows progress while
// its call runs, a labelled text field with its validation message, and the coloured boxes
// that hold an error or a warning.
#include "ui/icons.h"

#include <QColor>
#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace gridlark {

class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(const QString& text, QWidget* parent = nullptr);
    // Disabled, with a moving bar in place of its text.
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }
    // White text on red, for a destructive action.
    void setDestructive();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString text_;
    QProgressBar* bar_;
    bool busy_ = false;
};

// A field with a label above and a red message below, shown only after a failed submission.
class LabeledField : public QWidget {
    Q_OBJECT
public:
    LabeledField(const QString& label, const QString& hint, QWidget* parent = nullptr);
    QLineEdit* edit() const { return edit_; }
    QString text() const;
    void setText(const QString& text);
    // Shows the message under the field; an empty one hides it.
    void setError(const QString& message);
    QString error() const;
    // A masked password with a button that shows or hides it.
    void makePassword(const QString& showTip, const QString& hideTip);
    void setLeadingIcon(IconRole role);

private:
    QLabel* label_;
    QLineEdit* edit_;
    QLabel* error_;
};

// An icon and a wrapped text on a tinted background, in the colour given.
class MessageBox : public QFrame {
    Q_OBJECT
public:
    MessageBox(IconRole icon, const QColor& color, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    // Shown only with a text.
    void showText(const QString& text);

private:
    QLabel* icon_;
    QLabel* text_;
};

// A page's body: a frameless scroll area filling `page`, holding a column centred at most
// `maxWidth` wide.
struct CentredColumn {
    QScrollArea* scroll;
    QWidget* holder;
    QVBoxLayout* column;
};
CentredColumn centredScrollColumn(QWidget* page, int maxWidth);

// Puts a new, hidden widget at the end of `column` in place of `content`, which goes at the next
// turn of the event loop, and returns it: a page rebuilt from its state fills it and shows it
// whole, since children made under a shown widget stay hidden until the loop turns.
QWidget* replaceContent(QWidget*& content, QVBoxLayout* column);

// How a list page asks for its list again after its load failed: a button under the failure's
// message. No label, no button (the failure was an action's, which the user asks for again).
struct ListRetry {
    QString label;
    std::function<void()> retry;
};

// A list page's content made anew: a thin running bar while the list's first load runs, then the
// failure's message box (named for tests) if the last load failed, with the retry's button
// (named errorName + "Retry"); the list follows in the layout.
QVBoxLayout* listPageContent(QWidget*& content, QVBoxLayout* column, bool firstLoadRunning, const QString& error,
                             const QString& errorName, const ListRetry& retry = {});

// A white card with a thin grey border, named for the style sheet and for tests.
QFrame* whiteCard(QWidget* parent, const char* name);

// Shows the widget when the scope that fills it ends, whichever way it is left.
struct ShowWhenFilled {
    QWidget* widget;
    ~ShowWhenFilled() { widget->show(); }
};

// At the end of a page's column: a hidden strip with an endless progress bar over a wrapped line
// saying what runs, then the page's main button, alone at the start of its row.
struct BusyStrip {
    QWidget* strip;
    QLabel* text;
};
BusyStrip addBusyStripAndMainButton(QVBoxLayout* column, QWidget* holder, QPushButton* mainButton);

// Opens `dialog` over the window of `anchor`, sized for a narrow dialog of `maxWidth`.
void prepareDialog(QWidget* dialog, int maxWidth);

}  // namespace gridlark
