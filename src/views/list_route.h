#pragma once
// The page of a view: a title bar over the view's list. The home screen opens a main view
// with `ListRoute(store, title, std::nullopt, index, Context{})` and awaits pushRoute.
#include "forms/route_page.h"
#include "model/context.h"

#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class FrontStore;
class MyCustomList;

class ListRoute : public RoutePage {
    Q_OBJECT
public:
    ListRoute(std::shared_ptr<FrontStore> store, QString title, std::optional<QString> ownerSheet, int viewIndex,
              Context context, QWidget* parent = nullptr);
    MyCustomList* list() const { return list_; }
    // The list's search text.
    QString searchText() const;
    QString title() const override { return title_; }

private:
    QString title_;
    MyCustomList* list_;
};

}  // namespace gridlark
