/*
 * Dresses plain Qt widgets with fixed sizes, object names and theme colours and hands them back
 * under the given parent, which owns them. Placing them in a layout and connecting their signals
 * is left to the caller. A swatch is painted into a pixmap and returned by value instead. The help
 * dialog is built, filled and opened by one call, which reports nothing back.
 */
#include "locations/locations_widgets.h"

#include "l10n/app_localizations.h"
#include "platform/async.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/button_style.h"
#include "ui/clipped_scrollable.h"
#include "ui/dialog_support.h"
#include "ui/theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

QWidget* topBar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("actionBar"));
    bar->setFixedHeight(50);
    bar->setAttribute(Qt::WA_StyledBackground, true);
    // A style sheet also applies to a widget's children, so the #actionBar selector confines the
    // background and the bottom line to the bar itself.
    bar->setStyleSheet(QStringLiteral("#actionBar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(theme::topBackgroundColor().name(), theme::topSeparatorColor().name()));
    return bar;
}

QPushButton* helpBadge(QWidget* parent, const QString& tooltip) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("helpButton"));
    button->setFixedSize(35, 35);
    button->setToolTip(tooltip);
    button->setIcon(Icons::icon(IconRole::help, theme::appbarColor()));
    button->setIconSize(QSize(22, 22));
    button->setStyleSheet(QStringLiteral("QPushButton { background: white; border: none; border-radius: 17px; }"));
    return button;
}

QPushButton* pillButton(QWidget* parent, const QString& text, const char* objectName) {
    auto* button = new QPushButton(literalMnemonicText(text), parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setFixedHeight(35);
    // A pill: the filled buttons' colours with fully rounded ends; disabled it is white with grey text.
    button->setStyleSheet(theme::filledButtonStyle(theme::filledButtonColor(), 17, QStringLiteral("0 14px")) +
                          QStringLiteral("QPushButton:disabled { background: white; border-color: white; }"));
    return button;
}

QToolButton* toolButton(QWidget* parent, IconRole icon, const QString& tooltip, const char* objectName) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setIcon(Icons::icon(icon));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    return button;
}

QWidget* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("busyIndicator"));
    // Equal ends of 0 put a QProgressBar into its busy state: it keeps moving and shows no share
    // of work done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(120, 6);
    return bar;
}

QIcon swatchIcon(const QColor& color, bool checked) {
    QPixmap pixmap(28, 28);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgb(0x9E9E9E), 1));
    painter.setBrush(color);
    // The 1 wide pen runs along the middle of the edge, so the half pixel inset makes the outline
    // cover exactly pixels 0 to 27 instead of being cut off.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 27, 27), 4, 4);
    if (checked) {
        // The mark contrasts with the fill by HSL lightness: yellow 0xFFEB3B gives (255 + 59) / 2
        // / 255 = 0.62 and a black mark, red 0xF44336 gives 0.58 and a white one.
        const QColor mark = color.lightnessF() > 0.6 ? Qt::black : Qt::white;
        painter.drawPixmap(4, 4, Icons::pixmap(IconRole::check, 20, mark));
    }
    painter.end();
    return QIcon(pixmap);
}

void openHelpDialog(QWidget* parent, const QString& title, const QStringList& lines) {
    const AppLocalizations* found = AppLocalizations::of(parent);
    static const AppLocalizationsEn english;
    // Without localizations above the parent the button falls back to English; the title and lines
    // arrive already worded.
    const AppLocalizations& loc = found ? *found : english;
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("helpDialog"));
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title, dialog);
        heading->setObjectName(QStringLiteral("helpTitle"));
        heading->setWordWrap(true);
        QFont font = heading->font();
        font.setBold(true);
        heading->setFont(font);
        layout->addWidget(heading);
    }
    // The kit's scroller: it asks for no height of its own, so the dialog is as tall as its lines
    // (within the screen) and scrolls only what does not fit.
    QList<QWidget*> labels;
    for (const QString& line : lines) {
        auto* label = new QLabel(line);
        label->setWordWrap(true);
        // Left to itself a QLabel guesses whether its text is rich text; as plain text a line with
        // angle brackets shows as written.
        label->setTextFormat(Qt::PlainText);
        labels.append(label);
    }
    auto* scroll = new ClippedScrollable(labels, QMargins(), dialog);
    if (auto* paragraphs = qobject_cast<QVBoxLayout*>(scroll->widget()->layout())) paragraphs->setSpacing(12);
    layout->addWidget(scroll, 1);
    auto* ok = new QPushButton(loc.ok(), dialog);
    ok->setObjectName(QStringLiteral("helpOk"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    // As tall as its lines, within the screen.
    dialog->resize(420, 0);
    fitDialogToContent(dialog);
    // The lambda captures nothing and takes the dialog as a parameter, because parameters are
    // copied into the coroutine's frame. A capture would live in the temporary lambda, which is
    // gone once this statement ends, while the coroutine may still be waiting.
    spawn([](QDialog* dialog) -> Task<void> { co_await openDialog(dialog); }(dialog));
}

}  // namespace gridlark
