/*
 * Checks the colour of the dot a list draws beside a referenced row. One list state is asked about
 * six rows in turn: each first query must give nothing, and after a wait the same query must give
 * the marker's colour or still nothing.
 */
#include "forms_fixture_link.h"
#include "store/front/front_store.h"
#include "views/my_custom_list.h"

namespace reference_dots_test {

using namespace gridlark;
using namespace gridlark::test;

class ReferenceDotsTest : public FormsFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }
};

TEST_F(ReferenceDotsTest, ReferencedLocationsGetTheirMarkerColourOnceKnown) {
    MyCustomListState list(front, Context{}, std::nullopt, 0, window.get());
    struct Case {
        const char* name;
        const char* sheet;
        const char* key;
        std::optional<QColor> dot;
    };
    // A readable marker without a colour of its own still gets a dot, in 0xFF455A64. Each key
    // appears once, since a repeated key could already be known at its first query.
    const std::vector<Case> cases = {
        {"a placed location without colour", "SPOTS", "S1", QColor::fromRgba(0xFF455A64)},
        {"a placed location with its colour", "SPOTS", "S4", QColor::fromRgba(0xFFD32F2F)},
        {"a location not placed", "SPOTS", "S2", std::nullopt},
        {"a marker that does not read", "SPOTS", "S3", std::nullopt},
        {"a row that does not exist", "SPOTS", "S9", std::nullopt},
        {"a sheet without locations", "PLANS", "P1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString sheet = QString::fromLatin1(c.sheet);
        const QString key = QString::fromLatin1(c.key);
        // Nothing is drawn until the marker is known.
        EXPECT_EQ(list.referenceDot(sheet, key), std::nullopt);
        processEventsFor(std::chrono::milliseconds(30));
        // The result is not checked here: where no dot is expected the condition stays false, and
        // the comparison below decides.
        waitUntil([&] { return list.referenceDot(sheet, key).has_value(); }, 300);
        EXPECT_EQ(list.referenceDot(sheet, key), c.dot);
    }
}

}  // namespace reference_dots_test
