#include "store/view_lists/list_sorter.h"
#include "support/test_support.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace list_sorter_test {

using namespace gridlark;

namespace {
using Keys = std::vector<std::optional<QString>>;

// The order written plainly: every key prepared on its own (lower-cased, read as a number), then
// a stable sort of the positions that compares two prepared keys at a time.
std::vector<int> plainOrder(ListSorter::Kind kind, bool ascending, const ListSorter::NumberReader& readNumber,
                            const Keys& keys) {
    struct Prepared {
        bool missing = false;
        double number = 0;
        QString text;
    };
    std::vector<Prepared> prepared;
    for (const auto& key : keys) {
        Prepared p;
        if (!key || (kind == ListSorter::Kind::reference && *key == QLatin1String("-"))) {
            p.missing = true;
        } else if (kind == ListSorter::Kind::number) {
            std::optional<double> n;
            if (readNumber) {
                n = readNumber(*key);
            } else {
                bool ok = false;
                const double d = key->trimmed().toDouble(&ok);
                if (ok) n = d;
            }
            p.number = (n && !std::isnan(*n)) ? *n : 0.0;
        } else {
            p.text = kind == ListSorter::Kind::raw ? *key : key->toLower();
        }
        prepared.push_back(p);
    }
    auto compare = [&](const Prepared& a, const Prepared& b) -> int {
        if (a.missing || b.missing) return a.missing == b.missing ? 0 : (a.missing ? 1 : -1);
        if (kind == ListSorter::Kind::number) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
        return QString::compare(a.text, b.text, Qt::CaseSensitive);
    };
    std::vector<int> positions(keys.size());
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](int x, int y) {
        const int c = compare(prepared[size_t(x)], prepared[size_t(y)]);
        return ascending ? c < 0 : c > 0;
    });
    return positions;
}

QString units(std::initializer_list<char16_t> codes) {
    QString text;
    for (const char16_t c : codes) text += QChar(c);
    return text;
}

// Pieces whose case, accents, lengths and code units make texts compare in every way: upper and
// lower case, letters whose lower case is longer ("İ"), characters beyond 16 bits beside high
// 16-bit ones, a 0 unit, a lone surrogate, texts that are prefixes of one another and long
// shared beginnings.
QStringList textPieces() {
    QStringList pieces{QString(),
                       "a",
                       "A",
                       "b",
                       "Z",
                       "z",
                       " ",
                       "-",
                       "ab",
                       "abcd",
                       "ABCDE",
                       "abcdefgh",
                       "abcdefghi",
                       QString::fromUtf8("é"),
                       QString::fromUtf8("É"),
                       "e",
                       "E",
                       QString::fromUtf8("ß"),
                       "SS",
                       QString::fromUtf8("İ"),
                       "i",
                       QString::fromUtf8("Σ"),
                       QString::fromUtf8("ς"),
                       QString::fromUtf8("ǅ"),
                       QString::fromUtf8("Zoë"),
                       "zoe",
                       QString::fromUtf8("Łódź"),
                       QString::fromUtf8("straße"),
                       "STRASSE",
                       QString::fromUtf8("😀"),
                       QString::fromUtf8("～"),
                       QString::fromUtf8("Chevalier Jean-Noël "),
                       QString::fromUtf8("CHEVALIER JEAN-NOËL "),
                       "2024-03-09",
                       "2024-03-09 14:05",
                       "2023-12-31"};
    pieces << units({0}) << units({0xD800}) << units({0xFFFF}) << units({0x7F, 0x80});
    return pieces;
}

QStringList numberPieces() {
    return {"10",  "-1",   "2.5", "1,500.00", "1,234,567.8", "20.00", "abc",   "",  " 12 ", "1e3", "nan",
            "inf", "-inf", "-0",  "0",        "0.0",         "+4",    "12abc", "-", "300",  "1,5"};
}

// `lines` keys of which about one in ten is missing, each made of one to three pieces, with a
// line number appended to each when `distinct`.
Keys generatedKeys(const QStringList& pieces, int lines, bool distinct, std::mt19937& random) {
    Keys keys;
    std::uniform_int_distribution<int> piece(0, int(pieces.size()) - 1), count(1, 3), tenth(0, 9);
    for (int line = 0; line < lines; ++line) {
        if (tenth(random) == 0) {
            keys.push_back(std::nullopt);
            continue;
        }
        QString key;
        for (int n = count(random); n > 0; --n) key += pieces[piece(random)];
        if (distinct) key += QString::number(line);
        keys.push_back(key);
    }
    return keys;
}
}  // namespace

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
         ListSorter::Kind::number,
         true,
         {QStringLiteral("10"), QStringLiteral("-1"), QStringLiteral("abc"), QStringLiteral("2.5"), QStringLiteral("")},
         {1, 2, 4, 3, 0}},
        {"missing values last ascending",
         ListSorter::Kind::text,
         true,
         {none, QStringLiteral("b"), QStringLiteral("A")},
         {2, 1, 0}},
        {"missing values first descending",
         ListSorter::Kind::text,
         false,
         {QStringLiteral("a"), none, QStringLiteral("B")},
         {1, 2, 0}},
        {"texts ignore case, raw texts do not",
         ListSorter::Kind::raw,
         true,
         {QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a")},
         {1, 2, 0}},
        {"stored dates sort by time as raw texts",
         ListSorter::Kind::raw,
         true,
         {QStringLiteral("2024-03-09 14:05"), QStringLiteral("2023-12-31"), QStringLiteral("2024-03-09")},
         {1, 2, 0}},
        {"a label of a row not found sorts as missing",
         ListSorter::Kind::reference,
         true,
         {QStringLiteral("-"), QStringLiteral("Zed"), QStringLiteral("alpha")},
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

// Generated keys of every kind, short and long lists (past the size ordered away from the
// window), many equal keys or none, both ways: the order is the plain one, equal keys in line
// order, whether a key is given as a string or as UTF-8 bytes read in place.
TEST(ListSorter, GivesThePlainOrderOnGeneratedKeys) {
    auto grouped = [](const QString& text) -> std::optional<double> {
        bool ok = false;
        const double d = QString(text).remove(QLatin1Char(',')).toDouble(&ok);
        return ok ? std::optional<double>(d) : std::nullopt;
    };
    struct Case {
        const char* name;
        ListSorter::Kind kind;
        ListSorter::NumberReader readNumber;
        QStringList pieces;
    };
    const std::vector<Case> cases = {
        {"texts", ListSorter::Kind::text, {}, textPieces()},
        {"raw texts", ListSorter::Kind::raw, {}, textPieces()},
        {"reference labels", ListSorter::Kind::reference, {}, textPieces()},
        {"numbers", ListSorter::Kind::number, {}, numberPieces()},
        {"numbers in a format", ListSorter::Kind::number, grouped, numberPieces()},
    };
    std::mt19937 random(20261216);
    for (const auto& c : cases) {
        for (const auto& [lines, distinct] :
             {std::pair{60, false}, std::pair{20'000, false}, std::pair{20'000, true}}) {
            const Keys keys = generatedKeys(c.pieces, lines, distinct, random);
            // The same keys, every other one given as UTF-8 bytes (a lone surrogate reads back
            // as another text: the plain order is taken on what the bytes read as).
            std::vector<QByteArray> bytes(keys.size());
            Keys read = keys;
            ListSorter::Keys mixed;
            for (size_t i = 0; i < keys.size(); ++i) {
                if (!keys[i]) {
                    mixed.addNone();
                } else if (i % 2) {
                    bytes[i] = keys[i]->toUtf8();
                    mixed.add(QUtf8StringView(bytes[i]));
                    read[i] = QString::fromUtf8(bytes[i]);
                } else {
                    mixed.add(*keys[i]);
                }
            }
            for (const bool ascending : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(lines) +
                             (distinct ? " distinct" : " repeated") + (ascending ? " up" : " down"));
                const ListSorter sorter(c.kind, ascending, c.readNumber);
                EXPECT_EQ(sorter.order(keys), plainOrder(c.kind, ascending, c.readNumber, keys));
                EXPECT_EQ(sorter.order(mixed), plainOrder(c.kind, ascending, c.readNumber, read));
            }
        }
    }
}

TEST(ListSorter, OrdersNoLinesAndOnlyMissingKeys) {
    for (const bool ascending : {true, false}) {
        const ListSorter sorter(ListSorter::Kind::reference, ascending);
        EXPECT_TRUE(sorter.order(Keys{}).empty());
        EXPECT_EQ(sorter.order(Keys{std::nullopt, QStringLiteral("-"), std::nullopt}), (std::vector<int>{0, 1, 2}));
    }
}

}  // namespace list_sorter_test
