/*
 * Stacks a title bar of fixed height over the list, which takes the rest of the page. The page
 * keeps only the title; the store, the context and the owner sheet are moved on to the list, whose
 * state does the loading and searching.
 */
#include "views/list_route.h"

#include "forms/elided_label.h"
#include "ui/theme.h"
#include "views/my_custom_list.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace gridlark {

ListRoute::ListRoute(std::shared_ptr<FrontStore> store, QString title, std::optional<QString> ownerSheet, int viewIndex,
                     Context context, QWidget* parent)
    : RoutePage(parent), title_(std::move(title)) {
    setObjectName(QStringLiteral("listRoute"));
    setWindowTitle(title_);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new ElidedLabel(title_, this);
    bar->setObjectName(QStringLiteral("listTitle"));
    bar->setFixedHeight(48);
    bar->setStyleSheet(QStringLiteral("font-size: 20px; padding: 0 16px; color: white; background: %1;")
                           .arg(theme::appbarColor().name()));
    column->addWidget(bar);
    setOwnTitleBar(bar);
    list_ = new MyCustomList(std::move(store), std::move(context), std::move(ownerSheet), viewIndex, this);
    column->addWidget(list_, 1);
}

// Reads the field itself, so it can be ahead of the search the list last ran.
QString ListRoute::searchText() const { return list_->state()->searchField()->text(); }

}  // namespace gridlark
