/*
 * Checks the engine that finds marker ("pin") columns in a schema, works out which picture column
 * of which sheet each one is placed on, and takes that wiring away. A marker column is wired by
 * naming a reference column of its own sheet and a picture column of the sheet it refers to. The
 * helpers below build small schemas in memory. Most checks only read the schema; unwire changes
 * the one it is given, so that test keeps a copy to compare with.
 */
#include "store/engines/annotation_engine.h"
#include "support/test_support.h"

namespace gridlark {
namespace annotation_engine_test {

// Without options the column gets the plain base descriptor, so an Annotation column made this
// way, such as PLAIN, has the type but no annotation options.
PersistentColumnDescriptor col(const QString& code, const QString& type, TypeDescriptorPtr options = nullptr,
                               const QString& reference = {}, bool primaryKey = false) {
    if (!options) options = std::make_shared<TypeSpecificDescriptor>();
    return PersistentColumnDescriptor(code, type, options, code, reference, primaryKey, false, false, false);
}

// An empty ref and picture make a column that has annotation options but is not wired, as SPOT1
// is.
TypeDescriptorPtr pinOptions(const QString& ref, const QString& picture, const QString& label = {}) {
    return std::make_shared<AnnotationDescriptor>(ref, picture, label);
}

SheetDescriptor sheet(std::initializer_list<PersistentColumnDescriptor> columns, QStringList titles = {}) {
    PersistentColumnMap map;
    for (const auto& c : columns) map.insert({c.columnCode, c});
    return SheetDescriptor::fromUserValues("", map, {}, {}, "", titles);
}

// PLANS hold plan pictures; ROOMS sit on plans (one unwired and one wired marker column), and
// DESKS sit on room photos. BROKEN names a column that is not a picture.
SheetDescriptorMap schema() {
    SheetDescriptorMap d;
    d.insert({"PLANS", sheet({col("ID", ColumnType::String, nullptr, {}, true), col("PLAN", ColumnType::Picture),
                              col("NAME", ColumnType::String)})});
    d.insert({"ROOMS", sheet({col("ID", ColumnType::String, nullptr, {}, true), col("NAME", ColumnType::String),
                              col("FLOOR", ColumnType::Reference, nullptr, "PLANS"), col("PHOTO", ColumnType::Picture),
                              col("SPOT1", ColumnType::Annotation, pinOptions({}, {})),
                              col("SPOT2", ColumnType::Annotation, pinOptions("FLOOR", "PLAN", "NAME"))},
                             {"NAME"})});
    d.insert({"DESKS", sheet({col("ID", ColumnType::String, nullptr, {}, true),
                              col("ROOM", ColumnType::Reference, nullptr, "ROOMS"),
                              col("AT", ColumnType::Annotation, pinOptions("ROOM", "PHOTO"))})});
    d.insert({"BROKEN", sheet({col("ROOM", ColumnType::Reference, nullptr, "ROOMS"),
                               col("BADPIC", ColumnType::Annotation, pinOptions("ROOM", "NAME")),
                               col("BADREF", ColumnType::Annotation, pinOptions("NOPE", "PHOTO")),
                               col("PLAIN", ColumnType::Annotation)})});
    return d;
}

// Keeps the order of the list, so comparing the names also checks the order in which the engine
// reports them.
QStringList names(const QList<PinColumn>& pins) {
    QStringList out;
    for (const auto& pin : pins) out.append(pin.sheet + "." + pin.column);
    return out;
}

TEST(AnnotationEngine, FindsPinColumnsAndTheirMaps) {
    const auto d = schema();
    // Columns without annotation options are not pin columns.
    EXPECT_EQ(names(AnnotationEngine::annotationColumns(d)),
              (QStringList{"ROOMS.SPOT1", "ROOMS.SPOT2", "DESKS.AT", "BROKEN.BADPIC", "BROKEN.BADREF"}));

    const std::tuple<const char*, const char*, std::optional<AnnotationMap>> maps[] = {
        {"ROOMS", "SPOT2", AnnotationMap{"PLANS", "PLAN"}},
        {"DESKS", "AT", AnnotationMap{"ROOMS", "PHOTO"}},
        {"ROOMS", "SPOT1", std::nullopt},    // not wired
        {"BROKEN", "BADPIC", std::nullopt},  // the map column is not a picture
        {"BROKEN", "BADREF", std::nullopt},  // the reference column is missing
        {"ROOMS", "FLOOR", std::nullopt},    // not an annotation column
        {"NOPE", "AT", std::nullopt},
    };
    for (const auto& [s, c, map] : maps) EXPECT_EQ(AnnotationEngine::mapFor(d, s, c), map) << s << "." << c;

    // SPOT1 stands before SPOT2 but has no map, so it is passed over. In BROKEN no marker column
    // has a map, hence no pin column at all.
    auto pin = AnnotationEngine::pinColumnOf(d, "ROOMS");
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->column, "SPOT2");  // the first one with a map
    EXPECT_FALSE(AnnotationEngine::pinColumnOf(d, "BROKEN").has_value());
    // A reference counts only when a marker column with a valid map goes through it: BROKEN.ROOM
    // is named by BADPIC, yet NAME is no picture, so the set is empty.
    EXPECT_EQ(AnnotationEngine::mapReferences(d, "ROOMS"), QSet<QString>{"FLOOR"});
    EXPECT_TRUE(AnnotationEngine::mapReferences(d, "BROKEN").isEmpty());

    EXPECT_EQ(names(AnnotationEngine::pinColumnsFor(d, "PLANS", "PLAN")), QStringList{"ROOMS.SPOT2"});
    EXPECT_TRUE(AnnotationEngine::isMap(d, "ROOMS", "PHOTO"));
    EXPECT_FALSE(AnnotationEngine::isMap(d, "ROOMS", "NAME"));
    EXPECT_EQ(names(AnnotationEngine::pinColumnsOnSheet(d, "PLANS")), QStringList{"ROOMS.SPOT2"});
    EXPECT_EQ(names(AnnotationEngine::pinColumnsOnSheet(d, "ROOMS")), QStringList{"DESKS.AT"});
    // A column can be passed through in two ways: FLOOR is the reference SPOT2 follows, while
    // PHOTO is the picture that DESKS.AT is placed on.
    EXPECT_EQ(names(AnnotationEngine::pinColumnsThrough(d, "ROOMS", "FLOOR")), QStringList{"ROOMS.SPOT2"});
    EXPECT_EQ(names(AnnotationEngine::pinColumnsThrough(d, "ROOMS", "PHOTO")), QStringList{"DESKS.AT"});
    // BADPIC is listed although it has no valid map, so this lookup goes by the reference named in
    // the options. BADREF names NOPE and is left out.
    EXPECT_EQ(names(AnnotationEngine::pinColumnsThrough(d, "BROKEN", "ROOM")), (QStringList{"BROKEN.BADPIC"}));

    // The key of the plan is the marker row's own FLOOR cell, here p7. An empty cell and a missing
    // one both mean that the row is on no plan.
    RowValues cells{{"ID", "r1"}, {"FLOOR", "p7"}};
    EXPECT_EQ(pin->mapRowKeyOf(cells), "p7");
    cells["FLOOR"] = "";
    EXPECT_EQ(pin->mapRowKeyOf(cells), std::nullopt);
    EXPECT_EQ(pin->mapRowKeyOf({}), std::nullopt);
}

TEST(AnnotationEngine, UnwiringEmptiesOnlyWiredColumnsThatStillExist) {
    auto d = schema();
    const auto before = d;
    // Taken before the change and used again after it, so the second unwire below meets pins that
    // no longer match the schema.
    auto onPlans = AnnotationEngine::pinColumnsOnSheet(d, "PLANS");
    EXPECT_EQ(AnnotationEngine::unwire(d, onPlans), 1);
    const auto& rooms = d.at("ROOMS");
    const auto* options = rooms.columns.at("SPOT2").typeDescriptorAs<AnnotationDescriptor>();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->annotationRef.isEmpty() && options->annotationPicture.isEmpty() &&
                options->annotationLabel.isEmpty());
    QStringList order;
    for (const auto& [code, c] : rooms.columns) order.append(code);
    // The column stays in the sheet at its place with its options emptied; it is not removed.
    EXPECT_EQ(order, (QStringList{"ID", "NAME", "FLOOR", "PHOTO", "SPOT1", "SPOT2"}));
    EXPECT_EQ(rooms.refDisplayName, before.at("ROOMS").refDisplayName);
    EXPECT_EQ(d.at("DESKS"), before.at("DESKS"));
    // The schema it came from is untouched.
    EXPECT_TRUE(before.at("ROOMS").columns.at("SPOT2").typeDescriptorAs<AnnotationDescriptor>()->isWired());

    // Already unwired, or gone meanwhile: nothing is counted or changed.
    auto after = d;
    EXPECT_EQ(AnnotationEngine::unwire(d, onPlans), 0);
    auto desks = AnnotationEngine::pinColumnsOnSheet(d, "ROOMS");
    // The list still names DESKS.AT when the column goes, so unwire has to skip it without failing
    // or putting it back.
    d.at("DESKS").columns.erase("AT");
    // Copied after the removal, so the comparison below would show a column that came back.
    after = d;
    EXPECT_EQ(AnnotationEngine::unwire(d, desks), 0);
    EXPECT_EQ(d, after);
}

TEST(AnnotationEngine, LabelColumnOfMarkers) {
    // The titles put the key and a number before CODE, so the fallback has to step over both. NAME
    // comes after CODE, which tells a label that was honoured from one that fell back.
    auto rooms = sheet({col("ID", ColumnType::String, nullptr, {}, true),
                        col("NUM", ColumnType::Number, std::make_shared<NumberFormatDescriptor>()),
                        col("NAME", ColumnType::String), col("CODE", ColumnType::String)},
                       {"ID", "NUM", "CODE", "NAME"});
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"NAME", QStringLiteral("NAME")},
        {"", QStringLiteral("CODE")},     // first title column that is text and not the key
        {"NUM", QStringLiteral("CODE")},  // not text
        {"ID", QStringLiteral("CODE")},   // the key
        {"GONE", QStringLiteral("CODE")},
    };
    for (const auto& [label, expected] : cases) {
        EXPECT_EQ(AnnotationEngine::spotLabelColumn(rooms, AnnotationDescriptor("R", "P", label)), expected) << label;
    }
    // The only title column is the key, which leaves no column to label the markers with.
    auto untitled = sheet({col("ID", ColumnType::String, nullptr, {}, true)}, {"ID"});
    EXPECT_EQ(AnnotationEngine::spotLabelColumn(untitled, AnnotationDescriptor()), std::nullopt);
}

}  // namespace
}  // namespace gridlark
