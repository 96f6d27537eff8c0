#include "ui/dialog_support.h"

#include "ui/shell_widgets.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <algorithm>

namespace gridlark {

namespace {

// Room kept free around a dialog on the screen, for the frame and title bar a window manager adds.
constexpr int kScreenMarginX = 8;
constexpr int kScreenMarginTop = 40;
constexpr int kScreenMarginBottom = 8;
// Set on a dialog sized to its content, so that it is measured again once shown.
const char* const kFitsContent = "gridlarkFitsContent";
// Set on a dialog while its sizing and placing wait for its window to be on the screen.
const char* const kAwaitsPlacement = "gridlarkAwaitsPlacement";

void placeDialog(QWidget* dialog);

// Runs the dialog's sizing and placing again once its window shows on the screen.
class PlacementWaiter : public QObject {
public:
    PlacementWaiter(QWidget* dialog, QWindow* window) : QObject(dialog), dialog_(dialog), window_(window) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
            window_->removeEventFilter(this);
            QPointer<QWidget> dialog(dialog_);
            dialog->setProperty(kAwaitsPlacement, false);
            // After the expose is handled: the window's geometry is then the one it has on the screen.
            QTimer::singleShot(0, dialog, [dialog] {
                if (dialog && dialog->isVisible()) placeDialog(dialog);
            });
            deleteLater();
        }
        return false;
    }

private:
    QWidget* dialog_;
    QWindow* window_;
};

// A window manager places a new window, frames it, and only then maps it; until then the
// geometry the toolkit knows for it is not where it will be (the window manager's frame may still
// sit at the corner of the screen). Resizing or moving it then sends that stale position along,
// which puts the dialog at the screen's corner with its title bar out of reach. So a shown dialog
// whose window is not yet on the screen is sized and placed once it is. True when deferred.
bool deferUntilOnScreen(QWidget* dialog) {
    QWindow* window = dialog->windowHandle();
    if (!dialog->isVisible() || !window || window->isExposed()) return false;
    if (!dialog->property(kAwaitsPlacement).toBool()) {
        dialog->setProperty(kAwaitsPlacement, true);
        new PlacementWaiter(dialog, window);
    }
    return true;
}

bool isField(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (const auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    return qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QComboBox*>(widget);
}

// True when `widget` is a field or inside one (the line editor of an editable choice).
bool inField(const QWidget* widget, const QWidget* dialog) {
    for (const QWidget* w = widget; w && w != dialog; w = w->parentWidget())
        if (isField(w)) return true;
    return false;
}

// The screen area a dialog over `dialog`'s window may take.
QRect availableArea(const QWidget* dialog) {
    const QWidget* anchor = dialog->parentWidget() ? dialog->parentWidget()->window() : dialog;
    const QScreen* screen = anchor->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    return screen->availableGeometry().adjusted(kScreenMarginX, kScreenMarginTop, -kScreenMarginX,
                                                -kScreenMarginBottom);
}

bool insideAnotherScrollArea(const QWidget* widget, const QWidget* dialog) {
    for (const QWidget* w = widget->parentWidget(); w && w != dialog; w = w->parentWidget())
        if (qobject_cast<const QScrollArea*>(w)) return true;
    return false;
}

// How much taller `scroll` must be than the height its layout gives it by its size hint to show
// all of its content at its width.
int missingHeight(const QScrollArea* scroll, const QWidget* dialog) {
    QWidget* content = scroll->widget();
    if (!content || !scroll->widgetResizable()) return 0;
    const int frame = 2 * scroll->frameWidth();
    // Not yet shown, the scroll area has no width of its own: it spans the dialog's layout.
    const QMargins margins = dialog->layout()->contentsMargins();
    int width = (scroll->isVisible() ? scroll->width() : dialog->width() - margins.left() - margins.right()) - frame;
    if (scroll->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn)
        width -= scroll->verticalScrollBar()->sizeHint().width();
    if (QLayout* inner = content->layout()) inner->activate();
    int wanted = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    wanted = std::max(wanted, content->minimumSizeHint().height());
    return wanted + frame - scroll->sizeHint().height();
}

}  // namespace

QString literalMnemonicText(const QString& text) {
    QString doubled = text;
    return doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void focusFirstField(QWidget* dialog) {
    if (!dialog) return;
    if (inField(dialog->focusWidget(), dialog)) return;
    for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog; w = w->nextInFocusChain()) {
        if (!dialog->isAncestorOf(w) || !isField(w) || !w->isEnabled() || !w->isVisibleTo(dialog)) continue;
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        w->setFocus(Qt::TabFocusReason);
        return;
    }
}

void keepDialogOnScreen(QWidget* dialog) {
    if (!dialog || deferUntilOnScreen(dialog)) return;
    const QRect area = availableArea(dialog);
    if (!area.isValid()) return;
    const QSize size = dialog->size().boundedTo(area.size()).expandedTo(dialog->minimumSize().boundedTo(area.size()));
    if (size != dialog->size()) dialog->resize(size);
    // Before it is shown the dialog is centred over its window by the toolkit, within the screen.
    if (!dialog->isVisible()) return;
    const QRect frame = dialog->frameGeometry();
    const int x = std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1));
    const int y = std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1));
    if (x != frame.left() || y != frame.top()) dialog->move(dialog->pos() + QPoint(x - frame.left(), y - frame.top()));
}

void fitDialogToContent(QWidget* dialog) {
    if (!dialog || !dialog->layout()) return;
    // Measured again once shown: before, fields hidden or shown meanwhile are not all counted
    // as they will be.
    dialog->setProperty(kFitsContent, true);
    if (deferUntilOnScreen(dialog)) return;
    QLayout* layout = dialog->layout();
    const QRect area = availableArea(dialog);
    int width = dialog->width();
    if (area.isValid()) width = std::min(width, area.width());
    // Fields just hidden or shown leave the sizes their layouts keep stale until the event loop
    // turns: every layout of the dialog measures afresh.
    for (QLayout* inner : dialog->findChildren<QLayout*>()) inner->invalidate();
    layout->invalidate();
    layout->activate();
    int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
        if (!scroll->isVisibleTo(dialog) || insideAnotherScrollArea(scroll, dialog)) continue;
        height += std::max(0, missingHeight(scroll, dialog));
    }
    int most = dialog->maximumHeight();
    if (area.isValid()) most = std::min(most, area.height());
    height = std::clamp(height, std::min(dialog->minimumHeight(), most), most);
    dialog->resize(width, height);
    keepDialogOnScreen(dialog);
}

namespace {
// Sizes (a dialog sized to its content) and places a shown dialog.
void placeDialog(QWidget* dialog) {
    if (dialog->property(kFitsContent).toBool())
        fitDialogToContent(dialog);
    else
        keepDialogOnScreen(dialog);
}
}  // namespace

void openDialogWindow(QDialog* dialog) {
    if (!dialog) return;
    keepDialogOnScreen(dialog);
    dialog->open();
    focusFirstField(dialog);
    // Content a dialog fills at the next turn of the event loop is focused then.
    QPointer<QDialog> shown(dialog);
    QTimer::singleShot(0, dialog, [shown] {
        if (!shown || !shown->isVisible()) return;
        placeDialog(shown);
        // Once more when the fields shown have laid out their own content.
        if (shown->property(kFitsContent).toBool())
            QTimer::singleShot(0, shown, [shown] {
                if (shown && shown->isVisible()) fitDialogToContent(shown);
            });
        focusFirstField(shown);
    });
}

void revalidateOnEdit(LabeledField* field, std::function<QString(const QString&)> rule) {
    QObject::connect(field->edit(), &QLineEdit::textChanged, field,
                     [field, rule = std::move(rule)](const QString& text) {
                         if (!field->error().isEmpty()) field->setError(rule(text));
                     });
}

}  // namespace gridlark
