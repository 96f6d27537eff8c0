#include "store/view_lists/list_sorter.h"
#include "support/test_support.h"

namespace list_sorter_test {

using namespace gridlark;

namespace {
using Keys = std::vector<std::optional<QString>>;
}

TEST(ListSorter, OrdersEachColumnKindByItsRules) {
    const auto none = std::optional<QString>();
    struct Case {
        const char* name;
        ListSorter::Kind kind;
        bool ascending;
        Keys keys;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"numbers numerically, unreadable and empty texts as 0",
         ListSorter::Kind::number, true,
         {QStringLiteral("10"), QStringLiteral("-1"), QStringLiteral("abc"), QStringLiteral("2.5"),
          QStringLiteral("")},
         {1, 2, 4, 3, 0}},
        {"missing values last ascending",
         ListSorter::Kind::text, true, {none, QStringLiteral("b"), QStringLiteral("A")}, {2, 1, 0}},
        {"missing values first descending",
         ListSorter::Kind::text, false, {QStringLiteral("a"), none, QStringLiteral("B")}, {1, 2, 0}},
        {"texts ignore case, raw texts do not",
         ListSorter::Kind::raw, true, {QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a")}, {1, 2, 0}},
        {"stored dates sort by time as raw texts",
         ListSorter::Kind::raw, true,
         {QStringLiteral("2024-03-09 14:05"), QStringLiteral("2023-12-31"), QStringLiteral("2024-03-09")},
         {1, 2, 0}},
        {"a label of a row not found sorts as missing",
         ListSorter::Kind::reference, true, {QStringLiteral("-"), QStringLiteral("Zed"), QStringLiteral("alpha")},
         {2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ListSorter(c.kind, c.ascending).order(c.keys), c.expected);
    }
}

TEST(ListSorter, ReadsNumbersWithTheGivenFormat) {
    // Grouped numbers from a formatted column must not sort as 0.
    auto grouped = [](const QString& text) -> std::optional<double> {
        bool ok = false;
        const double d = QString(text).remove(QLatin1Char(',')).toDouble(&ok);
        return ok ? std::optional<double>(d) : std::nullopt;
    };
    ListSorter sorter(ListSorter::Kind::number, true, grouped);
    EXPECT_EQ(sorter.order({QStringLiteral("1,500.00"), QStringLiteral("20.00"), QStringLiteral("300.00")}),
              (std::vector<int>{1, 2, 0}));
}

}  // namespace list_sorter_test
