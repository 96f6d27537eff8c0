/*
 * Checks how a form's reference path, column codes joined by '#', is walked through a schema of
 * sheets: turned into a filter on a parent sheet, searched for a column, enumerated between two
 * sheets and shown as readable text. The tests build their schema from literals with schemaOf and
 * compare the results with literal texts. The builder does not check that a referenced sheet
 * exists, so broken paths can be set up as easily as valid ones.
 */
#include "model/sheet.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace gridlark {
namespace ref_paths_test {

struct Col {
    const char* code;
    const char* reference;  // empty: a text column
    // May stay empty: describeRefPath then shows the column code instead.
    const char* label = "";
};

// A schema of sheets whose stored columns are text columns or references.
SheetDescriptorMap schemaOf(std::initializer_list<std::pair<const char*, std::initializer_list<Col>>> sheets) {
    SheetDescriptorMap map;
    for (const auto& [code, cols] : sheets) {
        PersistentColumnMap columns;
        for (const auto& c : cols) {
            const QString reference = c.reference;
            // The reference text alone decides the column type; the map key repeats the
            // descriptor's own code because hops are looked up by code.
            columns.insert({c.code, PersistentColumnDescriptor(
                                        c.code, reference.isEmpty() ? ColumnType::String : ColumnType::Reference,
                                        nullptr, c.label, reference, false, false, false, false)});
        }
        // The code doubles as the label, and the empty range text leaves the sheet on the default
        // range.
        map.insert({code, SheetDescriptor::fromUserValues(code, columns, {}, {}, "", {})});
    }
    return map;
}

TEST(RefPathTest, BuildParentCondition) {
    const auto schema = schemaOf({
        {"TASK", {{"PROJECT", "PROJECTS"}, {"ROOM", "ROOMS"}, {"NAME", ""}, {"EMPTY", ""}}},
        {"PROJECTS", {{"ID", ""}}},
        {"ROOMS", {{"BUILDING", "BUILDINGS"}}},
        {"BUILDINGS", {{"ID", ""}}},
        {"S", {{"c1", "A"}}},
        {"A", {{"c2", "B"}}},
        {"B", {{"c3", "P"}}},
        {"P", {{"ID", ""}}},
        {"O'NEIL", {{"it's", "P"}}},
    });
    // Each hop before the last becomes a lookup in the sheet it reaches, and the last column is
    // compared with the current parent row. For S with c1#c2#c3, c1 leads to A and c2 to B, giving
    // #A['c1']#B['c2'].c3. A path that breaks, or ends on a sheet other than the parent, gives '0'
    // = '1', which matches no row; an empty path gives no condition at all.
    struct Case {
        const char* sheet;
        const char* path;
        const char* parent;
        const char* condition;
    } cases[] = {
        {"TASK", "PROJECT", "PROJECTS", "PROJECT = CURRENT('PROJECTS')"},
        {"TASK", "ROOM#BUILDING", "BUILDINGS", "#ROOMS['ROOM'].BUILDING = CURRENT('BUILDINGS')"},
        {"S", "c1#c2#c3", "P", "#A['c1']#B['c2'].c3 = CURRENT('P')"},
        {"TASK", "PROJECT", "CLIENTS", "'0' = '1'"},
        {"TASK", "", "PROJECTS", ""},
        {"TASK", "NAME", "PROJECTS", "'0' = '1'"},        // not a reference
        {"TASK", "GONE", "PROJECTS", "'0' = '1'"},        // missing column
        {"NOWHERE", "PROJECT", "PROJECTS", "'0' = '1'"},  // missing sheet
        {"TASK", "ROOM#MISSING", "BUILDINGS", "'0' = '1'"},
        // Quotes inside quoted keys are doubled.
        {"O'NEIL", "it's", "P", "it's = CURRENT('P')"},
        {"S", "c1#c2#c3", "P'", "'0' = '1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sheet) + " " + c.path);
        const FormDescriptor view{.sheetName = c.sheet, .refCol = c.path};
        EXPECT_EQ(view.buildParentCondition(c.parent, schema), c.condition);
    }
    auto quotes = schemaOf({{"V", {{"a'b", "W'X"}}}, {"W'X", {{"c", "Y'Z"}}}, {"Y'Z", {}}});
    // Only the quoted parts double their quotes: a'b becomes 'a''b' as a key, while the sheet name
    // after '#' keeps its single quote.
    EXPECT_EQ((FormDescriptor{.sheetName = "V", .refCol = "a'b#c"}).buildParentCondition("Y'Z", quotes),
              "#W'X['a''b'].c = CURRENT('Y''Z')");
}

TEST(RefPathTest, RefPathUsesColumn) {
    const auto schema = schemaOf({{"TASK", {{"ROOM", "ROOMS"}}}, {"ROOMS", {{"BUILDING", "BUILDINGS"}}}});
    const FormDescriptor view{.sheetName = "TASK", .refCol = "ROOM#BUILDING"};
    EXPECT_TRUE(view.refPathUsesColumn("TASK", "ROOM", schema));
    EXPECT_TRUE(view.refPathUsesColumn("ROOMS", "BUILDING", schema));
    // BUILDING is on the path, but as a column of ROOMS; sheet and column must match on the same
    // hop.
    EXPECT_FALSE(view.refPathUsesColumn("TASK", "BUILDING", schema));
    // The walk stops at the first hop missing from the schema.
    const FormDescriptor broken{.sheetName = "TASK", .refCol = "GONE#BUILDING"};
    EXPECT_FALSE(broken.refPathUsesColumn("ROOMS", "BUILDING", schema));
    // A hop counts as used even when its column is missing, since the path still names it.
    EXPECT_TRUE(broken.refPathUsesColumn("TASK", "GONE", schema));
}

TEST(RefPathTest, RefPathsBetween) {
    // A chain S -> A -> B -> C -> D -> T, a direct S -> T, a cycle A <-> S, and a second way A -> T.
    const auto schema = schemaOf({
        {"S", {{"toA", "A"}, {"toT", "T"}, {"text", ""}, {"toGone", "GONE"}}},
        {"A", {{"back", "S"}, {"toB", "B"}, {"toT", "T"}, {"self", "A"}}},
        {"B", {{"toC", "C"}}},
        {"C", {{"toD", "D"}}},
        {"D", {{"toT", "T"}}},
        {"T", {{"toS", "S"}}},
    });
    // The five-column chain is not offered; shorter paths come first, then text order.
    EXPECT_EQ(FormDescriptor::refPathsBetween("S", "T", schema), (QStringList{"toT", "toA#toT"}));
    // Three columns are still offered. From S to T, toA#back#toT and toA#self#toT are just as long
    // but pass through a sheet twice, so the list above leaves them out.
    EXPECT_EQ(FormDescriptor::refPathsBetween("B", "T", schema), (QStringList{"toC#toD#toT"}));
    EXPECT_EQ(FormDescriptor::refPathsBetween("T", "A", schema), (QStringList{"toS#toA"}));
    // A path that reaches the target is not extended (A.self would lead to A again).
    EXPECT_EQ(FormDescriptor::refPathsBetween("S", "A", schema), (QStringList{"toA"}));
    // An unknown start sheet gives an empty list, not an error.
    EXPECT_TRUE(FormDescriptor::refPathsBetween("MISSING", "T", schema).isEmpty());
}

TEST(RefPathTest, RefPathsBetweenSortsByLengthThenText) {
    const auto schema = schemaOf({
        {"S", {{"z", "T"}, {"m", "M"}, {"a", "T"}, {"b", "M"}}},
        {"M", {{"t", "T"}}},
        {"T", {}},
    });
    // Two columns leading to the same sheet are separate paths. Length is compared before text: by
    // text alone, b#t would come before z.
    EXPECT_EQ(FormDescriptor::refPathsBetween("S", "T", schema), (QStringList{"a", "z", "b#t", "m#t"}));
}

TEST(RefPathTest, DescribeRefPath) {
    const auto schema = schemaOf(
        {{"TASK", {{"ROOM", "ROOMS", "Room"}}}, {"ROOMS", {{"BUILDING", "BUILDINGS", ""}}}, {"BUILDINGS", {}}});
    EXPECT_EQ(FormDescriptor::describeRefPath("ROOM#BUILDING", "TASK", schema), "Room  >  BUILDING");
    // The first unknown hop is shown by its code and ends the walk, so MORE is dropped.
    EXPECT_EQ(FormDescriptor::describeRefPath("ROOM#GONE#MORE", "TASK", schema), "Room  >  GONE");
    EXPECT_EQ(FormDescriptor::describeRefPath("", "TASK", schema), "");
    // With no column code between the separators there is nothing to walk, and the text comes back
    // as it was.
    EXPECT_EQ(FormDescriptor::describeRefPath("##", "TASK", schema), "##");
}

}  // namespace
}  // namespace gridlark
