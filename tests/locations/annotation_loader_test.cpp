/*
 * Checks how stored rows become a map with its pins, and how unsaved spot changes are laid over
 * those pins. The loading tests read the fixture's sheets through the store and wait for each task
 * to finish; the last one works on lists built by hand and needs the store only for the schema.
 * Lookups that find nothing are expected to return an empty result.
 */
#include "locations_fixture.h"
#include "store/annotations/annotation_loader.h"
#include "store/front/front_store.h"

#include <gtest/gtest.h>

namespace annotation_loader_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Flattens a pin to "sheet/rowKey/column=label", so one list comparison checks content and order
// together and a failure prints readably.
QStringList describe(const QList<MapPin>& pins) {
    QStringList out;
    for (const MapPin& pin : pins) out << pin.sheet + "/" + pin.rowKey + "/" + pin.column + "=" + pin.label;
    return out;
}

class AnnotationLoaderTest : public LocationsFixture {};

}  // namespace

TEST_F(AnnotationLoaderTest, LoadsPictureTitleAndPinsOfEveryPinColumn) {
    auto schema = waitTask(front->getMetadatas());
    LoadedMap map = waitTask(AnnotationLoader::loadMap(front, schema, {"PLANS", "IMAGE"}, "P1"));
    EXPECT_EQ(map.title, "Ground floor");
    EXPECT_EQ(map.picture, std::optional<QString>("_media_p1"));
    // Empty and malformed points carry no pin; a nameless spot is "#" and its key; a room label
    // leaves out the plan it sits on.
    EXPECT_EQ(describe(map.pins),
              QStringList({"SPOTS/S1/PIN=Door", "SPOTS/S4/PIN=#S4", "ROOMS/R1/AREA=Hall", "ROOMS/R2/AREA=#R2"}));
    // Index 1 is S4, as the list above establishes. Its colour comes back with the alpha byte FF
    // in front.
    EXPECT_EQ(map.pins[1].point.argb(), std::optional<quint32>(0xFFD32F2F));

    LoadedMap cellar = waitTask(AnnotationLoader::loadMap(front, schema, {"PLANS", "IMAGE"}, "P3"));
    // A plan without a picture still loads as a map: the picture is empty and there are simply no
    // pins.
    EXPECT_EQ(cellar.picture, std::nullopt);
    EXPECT_TRUE(cellar.pins.isEmpty());
    LoadedMap none = waitTask(AnnotationLoader::loadMap(front, schema, {"PLANS", "IMAGE"}, ""));
    EXPECT_TRUE(none.pins.isEmpty()) << "an empty reference never matches an empty key";

    // Both sheet and row key must match for a pin to be left out, so the other spot and the rooms
    // remain.
    EXPECT_EQ(describe(map.pinsExcept("SPOTS", "S1")),
              QStringList({"SPOTS/S4/PIN=#S4", "ROOMS/R1/AREA=Hall", "ROOMS/R2/AREA=#R2"}));
}

TEST_F(AnnotationLoaderTest, MapOfRowAndOfPictureAndLoadFor) {
    auto onMap = waitTask(AnnotationLoader::mapOfRow(front, "SPOTS", "S5"));
    ASSERT_TRUE(onMap);
    EXPECT_EQ(onMap->map.mapRowKey, "P2");
    EXPECT_EQ(onMap->map.title, "Roof");
    EXPECT_EQ(onMap->pinColumn.column, "PIN");
    EXPECT_DOUBLE_EQ(onMap->point.x(), 0.4);
    // None of these keys leads to a place on a map, including one that names no row at all. The
    // caller gets an empty result for each and has to test it before use.
    for (const QString key : {"S2", "S3", "S6", "NOPE"})
        EXPECT_FALSE(waitTask(AnnotationLoader::mapOfRow(front, "SPOTS", key))) << key.toStdString();
    EXPECT_FALSE(waitTask(AnnotationLoader::mapOfRow(front, "ASSETS", "A1")));

    auto picture = waitTask(AnnotationLoader::mapOfPicture(front, "PLANS", QString("P2"), "IMAGE"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(describe(picture->pins), QStringList({"SPOTS/S5/PIN=Roof hatch"}));
    EXPECT_FALSE(waitTask(AnnotationLoader::mapOfPicture(front, "PLANS", std::nullopt, "IMAGE")));
    // The row exists, but NAME is not its picture column, so there is no map to return.
    EXPECT_FALSE(waitTask(AnnotationLoader::mapOfPicture(front, "PLANS", QString("P2"), "NAME")));

    auto loaded = waitTask(AnnotationLoader::loadFor(front, "PIN", QString("P2"), "SPOTS"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mapRowKey, "P2");
    // An empty reference is treated like an absent one. The next call fails for another reason:
    // NAME is not the column that holds pins.
    EXPECT_FALSE(waitTask(AnnotationLoader::loadFor(front, "PIN", QString(""), "SPOTS")));
    EXPECT_FALSE(waitTask(AnnotationLoader::loadFor(front, "NAME", QString("P2"), "SPOTS")));
}

TEST_F(AnnotationLoaderTest, PendingChangesAppliedToPins) {
    auto schema = waitTask(front->getMetadatas());
    // Dereferenced without a check, so the test relies on the schema giving SPOTS a pin column.
    PinColumn pin = *AnnotationEngine::pinColumnOf(schema->descriptors, "SPOTS");
    const QList<MapPin> pins = {{"SPOTS", "S1", "PIN", "Door", AnnotationPoint(0.5, 0.5)},
                                {"SPOTS", "S4", "PIN", "#S4", AnnotationPoint(0.2, 0.3)},
                                {"SPOTS", "S7", "PIN", "Gate", AnnotationPoint(0.1, 0.1)}};
    // The changes cover each way the two lists can meet. S9 has no pin and gives no point, so it
    // adds none. "~1" is placed and then deleted, which leaves nothing behind. S1 gets a new point
    // and keeps its label, S7 the reverse. "~2" has a point but no label and is added with an
    // empty one.
    const QList<SpotChange> pending = {
        {"S9", QString("Only renamed, not on the map"), std::nullopt, false},
        {"~1", QString("Never placed"), AnnotationPoint(0.3, 0.3), false},
        {"~1", std::nullopt, std::nullopt, true},
        {"S1", std::nullopt, AnnotationPoint(0.6, 0.6), false},
        {"~2", std::nullopt, AnnotationPoint(0.8, 0.8), false},
        {"S4", std::nullopt, std::nullopt, true},
        {"S7", QString("Front gate"), std::nullopt, false},
    };
    // Surviving pins keep their order and new ones follow them, so indexes 0 and 1 below are S1
    // and S7.
    const QList<MapPin> result = AnnotationLoader::withPending(pins, pending, pin);
    EXPECT_EQ(describe(result), QStringList({"SPOTS/S1/PIN=Door", "SPOTS/S7/PIN=Front gate", "SPOTS/~2/PIN="}));
    EXPECT_DOUBLE_EQ(result[0].point.x(), 0.6);
    EXPECT_DOUBLE_EQ(result[1].point.x(), 0.1);
}

}  // namespace annotation_loader_test
