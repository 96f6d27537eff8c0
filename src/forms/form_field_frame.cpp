/*
 * Builds the visual frame shared by form fields and runs a form's validation and saving over such
 * frames. A frame starts with a placeholder stretch and a hidden button strip; setting the content
 * replaces the stretch, and adding a button reveals the strip. FormKey walks its frames in order,
 * and each frame calls its own validator and shows or hides the error label by the result. FormKey
 * holds guarded pointers, so a frame that has been destroyed is skipped. The icons come from a
 * separate function that draws them once and keeps them in a cache.
 */
#include "forms/form_field_frame.h"

#include "ui/icons.h"
#include "utils/color_utils.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

QIcon materialIcon(const QString& name, const QColor& color, int size) {
    static QHash<QString, QIcon> cache;
    // The key joins name, colour with alpha, and size, so the default look of "clear" is stored as
    // "clear|#ff616161|24".
    const QString key =
        name + QLatin1Char('|') + color.name(QColor::HexArgb) + QLatin1Char('|') + QString::number(size);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    // The icon font compiled into the application: the user's machine may have no copy of it.
    static const QString family = [] {
        // Runs once per process. A font that fails to load gives id -1 and no families, so the
        // family stays empty and icons are drawn as circles from then on.
        const int id = QFontDatabase::addApplicationFont(Icons::fontResource());
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    const bool fontKnown = !family.isEmpty();
    // Painted at double resolution: a 24-unit icon gets a 48-pixel pixmap, which stays sharp on
    // dense screens.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(color);
        if (fontKnown) {
            QFont font(family);
            // The Material font turns the icon's name into one glyph through ligatures; without
            // merging, no other font supplies the letters.
            font.setStyleStrategy(QFont::NoFontMerging);
            font.setPixelSize(size * 2);
            p.setFont(font);
            p.drawText(pixmap.rect(), Qt::AlignCenter, name);
        } else {
            p.drawEllipse(pixmap.rect().adjusted(4, 4, -4, -4));
        }
    }
    // Set only after painting, because the coordinates and font size above are in raw pixels; an
    // earlier ratio would scale the drawing twice.
    pixmap.setDevicePixelRatio(2);
    QIcon icon(pixmap);
    cache.insert(key, icon);
    return icon;
}

FormFieldFrame::FormFieldFrame(const QString& label, bool enabledLook, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    label_ = new QLabel(label, this);
    label_->setObjectName(QStringLiteral("fieldLabel"));
    const TextStyle style = ColorUtils::getFloatingLabelStyle();
    label_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(style.color.name()));
    // A long column label wraps within its field instead of widening the form past the window.
    label_->setWordWrap(true);
    // Wrapping alone still keeps the longest word as the minimum width; this lets the label shrink
    // below it.
    label_->setMinimumWidth(1);
    column->addWidget(label_);
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("fieldBody"));
    const auto underline = ColorUtils::getUnderLineBorder(!enabledLook);
    body->setStyleSheet(QStringLiteral("#fieldBody { border-bottom: 1px solid %1; }")
                            .arg(underline ? underline->color.name() : QStringLiteral("#BDBDBD")));
    row_ = new QHBoxLayout(body);
    row_->setContentsMargins(0, 0, 0, 2);
    strip_ = new QWidget(body);
    strip_->setFixedWidth(100);
    stripLayout_ = new QHBoxLayout(strip_);
    stripLayout_->setContentsMargins(0, 0, 0, 0);
    stripLayout_->setSpacing(0);
    stripLayout_->addStretch(1);
    // Holds the place of the content at index 0 and keeps the strip at the right until setContent
    // deletes it.
    row_->addStretch(1);
    row_->addWidget(strip_);
    strip_->hide();
    column->addWidget(body);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("fieldError"));
    error_->setStyleSheet(QStringLiteral("color: #D32F2F; font-size: 12px;"));
    error_->setWordWrap(true);
    error_->hide();
    column->addWidget(error_);
}

void FormFieldFrame::setContent(QWidget* content) {
    if (content_) {
        row_->removeWidget(content_);
        // Deletion is deferred because the old content may be the sender of the signal that led
        // here.
        content_->deleteLater();
    } else {
        // Drop the placeholder stretch.
        delete row_->takeAt(0);
    }
    content_ = content;
    content_->setParent(row_->parentWidget());
    row_->insertWidget(0, content_, 1);
    // Assistive tools name an input by a label only when the label points at it: the field's
    // inputs take the field's label as their name unless they have one of their own.
    QList<QWidget*> inputs = content_->findChildren<QWidget*>();
    // findChildren returns only descendants, and the content is often the input itself.
    inputs.prepend(content_);
    for (QWidget* input : std::as_const(inputs)) {
        const bool typedInto = qobject_cast<QLineEdit*>(input) || qobject_cast<QAbstractSpinBox*>(input) ||
                               qobject_cast<QPlainTextEdit*>(input) || qobject_cast<QTextEdit*>(input) ||
                               qobject_cast<QComboBox*>(input);
        if (typedInto && input->accessibleName().isEmpty()) input->setAccessibleName(label_->text());
    }
}

QToolButton* FormFieldFrame::addButton(const QString& objectName, const QString& tooltip, const QIcon& icon) {
    auto* button = new QToolButton(strip_);
    button->setObjectName(objectName);
    button->setToolTip(tooltip);
    button->setIcon(icon);
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    stripLayout_->addWidget(button);
    strip_->show();
    return button;
}

void FormFieldFrame::setStripWidth(int width) { strip_->setFixedWidth(width); }

void FormFieldFrame::clearButtons() {
    // Only the strip's own buttons are taken. They are hidden at once because their deletion waits
    // for the event loop.
    for (QToolButton* b : strip_->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        stripLayout_->removeWidget(b);
        b->hide();
        b->deleteLater();
    }
}
void FormFieldFrame::setLabelShown(bool shown) { label_->setVisible(shown); }

bool FormFieldFrame::validate() {
    // A field without a validator counts as valid, and its earlier message is removed.
    const std::optional<QString> message = validator ? validator() : std::nullopt;
    setErrorText(message);
    return !message.has_value();
}

void FormFieldFrame::setErrorText(const std::optional<QString>& text) {
    error_->setText(text.value_or(QString()));
    // Presence decides, not length: an empty message still makes validate fail and shows the
    // label.
    error_->setVisible(text.has_value());
}

// isVisible is also false while a parent is hidden, so the text reads as empty then.
QString FormFieldFrame::errorText() const { return error_->isVisible() ? error_->text() : QString(); }
QString FormFieldFrame::labelText() const { return label_->text(); }

bool FormKey::validate() {
    bool valid = true;
    for (const auto& field : fields_) {
        // There is no early return, so fields after a failing one are still checked.
        if (field && !field->validate()) valid = false;
    }
    return valid;
}

void FormKey::replace(FormFieldFrame* old, FormFieldFrame* fresh) {
    for (auto& field : fields_) {
        // Keeping the position keeps the order of validation and saving. A null old frame matches
        // no entry, so the new one is appended.
        if (old && field == old) {
            field = fresh;
            return;
        }
    }
    fields_.append(fresh);
}

void FormKey::save() {
    for (const auto& field : fields_) {
        if (field && field->onSave) field->onSave();
    }
}

QList<FormFieldFrame*> FormKey::fields() const {
    QList<FormFieldFrame*> out;
    for (const auto& field : fields_)
        if (field) out.append(field.data());
    return out;
}

}  // namespace gridlark
