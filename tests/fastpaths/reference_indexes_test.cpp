// A sheet's reference indexes hold no key texts: each referenced key's rows are found through the
// reference cell of one of them. Built and edited, compact or plain, they must give what a scan
// of the rows gives, for every lookup.
#include "fastpaths/compact_sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "platform/text_pool.h"

#include <gtest/gtest.h>

#include <QMap>

#include <functional>
#include <span>
#include <vector>

namespace gridlark::test {
namespace reference_indexes_test {

PersistentColumnDescriptor column(const char* code, QLatin1StringView type, const char* reference = "") {
    return PersistentColumnDescriptor(QString::fromUtf8(code), QString(type),
                                      std::make_shared<TypeSpecificDescriptor>(), QString::fromUtf8(code),
                                      QString::fromUtf8(reference), false, false, false, false);
}

PersistentColumnMap referencingColumns() {
    PersistentColumnMap map;
    map.insert({"ID", column("ID", ColumnType::String)});
    map.insert({"CLIENT", column("CLIENT", ColumnType::Reference, "CLIENT")});
    map.insert({"NAME", column("NAME", ColumnType::String)});
    map.insert({"PRODUCT", column("PRODUCT", ColumnType::Reference, "PRODUCT")});
    return map;
}

const QStringList kReferences = {"CLIENT", "PRODUCT"};

// What a scan of the rows finds: referenced text -> positions, in sheet order; a row without a
// key cell references nothing, and under a repeated key the position is the last row holding it.
QHash<QString, QList<int>> scanned(const SheetDatas& sheet, const QString& reference) {
    QHash<QString, int> lastOfKey;
    for (int i = 0; i < int(sheet.datas.size()); ++i)
        if (auto key = sheet.datas[i].text("ID")) lastOfKey.insert(*key, i);
    QHash<QString, QList<int>> found;
    for (int i = 0; i < int(sheet.datas.size()); ++i) {
        const SheetRow& row = sheet.datas[i];
        const auto key = row.text("ID");
        const auto cell = row.text(reference);
        if (!key || !cell || cell->isEmpty()) continue;
        found[*cell].append(lastOfKey.value(*key));
    }
    return found;
}

// Every lookup of both reference columns gives what the scan gives: the whole index, each key
// referenced, keys no row references (one differing by case or accent only, a key of the other
// column, the empty text), the rows by reference and letter case aside.
void expectAsScanned(const SheetDatas& sheet, const QStringList& probes) {
    const bool distinct = sheet.keyCount() == sheet.datas.size();
    // The key index: each key names the last row holding it, and no other text names a row.
    QHash<QString, int> lastOfKey;
    for (int i = 0; i < int(sheet.datas.size()); ++i)
        if (auto key = sheet.datas[i].text("ID")) lastOfKey.insert(*key, i);
    EXPECT_EQ(sheet.keyPositions(), lastOfKey);
    for (const QString& probe : QStringList(probes) + lastOfKey.keys()) {
        const std::optional<int> expected =
            lastOfKey.contains(probe) ? std::optional<int>(lastOfKey.value(probe)) : std::nullopt;
        EXPECT_EQ(sheet.getIndiceByPrimaryKey(probe), expected) << probe.toStdString();
    }
    const OrderedMap<QString, QHash<QString, QList<int>>> made = sheet.referencePositions();
    for (const QString& reference : kReferences) {
        SCOPED_TRACE(reference.toStdString());
        const QHash<QString, QList<int>> expected = scanned(sheet, reference);
        ASSERT_EQ(made.at(reference), expected);
        ASSERT_TRUE(sheet.hasReferenceIndex(reference));
        QStringList keys = probes;
        keys << expected.keys();
        for (const QString& key : keys) {
            SCOPED_TRACE(key.toStdString());
            const std::optional<std::span<const int>> positions = sheet.referencingPositions(reference, key);
            ASSERT_TRUE(positions.has_value());
            ASSERT_EQ(QList<int>(positions->begin(), positions->end()), expected.value(key));
            QList<int> rows;
            for (const SheetRow* row : sheet.getDatasByForeignKey(reference, key))
                rows << int(row - sheet.datas.constData());
            EXPECT_EQ(rows, expected.value(key));
            if (!distinct) {
                EXPECT_EQ(sheet.rowsReferencingIgnoringCase(reference, key), std::nullopt);
                continue;
            }
            QList<int> ignoringCase;
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                if (it.key().toUpper() == key.toUpper()) ignoringCase += it.value();
            std::sort(ignoringCase.begin(), ignoringCase.end());
            EXPECT_EQ(sheet.rowsReferencingIgnoringCase(reference, key), std::optional<QList<int>>(ignoringCase));
        }
        // Looked up together, each lookup's memory asked for ahead (a null key too), in runs shorter
        // and longer than the distance looked ahead: each key's rows as looked up alone.
        std::vector<QStringView> together{QStringView()};
        for (const QString& key : keys) together.emplace_back(key);
        for (const size_t run : {size_t(1), size_t(3), together.size()}) {
            for (size_t first = 0; first < together.size(); first += run) {
                const size_t count = std::min(run, together.size() - first);
                std::vector<std::span<const int>> found(count);
                ASSERT_TRUE(sheet.referencingPositionsOfEach(
                    reference, std::span<const QStringView>(together.data() + first, count), found));
                for (size_t k = 0; k < count; ++k) {
                    const QStringView key = together[first + k];
                    const std::optional<std::span<const int>> alone = sheet.referencingPositions(reference, key);
                    ASSERT_TRUE(alone.has_value());
                    EXPECT_EQ(QList<int>(found[k].begin(), found[k].end()), QList<int>(alone->begin(), alone->end()))
                        << key.toString().toStdString();
                }
            }
        }
    }
    // The referenced rows reached from the index's keys, for a referenced sheet (compact and plain)
    // holding every key looked up but the first one referenced, and keys nobody references: each
    // row whose key is referenced once, with its key's positions; the places read whole and in
    // parts longer and shorter than the distance looked ahead.
    for (const QString& reference : kReferences) {
        const QHash<QString, QList<int>> expected = scanned(sheet, reference);
        QStringList held;
        const QStringList candidates = QStringList(probes) + expected.keys();
        for (const QString& key : candidates) {
            if (!key.isEmpty() && !held.contains(key) && (expected.isEmpty() || key != expected.keys().first()))
                held << key;
        }
        QList<QStringList> keyRows;
        for (const QString& key : held) keyRows.append({key, QString(), QStringLiteral("k"), QString()});
        for (bool compact : {true, false}) {
            SCOPED_TRACE(reference.toStdString() + (compact ? ", compact referenced rows" : ", plain referenced rows"));
            const SheetDatas referenced =
                compact ? compactSheetOf(referencingColumns(), keyRows) : plainSheetOf(referencingColumns(), keyRows);
            QMap<int, QList<int>> wanted;
            for (int row = 0; row < int(held.size()); ++row) {
                const std::span<const int> positions = *sheet.referencingPositions(reference, held[row]);
                if (!positions.empty()) wanted.insert(row, QList<int>(positions.begin(), positions.end()));
            }
            const qsizetype places = sheet.referencedKeyPlaces(reference);
            for (const qsizetype part : {places, qsizetype(1), qsizetype(5)}) {
                QMap<int, QList<int>> reached;
                for (qsizetype from = 0; from < places; from += std::max<qsizetype>(part, 1)) {
                    ASSERT_TRUE(sheet.forEachReferencedRowIn(
                        reference, referenced, from, from + part,
                        [&](std::span<const int> rows, std::span<const std::span<const int>> positions,
                            std::span<const int> places) {
                            ASSERT_EQ(rows.size(), positions.size());
                            ASSERT_EQ(rows.size(), places.size());
                            for (size_t k = 0; k < rows.size(); ++k) {
                                EXPECT_FALSE(reached.contains(rows[k])) << held[rows[k]].toStdString();
                                reached.insert(rows[k], QList<int>(positions[k].begin(), positions[k].end()));
                                // The place is the one whose key names the row.
                                EXPECT_TRUE(places[k] >= from && places[k] < from + part);
                                QString keyAtPlace;
                                TextPool pool;
                                sheet.forEachReferencedKeyIn(
                                    reference, places[k], places[k] + 1, pool,
                                    [&](qsizetype, const QString& key, std::span<const int>) { keyAtPlace = key; });
                                EXPECT_EQ(keyAtPlace, held[rows[k]]);
                            }
                        }));
                }
                EXPECT_EQ(reached, wanted);
            }
        }
    }
    EXPECT_FALSE(sheet.forEachReferencedRowIn("NAME", sheet, 0, 1, [](auto, auto, auto) { ADD_FAILURE(); }));
    // A column that is no reference column has no index: its rows are found by a scan.
    EXPECT_FALSE(sheet.hasReferenceIndex("NAME"));
    EXPECT_EQ(sheet.referencingPositions("NAME", QStringLiteral("n1")), std::nullopt);
    std::vector<std::span<const int>> none(1);
    const QStringView nameKey = u"n1";
    EXPECT_FALSE(sheet.referencingPositionsOfEach("NAME", std::span<const QStringView>(&nameKey, 1), none));
}

struct Case {
    const char* name;
    QList<QStringList> rows;  // ID, CLIENT, NAME, PRODUCT
    // Edits, each followed by the checks; none for a sheet with a repeated key.
    std::function<void(SheetDatas&)> edits;
};

UIValue cell(const char* code, const QString& text) {
    static const PersistentColumnMap map = referencingColumns();
    return UIValue::fromRawValue(text, &map.at(code));
}

SheetRow rowOf(const QStringList& texts) {
    static const PersistentColumnMap map = referencingColumns();
    SheetRow row;
    qsizetype i = 0;
    for (const auto& [code, descriptor] : map) row.insert({code, UIValue::fromRawValue(texts.value(i++), &descriptor)});
    return row;
}

const QString kHelene = QString::fromUtf8("Hélène");
const QString kHeleneUpper = QString::fromUtf8("HÉLÈNE");
const QString kHeleneDecomposed = QString::fromUtf8("He\xCC\x81le\xCC\x80ne");
const QString kEmoji = QString::fromUtf8("C😀1");

TEST(ReferenceIndexes, FindWhatAScanOfTheRowsFinds) {
    const QStringList probes = {"C9",
                                "c1",
                                "C1",
                                "",
                                "R1",
                                kHelene,
                                kHeleneUpper,
                                kHeleneDecomposed,
                                "Helene",
                                kEmoji,
                                QString::fromUtf8("C😀2")};
    std::vector<Case> cases = {
        {"references to keys no sheet holds, empty references",
         {{"P1", "C1", "n1", "R1"}, {"P2", "C9", "n2", ""}, {"P3", "", "n3", "R404"}, {"P4", "C1", "n4", "R1"}},
         {}},
        {"accented, decomposed, upper-cased and emoji keys apart",
         {{"P1", kHelene, "n1", "R1"},
          {"P2", kHeleneDecomposed, "n2", "R1"},
          {"P3", kHeleneUpper, "n3", "r1"},
          {"P4", kHelene, "n4", "R1"},
          {"P5", kEmoji, "n5", kHelene},
          {"P6", "Helene", "n6", ""}},
         {}},
        {"a row without a key cell (left out when read from a sheet file)",
         {{"P1", "C1", "n1", "R1"}, {"", "C1", "n2", "R2"}, {"P3", "C2", "n3", "R1"}},
         {}},
        {"a repeated key files its referencing rows under its last row",
         {{"P1", "C1", "n1", "R1"},
          {"P2", "C2", "n2", "R2"},
          {"P1", "C2", "n3", "R1"},
          {"P3", "C1", "n4", "R2"},
          {"P1", "C3", "n5", ""}},
         {}},
        {"references changed by edits, the rows holding each key leaving first",
         {{"P1", "C1", "n1", "R1"}, {"P2", "C1", "n2", "R2"}, {"P3", "C2", "n3", "R1"}, {"P4", kHelene, "n4", "R1"}},
         [](SheetDatas& sheet) {
             sheet.setCell(0, "CLIENT", cell("CLIENT", "C2"));          // the row every C1 lookup read its key from
             sheet.setCell(1, "CLIENT", cell("CLIENT", kHeleneUpper));  // C1's last row: the key is gone
             sheet.setCell(3, "CLIENT", cell("CLIENT", ""));
             sheet.setCell(2, "PRODUCT", cell("PRODUCT", "R3"));
             sheet.setCell(0, "PRODUCT", cell("PRODUCT", "R3"));
             sheet.setCell(3, "CLIENT", cell("CLIENT", "C1"));  // a key referenced again
             sheet.setCell(1, "NAME", cell("NAME", "renamed"));
             sheet.setCell(2, "ID", cell("ID", "P9"));  // a key change moves no reference
         }},
        {"removed rows, appended rows and a key referenced by removed rows only",
         {{"P1", "C1", "n1", "R1"},
          {"P2", "C2", "n2", "R1"},
          {"P3", "C1", "n3", "R2"},
          {"P4", "C3", "n4", "R2"},
          {"P5", "C1", "n5", "R1"},
          {"P6", "C3", "n6", ""}},
         [](SheetDatas& sheet) {
             sheet.removeRows({0, 3});  // C1's holder, and one of C3's two rows
             sheet.appendRow(rowOf({"P7", "C4", "n7", "R2"}));
             sheet.appendRow(rowOf({"P8", "C1", "n8", ""}));
             sheet.removeRows({1, 4});                          // the last C3 row and the new C4 one
             sheet.setCell(0, "CLIENT", cell("CLIENT", "C3"));  // C3 comes back, held by an older row
             sheet.appendRow(rowOf({"P9", "C3", "n9", "R1"}));
             sheet.removeRows({0, 1, 2, 3});
         }},
    };
    // More rows than the build hashes ahead of the one it files: keys referenced again and again
    // far apart, empty references, and (second case) a key held by two rows.
    for (bool repeated : {false, true}) {
        Case& many = cases.emplace_back(Case{repeated ? "many rows, a repeated key" : "many rows", {}, {}});
        const QStringList clients = {"C1", kHelene, "", kEmoji, "C2", kHeleneUpper, "C1", "C3", ""};
        for (int i = 0; i < 70; ++i) {
            const QString product = i % 5 == 0 ? QString() : QStringLiteral("R%1").arg(i % 4);
            many.rows.append(
                {QStringLiteral("P%1").arg(i), clients[i % clients.size()], QStringLiteral("n%1").arg(i), product});
        }
        if (repeated) many.rows[41][0] = many.rows[7][0];
    }
    // Each case's rows held as maps, as compact cells, and as compact cells read from a sheet
    // file's text a few bytes at a time, their keys hashed as they are read.
    enum class Held { plain, compact, read };
    for (const Case& each : cases) {
        for (const Held held : {Held::plain, Held::compact, Held::read}) {
            SCOPED_TRACE(std::string(each.name) + (held == Held::plain     ? ", plain"
                                                   : held == Held::compact ? ", compact"
                                                                           : ", read"));
            SheetDatas sheet = held == Held::plain     ? plainSheetOf(referencingColumns(), each.rows)
                               : held == Held::compact ? compactSheetOf(referencingColumns(), each.rows)
                                                       : readSheetOf(referencingColumns(), each.rows, 7);
            if (held == Held::read) {
                qsizetype keyed = 0;
                for (const QStringList& row : each.rows) keyed += row[0].isEmpty() ? 0 : 1;
                ASSERT_EQ(sheet.datas.size(), keyed);
            }
            expectAsScanned(sheet, probes);
            if (!each.edits) continue;
            // A copy taken before the edits, as a reader holds it, keeps finding the rows as they were.
            const SheetDatas before(sheet);
            const qsizetype rowsBefore = sheet.datas.size();
            each.edits(sheet);
            expectAsScanned(sheet, probes);
            expectAsScanned(before, probes);
            ASSERT_EQ(before.datas.size(), rowsBefore);
        }
    }
}

// One edit at a time, many of them: keys gain and lose rows, groups empty and come back, and
// the positions' storage is rewritten as edits leave most of it unused.
TEST(ReferenceIndexes, FollowManyEditsAsAScanOfTheRows) {
    auto clientOf = [](int i) {
        return i % 4 == 0 ? QString::fromUtf8("Clé-%1").arg(i % 37) : QStringLiteral("C%1").arg(i % 53);
    };
    QList<QStringList> rows;
    for (int i = 0; i < 2'000; ++i)
        rows.append({QStringLiteral("P%1").arg(i), clientOf(i), QStringLiteral("n%1").arg(i),
                     QStringLiteral("R%1").arg(i % 3)});
    for (bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact" : "plain");
        SheetDatas sheet =
            compact ? compactSheetOf(referencingColumns(), rows) : plainSheetOf(referencingColumns(), rows);
        int next = 2'000;
        for (int step = 0; step < 3'000; ++step) {
            const int count = int(sheet.datas.size());
            if (step % 97 == 0 && count > 40) {
                QList<int> removed;
                for (int r = step % 7; r < count; r += 13 + step % 5) removed << r;
                sheet.removeRows(removed);
            } else if (step % 31 == 0) {
                sheet.appendRow(rowOf({QStringLiteral("P%1").arg(next), clientOf(next * 7), "", ""}));
                ++next;
            } else {
                const int row = (step * 7919) % count;
                sheet.setCell(row, "CLIENT", cell("CLIENT", step % 11 == 0 ? QString() : clientOf(step * 3)));
            }
            if (step % 250 == 0) expectAsScanned(sheet, {"C1", QString::fromUtf8("Clé-2"), "C999"});
        }
        expectAsScanned(sheet, {"C1", QString::fromUtf8("Clé-2"), "C999"});
    }
}

}  // namespace reference_indexes_test
}  // namespace gridlark::test
