/*
 * Checks the report settings stored as JSON with a sheet: how they are decoded and written back,
 * and how they shrink when a sheet or column disappears. A configuration holds levels under path
 * keys, with the empty key for the owner sheet, and the removal tests decode one shared report and
 * compare the keys and members left over. Removals return a new configuration and leave their
 * source as it was, so one decoded report serves several checks. The last test runs such a removal
 * over a whole schema through pruneAll.
 */
#include "platform/json.h"
#include "model/sheet.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace gridlark {
namespace pdf_configuration_test {

// For texts that must decode: a failure throws here, before the empty optional is followed.
PdfConfiguration decode(const char* text) {
    auto configuration = PdfConfiguration::tryDecode(QString::fromUtf8(text));
    if (!configuration) throw std::runtime_error("does not decode");
    return *configuration;
}

PdfLevelPtr level(const char* json) { return PdfLevelConfiguration::fromJson(parseJson(std::string_view(json))); }

// Comparing levels as text also checks the order of members and that defaults are left out, which
// comparing objects would not show.
QString levelText(const PdfLevelPtr& level) { return toJsonQString(level->toJson()); }

// Gives the keys in the order the levels are stored, so comparisons with this list check order
// too.
QStringList keysOf(const PdfConfiguration& configuration) {
    QStringList keys;
    for (const auto& entry : configuration.levels) keys.append(entry.first);
    return keys;
}

TEST(PdfConfigurationTest, DecodesOnlyNamedObjects) {
    for (const char* text : {"not json", "[1,2]", "{}", "{\"name\":\"\"}", "{\"name\":3}", "", "{\"name\":\"a\""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(PdfConfiguration::tryDecode(text), std::nullopt);
    }
    const auto bare = decode("{\"name\":\"a\"}");
    EXPECT_TRUE(bare.levels.empty());
    // The levels member is written even when there are none.
    EXPECT_EQ(bare.encode(), "{\"name\":\"a\",\"levels\":{}}");
    // Levels that are not objects are skipped; other members are ignored; order is kept.
    const auto mixed = decode(R"({"extra":1,"levels":{"z":{},"skip":3,"a":{"sort":"X"}},"name":" "})");
    // A single blank passes as a name; only an empty one is refused.
    EXPECT_EQ(mixed.name, " ");
    EXPECT_EQ(keysOf(mixed), (QStringList{"z", "a"}));
    EXPECT_EQ(mixed.encode(), R"({"name":" ","levels":{"z":{},"a":{"sort":"X"}}})");
    // Levels of the wrong kind cost the levels, not the configuration: the name still decodes.
    EXPECT_EQ(decode(R"({"name":"n","levels":[]})").levels.size(), 0u);
}

TEST(PdfLevelConfigurationTest, MembersOfTheWrongKindTakeTheirDefaults) {
    // A member equal to its default is not written, so "{}" shows that each wrong value was
    // replaced by the default: "selected":"false" is a string and leaves selected on. Lists and
    // maps lose just the bad entries, and an empty inlineInto counts as set.
    struct Case {
        const char* json;
        const char* written;  // the level written back
    } cases[] = {
        {R"({"selected":"false","inline":"true","ascending":0,"groupAscending":null,"maps":1})", "{}"},
        {R"({"columns":"a","pictures":["x"],"hidden":{},"mapColumns":[]})", "{}"},
        {R"({"columns":["a",1,"b"],"condition":5,"sort":7,"inlineInto":""})",
         R"({"inlineInto":"","columns":["a","b"]})"},
        {R"({"mapColumns":{"S.P":"x","T.P":["c",2]}})", R"({"mapColumns":{"T.P":["c"]}})"},
        {R"({"pictures":{"P":"small","Q":1,"S.P":"large"}})", R"({"pictures":{"P":"small","S.P":"large"}})"},
        {"[]", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(levelText(level(c.json)), c.written);
    }
    EXPECT_EQ(*level("{}"), PdfLevelConfiguration());
}

TEST(PdfLevelConfigurationTest, WritesOnlyChangedMembersInOrder) {
    PdfLevelConfiguration all;
    all.selected = false;
    all.isInline = true;
    all.inlineInto = "I";
    all.sort = "S";
    all.ascending = false;
    all.condition = "A > 1";
    all.columns = {"A", "B"};
    all.hidden = {"B"};
    all.pictures.insert({"P", "large"});
    all.group = "G";
    all.groupAscending = false;
    all.mapsPerGroup = true;
    all.maps = true;
    // A map without columns is written as an empty list, so it stays distinct from a map that is
    // not listed.
    all.mapColumns.insert({"M.P", {}});
    const QString text = toJsonQString(all.toJson());
    // The order is the writer's own, not that of the assignments above: maps comes before
    // mapsPerGroup although it was set later.
    EXPECT_EQ(text, R"({"selected":false,"inline":true,"inlineInto":"I","sort":"S","ascending":false,)"
                    R"("condition":"A > 1","columns":["A","B"],"hidden":["B"],"pictures":{"P":"large"},)"
                    R"("group":"G","groupAscending":false,"maps":true,"mapsPerGroup":true,"mapColumns":{"M.P":[]}})");
    EXPECT_EQ(*level(text.toUtf8().constData()), all);
}

TEST(PdfConfigurationTest, EdgeKeysAndPathReading) {
    EXPECT_EQ(PdfConfiguration::edgeKey("C", "ref"), "C.ref");
    // A path through a junction sheet names both ends: J.toParent leads to the near sheet, and
    // toFar, written after F, leads on to F.
    EXPECT_EQ(PdfConfiguration::edgeKey("F", "toParent", "toFar", QString("J")), "J.toParent>F.toFar");
    EXPECT_EQ(PdfConfiguration::_pathSheets("J.toParent>F.toFar/G.x"), (QStringList{"J", "F", "G"}));
    // The key says F.toFar, but the column belongs to the junction, so it reads as J's. Removing
    // J.toFar must therefore find this level.
    EXPECT_EQ(PdfConfiguration::_pathReferences("J.toParent>F.toFar/G.x"),
              (QList<SheetColumnRef>{{"J", "toParent"}, {"J", "toFar"}, {"G", "x"}}));
    // Only the first dot separates sheet from column; later dots belong to the column name.
    EXPECT_EQ(PdfConfiguration::_edgeParts("C.a.b"), (QList<SheetColumnRef>{{"C", "a.b"}}));
    EXPECT_TRUE(PdfConfiguration::_edgeParts(".a>b").isEmpty());
    EXPECT_TRUE(PdfConfiguration::_pathSheets("").isEmpty());
}

// Owner sheet O; C references O through ref; D references C through x; E references O through ref;
// junction J links O (toParent) and F (toFar); G references F through x.
const char* const REPORT = R"({"name":"R","levels":{
    "":{"columns":["x","y"],"hidden":["x"],"pictures":{"x":"small","M.P":"small"},"sort":"x","ascending":false,
        "group":"x","groupAscending":false,"maps":true,"mapColumns":{"M.P":["a","b"],"N.Q":["a"]}},
    "C.ref":{"inline":true,"inlineInto":"x","columns":["x"]},
    "C.ref/D.x":{"inline":true,"inlineInto":"x"},
    "E.ref":{"inline":true,"inlineInto":"y"},
    "J.toParent>F.toFar":{"columns":["x"]},
    "J.toParent>F.toFar/G.x":{},
    "bad key":{"columns":["x"]}}})";

TEST(PdfConfigurationTest, WithoutSheetDropsEveryLevelThroughIt) {
    const auto report = decode(REPORT);
    // The path to G runs through J, so its level goes too. "bad key" names no sheet that can be
    // read and stays.
    EXPECT_EQ(keysOf(report.withoutSheet("J")), (QStringList{"", "C.ref", "C.ref/D.x", "E.ref", "bad key"}));
    EXPECT_EQ(keysOf(report.withoutSheet("F")), (QStringList{"", "C.ref", "C.ref/D.x", "E.ref", "bad key"}));
    EXPECT_EQ(keysOf(report.withoutSheet("C")),
              (QStringList{"", "E.ref", "J.toParent>F.toFar", "J.toParent>F.toFar/G.x", "bad key"}));
    // Map settings of the removed sheet go; an untouched level stays the same object.
    const auto withoutM = report.withoutSheet("M");
    // The picture setting M.P goes together with the map M.P; the picture of the sheet's own
    // column x stays.
    EXPECT_EQ(levelText(withoutM.levels.at("")),
              R"({"sort":"x","ascending":false,"columns":["x","y"],"hidden":["x"],"pictures":{"x":"small"},)"
              R"("group":"x","groupAscending":false,"maps":true,"mapColumns":{"N.Q":["a"]}})");
    EXPECT_EQ(withoutM.levels.at("C.ref").get(), report.levels.at("C.ref").get());
    EXPECT_EQ(withoutM.name, "R");
}

TEST(PdfConfigurationTest, WithoutColumnOfOwnerSheet) {
    // The arguments are the owner of the report, then the sheet and the name of the removed
    // column. The owner is needed because the empty key does not say which sheet it stands for.
    const auto report = decode(REPORT).withoutColumn("O", "O", "x");
    EXPECT_EQ(keysOf(report), keysOf(decode(REPORT)));
    const auto& root = *report.levels.at("");
    EXPECT_EQ(root.columns, QStringList{"y"});
    EXPECT_TRUE(root.hidden.isEmpty());
    EXPECT_FALSE(root.pictures.contains("x"));
    EXPECT_EQ(root.sort, std::nullopt);
    // A direction means nothing without its sort column, so it returns to the default; the same
    // holds for the group.
    EXPECT_TRUE(root.ascending);
    EXPECT_EQ(root.group, std::nullopt);
    EXPECT_TRUE(root.groupAscending);
    // First-level children inlined into x lose that, and stay inline; deeper ones are left.
    EXPECT_EQ(report.levels.at("C.ref")->inlineInto, std::nullopt);
    EXPECT_TRUE(report.levels.at("C.ref")->isInline);
    EXPECT_EQ(report.levels.at("C.ref")->columns, QStringList{"x"});  // C's own x is another column
    // inlineInto names a column of the level above: here C's x, not the removed x of O.
    EXPECT_EQ(report.levels.at("C.ref/D.x")->inlineInto, "x");
    EXPECT_EQ(report.levels.at("E.ref")->inlineInto, "y");
    // A key that does not read counts as a level of the owner sheet.
    EXPECT_TRUE(report.levels.at("bad key")->columns.isEmpty());
}

TEST(PdfConfigurationTest, WithoutColumnOfOtherSheets) {
    const auto report = decode(REPORT);
    // A reference column on the path drops its level and the levels below.
    EXPECT_EQ(keysOf(report.withoutColumn("O", "C", "ref")),
              (QStringList{"", "E.ref", "J.toParent>F.toFar", "J.toParent>F.toFar/G.x", "bad key"}));
    EXPECT_EQ(keysOf(report.withoutColumn("O", "J", "toFar")),
              (QStringList{"", "C.ref", "C.ref/D.x", "E.ref", "bad key"}));
    // A column of C: C's level forgets it, and D's level, inlined into C.x, is no longer inlined into it.
    const auto withoutCx = report.withoutColumn("O", "C", "x");
    EXPECT_TRUE(withoutCx.levels.at("C.ref")->columns.isEmpty());
    // This x is a column of O, the level above C, so removing C.x leaves it alone.
    EXPECT_EQ(withoutCx.levels.at("C.ref")->inlineInto, "x");
    EXPECT_EQ(withoutCx.levels.at("C.ref/D.x")->inlineInto, std::nullopt);
    EXPECT_EQ(withoutCx.levels.at("")->columns, (QStringList{"x", "y"}));
    // A column of a map sheet: its map goes when it is the picture, its entries lose it otherwise.
    EXPECT_EQ(levelText(report.withoutColumn("O", "M", "P").levels.at("")),
              R"({"sort":"x","ascending":false,"columns":["x","y"],"hidden":["x"],"pictures":{"x":"small"},)"
              R"("group":"x","groupAscending":false,"maps":true,"mapColumns":{"N.Q":["a"]}})");
    // M.P itself stays and loses a from its columns a and b.
    EXPECT_EQ(report.withoutColumn("O", "M", "a").levels.at("")->mapColumns.at("M.P"), QStringList{"b"});
}

TEST(PdfConfigurationTest, PruneAllReplacesOnlyChangedSheets) {
    MetaDatas meta;
    const auto make = [](const QList<PdfConfiguration>& pdf) {
        return SheetDescriptor::fromUserValues("L", {}, {}, {}, "", {}, {.pdfConfigurations = pdf});
    };
    meta.descriptors.insert({"O", make({decode(REPORT)})});
    meta.descriptors.insert({"P", make({decode(R"({"name":"other","levels":{"":{"columns":["y"]}}})")})});
    meta.descriptors.insert({"Q", make({})});
    const auto before = meta;

    // The callback returns equal copies, so the schema must compare equal afterwards.
    PdfConfiguration::pruneAll(meta, [](const QString&, const PdfConfiguration& c) { return c.clone(); });
    EXPECT_EQ(meta, before);

    QStringList owners;
    PdfConfiguration::pruneAll(meta, [&](const QString& owner, const PdfConfiguration& c) {
        owners.append(owner);
        return c.withoutColumn(owner, "O", "x");
    });
    // Q has no configurations, so the callback is not called for it.
    EXPECT_EQ(owners, (QStringList{"O", "P"}));
    EXPECT_EQ(meta.descriptors.at("O").pdfConfigurations[0].levels.at("")->columns, QStringList{"y"});
    // P's report lists y of its own sheet and does not touch O, so its descriptor stays equal to
    // the earlier one.
    EXPECT_EQ(meta.descriptors.at("P"), before.descriptors.at("P"));
    // The sheet order is kept.
    QStringList order;
    for (const auto& entry : meta.descriptors) order.append(entry.first);
    // O was replaced, yet it keeps its first place and does not move to the end.
    EXPECT_EQ(order, (QStringList{"O", "P", "Q"}));
}

}  // namespace
}  // namespace gridlark
