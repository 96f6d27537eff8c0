/*
 * Turns the suggestion field into a dialog that a coroutine can await. The constructor wraps the
 * caller's onSelected and sets onCreate itself, so that either one records an answer and closes
 * the dialog as accepted. show() waits for the end and returns that answer; the chosen row itself
 * reaches the caller through onSelected, which runs before the dialog closes.
 */
#include "forms/reference_dialog.h"

#include "forms/forms_support.h"

#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark {

ReferenceDialog::ReferenceDialog(ReferenceSuggestionField::Fields fields, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("referenceDialog"));
    const bool canCreate = fields.sourceSheet && fields.sourceColumn && !fields.linkColumn;
    canCreate_ = canCreate;
    // Copied out before the assignment below replaces it, as the new callback calls the old one.
    auto onSelected = fields.onSelected;
    fields.onSelected = [this, onSelected](FormSuggestionItem item) {
        if (onSelected) onSelected(item);
        answer_ = QVariant();
        done(QDialog::Accepted);
    };
    fields.onCreate = canCreate ? std::function<void()>([this] {
        answer_ = kCreate;
        done(QDialog::Accepted);
    })
                                : std::function<void()>();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    field_ = new ReferenceSuggestionField(std::move(fields), this);
    layout->addWidget(field_);
    const QWidget* window = parent ? parent->window() : nullptr;
    const int windowWidth = window ? window->width() : 1000;
    const int windowHeight = window ? window->height() : 800;
    // A window of 1200 by 800 gives 500 by 640; one 400 wide gives a width of 360.
    resize(windowWidth > 600 ? 500 : int(windowWidth * 0.9), int(windowHeight * 0.8));
    QTimer::singleShot(0, field_->searchField(), [search = QPointer<QLineEdit>(field_->searchField())] {
        if (search) search->setFocus();
    });
}

bool ReferenceDialog::_canCreate() const { return canCreate_; }

Task<QVariant> ReferenceDialog::show(ReferenceSuggestionField::Fields fields, QWidget* parent) {
    auto* dialog = new ReferenceDialog(std::move(fields), parent);
    // The dialog may be destroyed during the wait; the guarded pointer is then null and the answer
    // is empty.
    QPointer<ReferenceDialog> alive(dialog);
    co_await awaitDialog(dialog);
    co_return alive ? alive->answer_ : QVariant();
}

}  // namespace gridlark
