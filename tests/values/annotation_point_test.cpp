#include "model/annotation_point.h"
#include "support/test_support.h"

namespace gridlark {
namespace annotation_point_test {

struct ReadCase {
    const char* text;
    const char* encoded;  // the text written back; nullptr when malformed
};

TEST(AnnotationPoint, ReadsAndWritesTheCellText) {
    const ReadCase cases[] = {
        {"0.25;0.5", "0.2500;0.5000"},
        {" 0.25 ; 0.5 ", "0.2500;0.5000"},
        {"0.25;0.5;0.1;0.2", "0.2500;0.5000;0.1000;0.2000"},
        {"0.25;0.5;0.1;0.2;#ff0000", "0.2500;0.5000;0.1000;0.2000;#FF0000"},
        {"0.25;0.5;0;0;#ff0000", "0.2500;0.5000;0.0000;0.0000;#FF0000"},  // a coloured point
        {"0.25;0.5;0.1;-0.2", "0.2500;0.5000"},                           // h not above 0: a point
        {"0.25;0.5;0.1;0.2;red", "0.2500;0.5000;0.1000;0.2000"},          // bad colour dropped
        {"1.5;-0.2", "1.0000;0.0000"},                                    // clamped
        {"0.25;0.5;2;0.5", "0.2500;0.5000;1.0000;0.5000"},
        {"2.5e-1;+5E-1", "0.2500;0.5000"},
        {"0.25;0.5;L2:-3", "0.2500;0.5000;L1.0000:-1.0000"},
        {"0.25;0.5;L0.1:-0.05", "0.2500;0.5000;L0.1000:-0.0500"},
        {"0.25;0.5;Lx:1", "0.2500;0.5000"},  // bad offset: none, part still taken off
        {"0.25;0.5;L1", "0.2500;0.5000"},
        {"P;0.1;0.1;0.9;0.1;0.5;0.8", "P;0.1000;0.1000;0.9000;0.1000;0.5000;0.8000"},
        {"P;#0000ff;0.1;0.1;0.9;0.1;0.5;0.8", "P;#0000FF;0.1000;0.1000;0.9000;0.1000;0.5000;0.8000"},
        {"P;#zz0000;0.1;0.1;0.9;0.1;0.5;0.8", "P;0.1000;0.1000;0.9000;0.1000;0.5000;0.8000"},
        {"P;0.1;0.1;1.2;0.1;0.5;0.8;L0.5:0.5", "P;0.1000;0.1000;1.0000;0.1000;0.5000;0.8000;L0.5000:0.5000"},
        {"0.25", nullptr},
        {"", nullptr},
        {"0.25;0.5;0.1", nullptr},
        {"0.25;0.5;0.1;0.2;#FF0000;x", nullptr},
        {"a;0.5", nullptr},
        {"NaN;0.5", nullptr},
        {"Infinity;0.5", nullptr},
        {"0x1;0.5", nullptr},
        {"P;0.1;0.1;0.9;0.1", nullptr},        // four numbers
        {"P;0.1;0.1;0.9;0.1;0.5", nullptr},    // five numbers
        {"P;0.1;0.1;0.9;0.1;0.5;x", nullptr},  // not a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto point = AnnotationPoint::tryParse(QString::fromUtf8(c.text));
        if (!c.encoded) {
            EXPECT_FALSE(point.has_value());
            continue;
        }
        ASSERT_TRUE(point.has_value());
        EXPECT_EQ(point->encode(), c.encoded);
        // What is written reads back to the same marker.
        EXPECT_EQ(AnnotationPoint::tryParse(point->encode()), point);
    }
    EXPECT_FALSE(AnnotationPoint::tryParse(std::nullopt).has_value());
}

// A width and a height above zero stay above zero through the text, however thin: a rectangle
// never comes back as a point, and a flat one is still written as it is.
TEST(AnnotationPoint, AThinRectangleIsWrittenAndReadAsARectangle) {
    struct Case {
        AnnotationPoint point;
        const char* encoded;
        bool rectangle;  // read back with a width and a height above zero
    };
    const Case cases[] = {
        {AnnotationPoint(0.5, 0.5, 0.5, 0.00001), "0.5000;0.5000;0.5000;0.0001", true},
        {AnnotationPoint(0.5, 0.5, 0.00004, 0.5), "0.5000;0.5000;0.0001;0.5000", true},
        {AnnotationPoint(0.5, 0.5, 1e-300, 1e-300, QStringLiteral("#FF0000")), "0.5000;0.5000;0.0001;0.0001;#FF0000",
         true},
        {AnnotationPoint(0.5, 0.5, 0.00016, 0.25), "0.5000;0.5000;0.0002;0.2500", true},
        // Flat on one axis: a coloured marker keeps its width, and reads back as a point.
        {AnnotationPoint(0.5, 0.5, 0.00001, 0, QStringLiteral("#FF0000")), "0.5000;0.5000;0.0001;0.0000;#FF0000",
         false},
        {AnnotationPoint(0.5, 0.5, 0.00001, 0), "0.5000;0.5000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        const QString text = c.point.encode();
        EXPECT_EQ(text, QString::fromUtf8(c.encoded));
        const auto read = AnnotationPoint::tryParse(text);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->w() > 0 && read->h() > 0, c.rectangle);
    }
}

TEST(AnnotationPoint, PolygonTakesTheBoundingBoxOfItsLimitedVertices) {
    auto triangle = AnnotationPoint::tryParse(QStringLiteral("P;0.1;0.1;0.9;0.1;0.5;0.8"));
    ASSERT_TRUE(triangle && triangle->isPolygon());
    EXPECT_DOUBLE_EQ(triangle->x(), 0.5);
    EXPECT_DOUBLE_EQ(triangle->y(), 0.45);
    EXPECT_DOUBLE_EQ(triangle->w(), 0.8);
    EXPECT_DOUBLE_EQ(triangle->h(), 0.7);

    auto clipped = AnnotationPoint::poly({0.2, 0.2, 1.2, 0.2, 0.6, -0.5});
    EXPECT_EQ(clipped.points(), (QList<double>{0.2, 0.2, 1.0, 0.2, 0.6, 0.0}));
    EXPECT_DOUBLE_EQ(clipped.x(), 0.6);
    EXPECT_DOUBLE_EQ(clipped.w(), 0.8);
    EXPECT_DOUBLE_EQ(clipped.h(), 0.2);
    // A polygon is never clamped again; a point is.
    EXPECT_EQ(clipped.clamped(), clipped);
    EXPECT_EQ(AnnotationPoint(1.5, -1, 3, 0.5, QStringLiteral("#00FF00"), 0.5, 0.5).clamped(),
              AnnotationPoint(1, 0, 1, 0.5, QStringLiteral("#00FF00"), 0.5, 0.5));
}

TEST(AnnotationPoint, ColourAndEquality) {
    EXPECT_EQ(AnnotationPoint(0.1, 0.1, 0, 0, QStringLiteral("#00FF00")).argb(), 0xFF00FF00u);
    EXPECT_FALSE(AnnotationPoint(0.1, 0.1).argb().has_value());
    EXPECT_EQ(AnnotationPoint::normalizeColor(QStringLiteral(" #a0b1c2 ")), QStringLiteral("#A0B1C2"));
    for (const char* bad : {"#12345", "#1234567", "a0b1c2", "#GG0000", ""})
        EXPECT_FALSE(AnnotationPoint::normalizeColor(QString::fromUtf8(bad)).has_value()) << bad;

    AnnotationPoint a(0.1, 0.2, 0, 0, std::nullopt, 0.1, 0.2);
    EXPECT_NE(a, AnnotationPoint(0.1, 0.2));
    EXPECT_NE(a, a.withLabelAt(0.1, 0.3));
    EXPECT_EQ(qHash(a), qHash(AnnotationPoint(0.1, 0.2, 0, 0, std::nullopt, 0.1, 0.2)));
    EXPECT_NE(AnnotationPoint::poly({0.1, 0.1, 0.9, 0.1, 0.5, 0.8}),
              AnnotationPoint::poly({0.1, 0.1, 0.9, 0.1, 0.5, 0.9}));
}

TEST(AnnotationPoint, EditingCopies) {
    AnnotationPoint red(0.2, 0.2, 0.1, 0.1, QStringLiteral("#FF0000"));
    EXPECT_EQ(red.copyWith({.x = 0.5}).encode(), "0.5000;0.2000;0.1000;0.1000;#FF0000");
    EXPECT_EQ(red.copyWith({.clearColor = true}).encode(), "0.2000;0.2000;0.1000;0.1000");
    EXPECT_EQ(red.withLabelAt(3, -0.5).encode(), "0.2000;0.2000;0.1000;0.1000;#FF0000;L1.0000:-0.5000");

    auto triangle = AnnotationPoint::poly({0.1, 0.1, 0.3, 0.1, 0.2, 0.3});
    // Moving a polygon moves each vertex by the difference.
    auto moved = triangle.copyWith({.x = 0.4, .y = 0.5});
    EXPECT_EQ(moved.encode(), "P;0.3000;0.4000;0.5000;0.4000;0.4000;0.6000");
    EXPECT_EQ(triangle.withVertex(2, 0.2, 0.5).encode(), "P;0.1000;0.1000;0.3000;0.1000;0.2000;0.5000");
    auto square = triangle.insertVertex(0, 0.1, 0.3);
    EXPECT_EQ(square.encode(), "P;0.1000;0.1000;0.1000;0.3000;0.3000;0.1000;0.2000;0.3000");
    EXPECT_DOUBLE_EQ(square.h(), 0.2);
}

}  // namespace
}  // namespace gridlark
