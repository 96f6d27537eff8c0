/*
 * Builds the page around one row's form and settles its title. The constructor lays out a title
 * bar and a hidden form; loadTitle() then waits for prepareForm(), sets the text and reveals the
 * form. Leaving goes through requestBack() or, from the navigator, mayLeave(), and both consult
 * the form's state only once it is loaded. loadTitle() and mayLeave() hold a guarded pointer, as
 * the page may be destroyed while they wait.
 */
#include "forms/form_route.h"

#include "forms/elided_label.h"
#include "forms/form.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark {

FormRoute::FormRoute(Fields fields, QWidget* parent) : RoutePage(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("formRoute"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    title_ = new ElidedLabel(QString(), this);
    title_->setObjectName(QStringLiteral("formTitle"));
    title_->setFixedHeight(48);
    title_->setStyleSheet(QStringLiteral("font-size: 20px; padding: 0 16px; color: white; background: %1;")
                              .arg(theme::appbarColor().name()));
    column->addWidget(title_);
    setOwnTitleBar(title_);
    form_ = new MyCustomForm(fields_, this);
    column->addWidget(form_, 1);
    // The row loads meanwhile, but the page stays an empty box until its title is known: a
    // body under a blank or stale title would flash for a moment.
    form_->hide();
    column->addStretch(0);
    // Once the opener has placed the page in its window, whose language the title uses.
    QTimer::singleShot(0, this, [this] { spawn(loadTitle()); });
}

QString FormRoute::title() const { return title_->fullText(); }

Task<QString> FormRoute::prepareForm(Fields fields, QWidget* context) {
    std::shared_ptr<FrontStore> store = fields.store;
    // An existing row is titled by its reference label; only a new row goes on to the sheet's
    // label below.
    if (fields.rowKey) co_return co_await store->getReferenceLabel(fields.sheet, *fields.rowKey);
    std::shared_ptr<const MetaDatas> meta = co_await store->getMetadatas();
    auto it = meta->descriptors.find(fields.sheet);
    const QString label = it == meta->descriptors.end() ? fields.sheet : it->second.label;
    co_return catalogueOf(context).formCreateItem(label);
}

Task<void> FormRoute::loadTitle() {
    QPointer<FormRoute> self(this);
    QString text;
    try {
        text = co_await prepareForm(fields_, this);
    } catch (...) {
        // A failed lookup must still end in a title, since the form stays hidden until the lines
        // below run.
        text = fields_.sheet;
    }
    if (!self) co_return;
    title_->setFullText(text);
    setWindowTitle(text);
    form_->show();
}

void FormRoute::requestBack() {
    // Before the row has loaded the page closes at once; afterwards back() asks about changes and
    // does the popping.
    if (form_ && form_->state() && form_->state()->loaded) {
        spawn(form_->state()->back());
        return;
    }
    pop();
}

}  // namespace gridlark

namespace gridlark {

Task<bool> FormRoute::mayLeave() {
    QPointer<FormRoute> self(this);
    MyCustomFormState* state = form_ ? form_->state() : nullptr;
    if (!state || !state->loaded || !state->hasUnsavedChanges()) co_return true;
    const bool discard = co_await state->_showUnsavedChangesDialog();
    // A page destroyed while the dialog was open answers false.
    co_return self&& discard;
}

}  // namespace gridlark
