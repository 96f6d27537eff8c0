/*
 * Builds a row id editor that starts as a single button and, on a click, gives way to a text field
 * with a check button beside it. Return in the field and a click on the check both hand the
 * current text to the callback given at construction. The switch goes one way: no code here
 * collapses the field again after a submit.
 */
#include "data_editor/url_edit_field.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/viewer/grid_icons.h"
#include "l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace gridlark::grid {

UrlEditField::UrlEditField(QString initialValue, std::function<void(QString)> onSubmit, QWidget* parent)
    : QWidget(parent), onSubmit_(std::move(onSubmit)) {
    setObjectName(QStringLiteral("urlEditField"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    collapsed_ = new QPushButton(materialIcon(QStringLiteral("edit"), QColor::fromRgba(0xFF616161), 16),
                                 gridLoc(parent).editId(), this);
    collapsed_->setObjectName(QStringLiteral("editIdButton"));
    collapsed_->setStyleSheet(
        QStringLiteral("QPushButton { color: #616161; font-size: 12px; border: 1px solid #E0E0E0; "
                       "border-radius: 4px; padding: 6px; text-align: left; }"));
    controller_ = new QLineEdit(initialValue, this);
    controller_->setObjectName(QStringLiteral("idField"));
    controller_->setStyleSheet(
        QStringLiteral("QLineEdit { font-size: 12px; border: 1px solid #BDBDBD; border-radius: 4px; padding: 3px; }"));
    check_ = new QToolButton(this);
    check_->setObjectName(QStringLiteral("idSubmit"));
    check_->setIcon(materialIcon(QStringLiteral("check"), QColor::fromRgba(0xFF616161), 18));
    check_->setAutoRaise(true);
    check_->setToolTip(gridLoc(parent).gridSave());
    layout->addWidget(collapsed_, 1);
    layout->addWidget(controller_, 1);
    layout->addSpacing(8);
    layout->addWidget(check_);
    // The field and the check are in the layout from the start and merely hidden, which matches
    // editing_ starting as false; open() then has nothing to create.
    controller_->hide();
    check_->hide();
    connect(collapsed_, &QPushButton::clicked, this, [this] { open(); });
    // The text goes out as typed, untrimmed and possibly empty, and a second press submits again.
    // onSubmit_ has to hold a callable, since calling an empty std::function throws.
    connect(controller_, &QLineEdit::returnPressed, this, [this] { onSubmit_(controller_->text()); });
    connect(check_, &QToolButton::clicked, this, [this] { onSubmit_(controller_->text()); });
}

void UrlEditField::open() {
    editing_ = true;
    collapsed_->hide();
    controller_->show();
    check_->show();
}

}  // namespace gridlark::grid
