#pragma once
// Pieces shared by the structure dialogs: headings and grey hints, a titled drop-down list with
// its help line and validation message, a check box line with a title and a subtitle, and the
// size of a dialog that takes most of its window's width.
#include <QString>
#include <QVariant>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace gridlark {

class AppLocalizations;

// The window's catalogue, English when none is installed above the widget.
const AppLocalizations& structureCatalogue(const QWidget* widget);

QLabel* sectionHeading(const QString& text, QWidget* parent, bool large = true);
QLabel* greyHint(const QString& text, QWidget* parent);
// Widens a button so that its text keeps some room on both sides (the style's own margin is
// a few pixels: long French words touched the frame), and to at least `minimumWidth`.
void giveTextRoom(QPushButton* button, int minimumWidth = 80);

// A drop-down list with its label above, a help line below and a red message under that.
class ChoiceField : public QWidget {
    Q_OBJECT
public:
    ChoiceField(const QString& label, const QString& help, QWidget* parent = nullptr);
    QComboBox* combo() const { return combo_; }
    void setHelp(const QString& help);
    void setError(const QString& message);
    QString error() const;
    // Selects the entry holding `data`, or none.
    void select(const QVariant& data);

private:
    QComboBox* combo_;
    QLabel* help_;
    QLabel* error_;
};

// A check box with a title and, when given, a grey line under it.
class CheckLine : public QWidget {
    Q_OBJECT
public:
    CheckLine(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    QCheckBox* box() const { return box_; }
    void setSubtitle(const QString& subtitle);

private:
    QCheckBox* box_;
    QLabel* subtitle_;
};

// A check box whose text wraps onto more lines when the dialog is narrow (a check box's own text
// never wraps, and a long one held the whole dialog wider than its window): the box, named by the
// text for assistive tools, and beside it the text, which ticks the box when clicked.
class WrappingCheckBox : public QWidget {
    Q_OBJECT
public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);
    QCheckBox* box() const { return box_; }
    QLabel* text() const { return text_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* box_;
    QLabel* text_;
};

// Sizes a dialog to 90 % of the width of `anchor`'s window (at most `maxWidth`) and to
// `height`, or to most of the window's height when that is smaller.
void sizeStructureDialog(QWidget* dialog, const QWidget* anchor, int maxWidth, int height);

}  // namespace gridlark
