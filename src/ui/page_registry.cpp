/*
 * Keeps one factory per kind of page in a single Registry shared by the register and make
 * functions. Registering again overwrites the earlier factory. A make call runs the stored factory
 * with its arguments moved in, or builds a placeholder with a centred label when the std::function
 * is empty. The choice is made at each call, so a placeholder already built stays one after a
 * later registration.
 */
#include "ui/page_registry.h"

#include "l10n/app_localizations.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace gridlark {

namespace {

struct Registry {
    ViewListPageFactory viewList;
    DataPageFactory data;
    ViewsEditorPageFactory viewsEditor;
};

// Built on the first call, so it exists even when a register call runs during static
// initialization.
Registry& registry() {
    static Registry r;
    return r;
}

QWidget* unavailablePage(const QString& title) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("unavailablePage"));
    page->setWindowTitle(title);
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(page);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    // The text follows the window's language once the page sits in the window.
    const AppLocalizations* loc = AppLocalizations::of(page);
    label->setText(loc ? loc->pageUnavailable() : lookupAppLocalizations(QStringLiteral("en"))->pageUnavailable());
    return page;
}

}  // namespace

void registerViewListPage(ViewListPageFactory factory) { registry().viewList = std::move(factory); }

QWidget* makeViewListPage(ViewListPageArgs args) {
    if (registry().viewList) return registry().viewList(std::move(args));
    // args is still whole here: it is moved from only on the branch that has already returned.
    return unavailablePage(args.title);
}

void registerDataPage(DataPageFactory factory) { registry().data = std::move(factory); }

QWidget* makeDataPage(std::shared_ptr<FrontStore> store) {
    if (registry().data) return registry().data(std::move(store));
    return unavailablePage(QString());
}

void registerViewsEditorPage(ViewsEditorPageFactory factory) { registry().viewsEditor = std::move(factory); }

QWidget* makeViewsEditorPage(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<FrontStore> store) {
    if (registry().viewsEditor) return registry().viewsEditor(std::move(metadatas), std::move(store));
    return unavailablePage(QString());
}

}  // namespace gridlark
