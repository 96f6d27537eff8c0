/*
 * Builds a small form and turns what the user enters into an optional result for a coroutine
 * caller. The static show creates the dialog, waits for it to close and hands back what submit
 * stored, or nothing when the user cancelled. Return in the name field and the copy button both
 * lead to submit, which stores the result before it accepts, because the waiting coroutine reads
 * it after the dialog has closed.
 */
#include "shell/copy_spreadsheet_dialog.h"

#include "l10n/app_localizations.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace gridlark {

CopySpreadsheetDialog::CopySpreadsheetDialog(QString spreadsheetName, bool showCopyPermissions, QWidget* parent)
    : QDialog(parent), spreadsheetName_(std::move(spreadsheetName)) {
    setObjectName(QStringLiteral("copySpreadsheetDialog"));
    const AppLocalizations& loc = *AppLocalizations::of(parent);
    setWindowTitle(loc.copySpreadsheetTitle());
    auto* layout = new QVBoxLayout(this);
    name_ = new LabeledField(loc.copySpreadsheetName(), loc.copySpreadsheetNameHint(), this);
    name_->edit()->setObjectName(QStringLiteral("copyName"));
    layout->addWidget(name_);
    connect(name_->edit(), &QLineEdit::returnPressed, this, &CopySpreadsheetDialog::submit);
    if (showCopyPermissions) {
        permissions_ = new QCheckBox(loc.copySharingOptions(), this);
        permissions_->setObjectName(QStringLiteral("copyPermissions"));
        // The note belongs to the check box: no gap between them.
        auto* optionRows = new QVBoxLayout;
        optionRows->setSpacing(0);
        optionRows->addWidget(permissions_);
        layout->addLayout(optionRows);
        auto* subtitle = new QLabel(loc.copySharingOptionsSubtitle(), this);
        subtitle->setWordWrap(true);
        QFont small = subtitle->font();
        // Nine tenths of the label's own size: a 10 point font gives 9 points.
        small.setPointSizeF(small.pointSizeF() * 0.9);
        subtitle->setFont(small);
        // Under the check box's own text, whatever the style's indicator and spacing.
        QStyleOptionButton option;
        // The option carries the check box's state and text, from which the style works out where
        // the text begins. If that is 22 pixels from the left edge, the note gets a left margin of
        // 22 and lines up with it.
        option.initFrom(permissions_);
        option.text = permissions_->text();
        const int indent =
            permissions_->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, permissions_).left();
        subtitle->setContentsMargins(indent, 0, 0, 0);
        optionRows->addWidget(subtitle);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(loc.cancelLabel(), this);
    cancel->setObjectName(QStringLiteral("copyCancel"));
    auto* copy = new QPushButton(loc.copySpreadsheetCopy(), this);
    copy->setObjectName(QStringLiteral("copySubmit"));
    copy->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(copy);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(copy, &QPushButton::clicked, this, &CopySpreadsheetDialog::submit);
    fillDefaultName();
    prepareDialog(this, 440);
    name_->edit()->setFocus();
}

// Fills the field only while it is empty, so a name the user typed survives a change of language,
// and so does a default already filled in. Without localizations the field stays empty until
// changeEvent calls again.
void CopySpreadsheetDialog::fillDefaultName() {
    if (!name_->text().isEmpty()) return;
    const AppLocalizations* loc = AppLocalizations::of(this);
    if (loc) name_->setText(loc->copyOf() + QLatin1Char(' ') + spreadsheetName_);
}

void CopySpreadsheetDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) fillDefaultName();
}

void CopySpreadsheetDialog::submit() {
    const QString name = name_->text().trimmed();
    // The trimming comes first, so a name of spaces alone counts as empty and keeps the dialog
    // open with an error.
    if (name.isEmpty()) {
        name_->setError(AppLocalizations::of(this)->pleaseEnterName());
        return;
    }
    // The check box exists only when the choice was offered; without it the flag is false.
    result_ = CopySpreadsheetResult{name, permissions_ && permissions_->isChecked()};
    accept();
}

Task<std::optional<CopySpreadsheetResult>> CopySpreadsheetDialog::show(QWidget* parent, QString spreadsheetName,
                                                                       bool showCopyPermissions) {
    auto* dialog =
        new CopySpreadsheetDialog(std::move(spreadsheetName), showCopyPermissions, parent ? parent->window() : nullptr);
    QPointer<CopySpreadsheetDialog> alive(dialog);
    const int code = co_await openDialog(dialog);
    // The dialog can be destroyed during the wait, so the guarded pointer is tested before the
    // result is read. A dialog that is gone counts as cancelled.
    if (code != QDialog::Accepted || !alive) co_return std::nullopt;
    co_return alive->result();
}

}  // namespace gridlark
