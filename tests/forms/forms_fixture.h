#pragma once
// A shop spreadsheet with every column type, opened offline, pages recorded instead of shown
// in windows, and the edit right granted.
//   CATEGORIES  K1 Kitchen, K2 Garden (form view "Items of the category")
//   ITEMS       I1 Bowl (done), I2 Rake, I3 Élan spoon; NAME mandatory and unique, CODE a sequence
#include "forms/forms_support.h"
#include "forms/route_page.h"
#include "l10n/app_localizations.h"
#include "platform/wait.h"
#include "model/sheet_datas.h"
#include "store/store_fixture.h"
#include "ui/confirm_dialog.h"
#include "ui/snack_bar_host.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace gridlark::test {

class FormsFixture : public StoreFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("forms/shop"); }

    void SetUp() override {
        StoreFixture::SetUp();
        setUserRoleProvider([this](const QString&) { return editRight; });
        picker = std::make_shared<ScriptedFilePicker>();
        setFilePicker(picker);
        setPushHandler([this](QWidget*, RoutePage* page) -> Task<QVariant> {
            pages.append(page);
            page->setParent(window.get());
            page->resize(800, 700);
            page->show();
            return awaitPopped(page);
        });
        window = std::make_unique<QWidget>();
        window->resize(900, 800);
        AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
        snacks = SnackBarHost::install(window.get());
        window->show();
        scriptedConfirmations().nextAnswers.clear();
        scriptedConfirmations().requests.clear();
        open();
    }
    void TearDown() override {
        setPushHandler({});
        setUserRoleProvider({});
        setFilePicker(std::make_shared<ScriptedFilePicker>());
        scriptedConfirmations().nextAnswers.clear();
        window.reset();
        processEventsFor(std::chrono::milliseconds(20));
        StoreFixture::TearDown();
    }

    // The rows of a sheet as the store holds them: key -> column -> raw text.
    QString cell(const QString& sheet, const QString& key, const QString& column) {
        const SheetRow* row = front->getDatas(sheet)->getDataByPrimaryKey(key);
        if (!row) return QStringLiteral("<missing>");
        auto it = row->find(column);
        return it == row->end() ? QString() : it->second.rawValue();
    }
    // Waits until `condition` holds, running the event loop.
    template <typename F>
    bool waitUntil(F condition, int ms = 3000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (condition()) return true;
            processEventsFor(std::chrono::milliseconds(5));
        }
        return condition();
    }

    bool editRight = true;
    std::shared_ptr<ScriptedFilePicker> picker;
    std::unique_ptr<QWidget> window;
    SnackBarHost* snacks = nullptr;
    QList<QPointer<RoutePage>> pages;
};

}  // namespace gridlark::test
