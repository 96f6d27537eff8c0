#pragma once
// A spreadsheet of plans with located rows, opened offline:
//   PLANS   P1 Ground floor (picture _media_p1), P2 Roof, P3 Cellar (no picture)
//   SPOTS   (label column NAME) S1 Door on P1 at (0.5, 0.5); S2 Window on P1 without a point;
//           S3 Stairs on P1 with a malformed point; S4 without a name on P1, a red rectangle;
//           S5 Roof hatch on P2; S6 Loose without a plan
//   ROOMS   (no label column; title NAME and PLAN) R1 Hall, R2 without a name, both on P1
//   ASSETS  A1 Boiler refers to S1 and keeps it from being removed
#include "forms/route_page.h"
#include "l10n/app_localizations.h"
#include "platform/wait.h"
#include "model/sheet_datas.h"
#include "store/store_fixture.h"
#include "ui/confirm_dialog.h"
#include "ui/snack_bar_host.h"

#include <QPointer>
#include <QWidget>

namespace gridlark::test {

class LocationsFixture : public StoreFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }

    void SetUp() override {
        StoreFixture::SetUp();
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
        scriptedConfirmations().nextAnswers.clear();
        window.reset();
        processEventsFor(std::chrono::milliseconds(20));
        StoreFixture::TearDown();
    }

    QString cell(const QString& sheet, const QString& key, const QString& column) {
        const SheetRow* row = front->getDatas(sheet)->getDataByPrimaryKey(key);
        if (!row) return QStringLiteral("<missing>");
        auto it = row->find(column);
        return it == row->end() ? QString() : it->second.rawValue();
    }
    template <typename F>
    bool waitUntil(F condition, int ms = 3000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (condition()) return true;
            processEventsFor(std::chrono::milliseconds(5));
        }
        return condition();
    }

    std::unique_ptr<QWidget> window;
    SnackBarHost* snacks = nullptr;
    QList<QPointer<RoutePage>> pages;
};

}  // namespace gridlark::test
