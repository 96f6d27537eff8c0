/*
 * Builds small form parts and hides a help, error or subtitle label while its text is empty, so
 * that it takes no room in its column. Each widget creates its parts as its own children, which Qt
 * deletes with it, and hands out the inner combo or check box through an accessor. In the wrapping
 * check box, clicks on the separate text label reach the box through an event filter. The free
 * functions style labels, widen buttons and size dialogs.
 */
#include "structure/structure_form_widget.h"

#include "l10n/app_localizations.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace gridlark {

// The fallback is built on first need and lives until the program ends, so the returned reference
// does not depend on the widget. A null widget goes straight to it.
const AppLocalizations& structureCatalogue(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

QLabel* sectionHeading(const QString& text, QWidget* parent, bool large) {
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    if (large) f.setPointSizeF(f.pointSizeF() * 1.1);
    label->setFont(f);
    label->setWordWrap(true);
    return label;
}

QLabel* greyHint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(theme::mutedTextColor().name()));
    return label;
}

// Measures the text and font the button has now, so a later change of either needs another call.
// With the default minimum, a text 40 pixels wide gives 72 and is raised to 80; one of 90 gives
// 122.
void giveTextRoom(QPushButton* button, int minimumWidth) {
    button->setMinimumWidth(std::max(minimumWidth, button->fontMetrics().horizontalAdvance(button->text()) + 32));
}

ChoiceField::ChoiceField(const QString& label, const QString& help, QWidget* parent)
    : QWidget(parent), combo_(new QComboBox(this)), help_(greyHint(help, this)), error_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* title = new QLabel(label, this);
    title->setBuddy(combo_);
    layout->addWidget(title);
    layout->addWidget(combo_);
    layout->addWidget(help_);
    help_->setVisible(!help.isEmpty());
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::errorTextColor().name()));
    error_->hide();
    layout->addWidget(error_);
    // Asks for room for about ten characters and an icon instead of the longest entry, so that one
    // long entry cannot force the dialog wide.
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_->setMinimumContentsLength(10);
}

void ChoiceField::setHelp(const QString& help) {
    help_->setText(help);
    help_->setVisible(!help.isEmpty());
}

void ChoiceField::setError(const QString& message) {
    error_->setText(message);
    error_->setVisible(!message.isEmpty());
}

QString ChoiceField::error() const { return error_->isVisible() ? error_->text() : QString(); }

// findData answers -1 for data that no entry holds, so an unknown value clears the selection just
// as an invalid one does, rather than leaving the previous entry chosen.
void ChoiceField::select(const QVariant& data) {
    combo_->setCurrentIndex(data.isValid() ? combo_->findData(data) : -1);
}

CheckLine::CheckLine(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), box_(new QCheckBox(title, this)), subtitle_(greyHint(subtitle, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(0);
    layout->addWidget(box_);
    // Indents the subtitle past the box: an indicator 16 pixels wide gives a left margin of 24.
    subtitle_->setContentsMargins(box_->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 8, 0, 0, 0);
    layout->addWidget(subtitle_);
    subtitle_->setVisible(!subtitle.isEmpty());
}

void CheckLine::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
}

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QWidget(parent), box_(new QCheckBox(this)), text_(new QLabel(text, this)) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(box_->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box_));
    box_->setAccessibleName(text);
    text_->setWordWrap(true);
    text_->setBuddy(box_);
    text_->installEventFilter(this);
    line->addWidget(box_, 0, Qt::AlignTop);
    // The stretch gives the text all the width the box leaves, so it is the text that wraps when
    // the widget narrows.
    line->addWidget(text_, 1);
}

// Acts on the release, and only over the text, so dragging off it before letting go cancels the
// click. toggle() emits toggled but not clicked, so a listener that must notice clicks on the text
// has to use toggled.
bool WrappingCheckBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text_ && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && text_->rect().contains(mouse->position().toPoint()) &&
            box_->isEnabled()) {
            box_->setFocus(Qt::MouseFocusReason);
            box_->toggle();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The lower bounds are capped by the limits because std::clamp needs low <= high. With maxWidth
// 600, a window 1000 wide gives 900, cut to 600, and one 500 wide gives 450. Without an anchor the
// limits stand in for the window, so 600 gives 540.
void sizeStructureDialog(QWidget* dialog, const QWidget* anchor, int maxWidth, int height) {
    const QWidget* window = anchor ? anchor->window() : nullptr;
    const int windowWidth = window ? window->width() : maxWidth;
    const int windowHeight = window ? window->height() : height;
    const int width = std::clamp(windowWidth * 9 / 10, std::min(320, maxWidth), maxWidth);
    dialog->resize(width, std::clamp(windowHeight * 9 / 10, std::min(360, height), height));
}

}  // namespace gridlark
