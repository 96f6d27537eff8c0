// The key index against a plain map of the same keys: whatever the order of insertions and
// removals, the hashes' spread and the room it was given, it finds exactly the rows the map
// holds, and no other.
#include "model/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gridlark::key_index_test {

struct Model {
    std::vector<QString> keyOfRow;  // by row
    std::map<QString, int> rowOfKey;
};

// Whether the index holds exactly what the map holds: each key's row, the count, every row once.
void expectSame(const KeyIndex& index, const Model& model, const std::function<quint32(const QString&)>& hash,
                const std::vector<QString>& absent) {
    EXPECT_EQ(index.size(), qsizetype(model.rowOfKey.size()));
    for (const auto& [key, row] : model.rowOfKey) {
        const int found =
            index.find(hash(key), [&](int candidate) { return model.keyOfRow[size_t(candidate)] == key; });
        EXPECT_EQ(found, row) << key.toStdString();
    }
    for (const QString& key : absent) {
        if (model.rowOfKey.count(key)) continue;
        EXPECT_EQ(index.find(hash(key), [&](int candidate) { return model.keyOfRow[size_t(candidate)] == key; }), -1)
            << key.toStdString();
    }
    std::vector<int> rows;
    index.forEach([&](int row) { rows.push_back(row); });
    std::sort(rows.begin(), rows.end());
    std::vector<int> expected;
    for (const auto& [key, row] : model.rowOfKey) expected.push_back(row);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

TEST(KeyIndex, FindsWhatAPlainMapHoldsThroughInsertionsRemovalsAndGrowth) {
    struct Spread {
        const char* name;
        std::function<quint32(const QString&)> hash;
    };
    // Keys spread as they are; crowded into a few first places at the end of the index, so that
    // their runs wrap to its start; all on one place.
    const Spread spreads[] = {
        {"as hashed", [](const QString& key) { return KeyIndex::hashOf(QStringView(key)); }},
        {"crowded at the end",
         [](const QString& key) { return 0xFFFFFFF0u | (KeyIndex::hashOf(QStringView(key)) & 0xF); }},
        {"one place", [](const QString&) { return 0x80000000u; }},
    };
    for (const Spread& spread : spreads) {
        for (const bool reserved : {false, true}) {
            SCOPED_TRACE(std::string(spread.name) + (reserved ? ", reserved" : ", grown key by key"));
            const int keys = spread.hash(QStringLiteral("a")) == spread.hash(QStringLiteral("b")) ? 300 : 3000;
            KeyIndex index;
            Model model;
            if (reserved) index.reserve(keys);
            std::vector<QString> all;
            auto add = [&](const QString& key) {
                const int row = int(model.keyOfRow.size());
                model.keyOfRow.push_back(key);
                index.insert(spread.hash(key), row,
                             [&](int candidate) { return model.keyOfRow[size_t(candidate)] == key; });
                model.rowOfKey[key] = row;
                all.push_back(key);
            };
            auto remove = [&](const QString& key) {
                const bool removed = index.remove(
                    spread.hash(key), [&](int candidate) { return model.keyOfRow[size_t(candidate)] == key; });
                EXPECT_EQ(removed, model.rowOfKey.erase(key) == 1) << key.toStdString();
            };
            for (int k = 0; k < keys; ++k) add(QStringLiteral("k%1").arg(k));
            expectSame(index, model, spread.hash, all);
            // A key written again names its new row.
            for (int k = 0; k < keys; k += 7) add(QStringLiteral("k%1").arg(k));
            expectSame(index, model, spread.hash, all);
            // Every third key removed (some twice, some never filed), then others added past the
            // room reserved.
            for (int k = 0; k < keys; k += 3) remove(QStringLiteral("k%1").arg(k));
            remove(QStringLiteral("k0"));
            remove(QStringLiteral("never"));
            all.push_back(QStringLiteral("never"));
            expectSame(index, model, spread.hash, all);
            for (int k = 0; k < keys; ++k) add(QStringLiteral("n%1").arg(k));
            for (int k = 1; k < keys; k += 2) remove(QStringLiteral("n%1").arg(k));
            expectSame(index, model, spread.hash, all);
            // A copy holds the same.
            const KeyIndex copy = index;
            expectSame(copy, model, spread.hash, all);
        }
    }
}

}  // namespace gridlark::key_index_test
