#pragma once
// Sites hold buildings, buildings hold plans (map rows with a picture), and spots are pinned
// on plans. A visit names a site, a building, a plan and a spot, which must agree; its code and
// tag are numbered sequences. A move names two sites.
//   SITES      S1 North, S2 South
//   BUILDINGS  B1 Main (S1), B2 Annex (S1), B3 Depot (S2)
//   PLANS      M1 Ground (B1), M2 Roof (B2), M3 Yard (B3), M4 Cellar (B1)
//   SPOTS      SP1 Door (M1), SP2 Valve (M2), SP3 Tap (M4)
//   VISITS     V1 VIS-007/12 (S1 B1 M1 SP1), O'Neil VIS-010/A-99 (S1 B2 M2 SP2), V3 VIS-x3
#include "store/store_fixture.h"

#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/context.h"
#include "support/fixture_rows.h"

#include <QString>
#include <initializer_list>
#include <utility>

namespace gridlark::test {

class SitesFixture : public StoreFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("formload/sites"); }
};

inline Context parentRow(const char* sheet, const char* key) {
    return Context{QString::fromUtf8(sheet), QString::fromUtf8(key)};
}

}  // namespace gridlark::test

namespace gridlark {
inline void PrintTo(const Context& context, std::ostream* os) {
    *os << "Context(" << context.sheetName.value_or(QStringLiteral("-")).toStdString() << ", "
        << context.rowKey.value_or(QStringLiteral("-")).toStdString() << ")";
}
}  // namespace gridlark
