/*
 * Checks the pure geometry behind picture markers: layout, hit testing, dragging, resizing and
 * zooming. Marker coordinates are fractions of the picture, while taps, drags and rectangles are
 * in pixels, so most cases convert one into the other through a picture size. The tests share no
 * mutable state and can run in any order. Many are tables of cases, where a trace names the
 * failing row.
 */
#include "store/annotations/annotation_geometry.h"

#include <gtest/gtest.h>

namespace annotation_geometry_test {

using namespace gridlark;
using namespace gridlark::annotation_geometry;

namespace {

constexpr double kEps = 1e-9;

// This overload and the next compare within a tolerance because fractions such as 0.2 have no
// exact binary form, so exact equality could fail on correct results.
void expectNear(const QRectF& actual, const QRectF& expected) {
    EXPECT_NEAR(actual.x(), expected.x(), kEps);
    EXPECT_NEAR(actual.y(), expected.y(), kEps);
    EXPECT_NEAR(actual.width(), expected.width(), kEps);
    EXPECT_NEAR(actual.height(), expected.height(), kEps);
}

void expectNear(const QList<double>& actual, const QList<double>& expected) {
    // A size mismatch ends this helper before the loop can index past the shorter list. It returns
    // only from the helper, so the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], kEps) << "at " << i;
}

// x, y, w, h of a marker.
void expectBox(const AnnotationPoint& p, double x, double y, double w, double h) {
    // The x and y of a marker are its centre, not its top-left corner: a box from 0.4 to 0.7 has x
    // 0.55 and w 0.3.
    EXPECT_NEAR(p.x(), x, kEps);
    EXPECT_NEAR(p.y(), y, kEps);
    EXPECT_NEAR(p.w(), w, kEps);
    EXPECT_NEAR(p.h(), h, kEps);
}

// With a side of 100, one pixel is 0.01 of the picture, so pixel deltas below can be read directly
// as hundredths.
const QSizeF kSquare(100, 100);

// Corners run from the top left through top right and bottom right to bottom left; the vertex
// indexes used below depend on that order.
AnnotationPoint squarePolygon() { return AnnotationPoint::poly({0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8}); }

}  // namespace

TEST(AnnotationGeometry, PictureFitsInsideItsBoxCentredAndUncropped) {
    struct Case {
        std::optional<double> maxWidth, maxHeight;
        double aspect;
        QSizeF box;
        QRectF picture;
    };
    // With both limits the box is the whole space and the picture is centred in it: aspect 2 in
    // 800 by 600 gives height 800 / 2 = 400 and a top margin of (600 - 400) / 2 = 100. With a
    // limit missing, the box shrinks to the picture, as 300 high at aspect 0.5 gives 150 wide.
    // With no limit at all the width is 600.
    const Case cases[] = {
        {800, 600, 2, {800, 600}, {0, 100, 800, 400}},
        {800, 600, 0.5, {800, 600}, {250, 0, 300, 600}},
        {std::nullopt, std::nullopt, 4.0 / 3, {600, 450}, {0, 0, 600, 450}},
        {std::nullopt, 300, 2, {600, 300}, {0, 0, 600, 300}},
        {std::nullopt, 300, 0.5, {150, 300}, {0, 0, 150, 300}},
        {400, std::nullopt, 1, {400, 400}, {0, 0, 400, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        const auto layout = layoutPicture(c.maxWidth, c.maxHeight, c.aspect);
        EXPECT_NEAR(layout.box.width(), c.box.width(), kEps);
        EXPECT_NEAR(layout.box.height(), c.box.height(), kEps);
        expectNear(layout.picture, c.picture);
    }
}

TEST(AnnotationGeometry, FineFactorShrinksOnlyWideScaledPicturesAndHasAFloor) {
    struct Case {
        bool fineScale;
        std::optional<int> pixelWidth;
        double fine;
    };
    // The expected factor is 1000 / pixel width, held between 0.05 and 1: 4000 gives 0.25, while
    // 40000 would give 0.025 and is raised to 0.05. An unknown width, or fine scaling switched
    // off, gives 1.
    const Case cases[] = {
        {false, 4000, 1},  {true, std::nullopt, 1}, {true, 1000, 1},     {true, 800, 1},
        {true, 2000, 0.5}, {true, 4000, 0.25},      {true, 40000, 0.05}, {true, 1000000, 0.05},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(fineFactor(c.fineScale, c.pixelWidth), c.fine, kEps) << c.pixelWidth.value_or(-1);
    }
}

TEST(AnnotationGeometry, MarkerRectangles) {
    const QSizeF picture(200, 100);
    struct Case {
        const char* name;
        AnnotationPoint point;
        double fine;
        QRectF rect;
    };
    // The fine factor shrinks only markers without a size of their own: the point becomes 22 * 0.5
    // = 11 wide, centred on (100, 50), so it starts at 94.5. The rectangle stays 0.2 * 200 = 40
    // wide under the same factor. A shape with one zero side falls back to the fixed square, since
    // it would otherwise be too thin to see.
    const Case cases[] = {
        {"point is a fixed square", AnnotationPoint(0.5, 0.5), 0.5, {94.5, 44.5, 11, 11}},
        {"rectangle takes its size", AnnotationPoint(0.5, 0.5, 0.2, 0.4), 0.5, {80, 30, 40, 40}},
        {"rectangle with one empty side is a square", AnnotationPoint(0.25, 0.5, 0.2, 0), 1, {39, 39, 22, 22}},
        {"flat polygon is a square", AnnotationPoint::poly({0.1, 0.5, 0.3, 0.5}), 1, {29, 39, 22, 22}},
        {"polygon takes its bounding box", squarePolygon(), 1, {40, 20, 120, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectNear(markerRect(c.point, picture, 22, c.fine), c.rect);
    }
}

TEST(AnnotationGeometry, LargestMarkersArePaintedFirstAndTiesKeepInputOrder) {
    // The areas are 1, 4, 1, 9 and 4, so index 3 comes first, then the tie 1 and 4, then the tie 0
    // and 2. Painting small markers last keeps them visible on top of large ones.
    const QList<QRectF> rects{{0, 0, 1, 1}, {5, 5, 2, 2}, {9, 9, 1, 1}, {0, 0, 3, 3}, {1, 1, 4, 1}};
    EXPECT_EQ(paintOrder(rects), (QList<int>{3, 1, 4, 0, 2}));
    EXPECT_TRUE(paintOrder({}).isEmpty());
}

TEST(AnnotationGeometry, PolygonVerticesRelativeToTheirBox) {
    expectNear(verticesInBox(AnnotationPoint::poly({0.2, 0.2, 0.6, 0.2, 0.6, 0.4})), {0, 0, 1, 0, 1, 1});
    // The box of this polygon has no height, so dividing by it is impossible; the vertices get the
    // middle, 0.5, instead.
    expectNear(verticesInBox(AnnotationPoint::poly({0.1, 0.5, 0.3, 0.5})), {0, 0.5, 1, 0.5});
}

TEST(AnnotationGeometry, HitToleranceHasAMinimumBeforeTheFineFactor) {
    // The tolerance is max(size, 10) * fine. Size 5 is raised to 10 first, and the factor may then
    // take the result below 10, as in the next case.
    EXPECT_NEAR(hitTolerance(5, 1), 10, kEps);
    EXPECT_NEAR(hitTolerance(10, 0.5), 5, kEps);
    EXPECT_NEAR(hitTolerance(20, 0.5), 10, kEps);
}

TEST(AnnotationGeometry, TapsOnAnEditedPolygon) {
    struct Case {
        const char* name;
        AnnotationPoint polygon;
        QPointF tap;
        double tolerance;
        PolygonTap kind;
        QList<double> points;  // after insertion
    };
    // Vertices are tested before edges, so a tap at (21, 19) hits the corner (20, 20) and inserts
    // nothing. An inserted vertex takes the tap's position, not its projection on the edge, and
    // goes between the edge's two ends; on the closing edge that means at the end of the list. In
    // the tie, (75, 25) is 5 from two edges but about 7.07 from their corner, beyond the tolerance
    // of 6. Distances use the raw tap, and clamping to the picture comes afterwards: y -3 is
    // stored as 0.
    const Case cases[] = {
        {"on a vertex", squarePolygon(), {21, 19}, 10, PolygonTap::OnVertex, {}},
        {"on the first edge",
         squarePolygon(),
         {50, 22},
         10,
         PolygonTap::Inserted,
         {0.2, 0.2, 0.5, 0.22, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8}},
        {"on a middle edge",
         squarePolygon(),
         {50, 78},
         10,
         PolygonTap::Inserted,
         {0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.5, 0.78, 0.2, 0.8}},
        {"on the closing edge",
         squarePolygon(),
         {18, 50},
         10,
         PolygonTap::Inserted,
         {0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8, 0.18, 0.5}},
        {"equally near two edges: the later wins",
         squarePolygon(),
         {75, 25},
         6,
         PolygonTap::Inserted,
         {0.2, 0.2, 0.8, 0.2, 0.75, 0.25, 0.8, 0.8, 0.2, 0.8}},
        {"just beyond the tolerance", squarePolygon(), {50, 31}, 10, PolygonTap::Missed, {}},
        {"inside, far from edges", squarePolygon(), {50, 50}, 10, PolygonTap::Missed, {}},
        {"outside the picture, new vertex kept on it",
         AnnotationPoint::poly({0.2, 0, 0.8, 0, 0.5, 0.5}),
         {50, -3},
         10,
         PolygonTap::Inserted,
         {0.2, 0, 0.5, 0, 0.8, 0, 0.5, 0.5}},
        {"outside the picture near a vertex",
         AnnotationPoint::poly({0.2, 0, 0.8, 0, 0.5, 0.5}),
         {20, -4},
         10,
         PolygonTap::OnVertex,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = tapOnPolygon(c.polygon, c.tap, kSquare, c.tolerance);
        EXPECT_EQ(result.kind, c.kind);
        if (c.kind == PolygonTap::Inserted) {
            ASSERT_TRUE(result.changed);
            expectNear(result.changed->points(), c.points);
        } else {
            EXPECT_FALSE(result.changed);
        }
    }
}

TEST(AnnotationGeometry, EdgeHitOnZeroLengthEdgesMeasuresToTheVertex) {
    // Both vertices lie at (50, 50), so the tap is 6 pixels from either edge: inside 10, outside
    // 5. A projection would divide by a zero length here. Index 1 is the closing edge, the later
    // of the two.
    const auto polygon = AnnotationPoint::poly({0.5, 0.5, 0.5, 0.5});
    EXPECT_EQ(edgeHitIndex(polygon, {50, 56}, kSquare, 10), std::optional<int>(1));
    EXPECT_FALSE(edgeHitIndex(polygon, {50, 56}, kSquare, 5));
}

TEST(AnnotationGeometry, PictureTapPlacesABarePointOrMovesTheCurrentMarker) {
    const QSizeF picture(200, 100);
    const auto bare = pictureTap(std::nullopt, {50, 50}, picture);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, AnnotationPoint(0.25, 0.5));

    const AnnotationPoint rect(0.5, 0.5, 0.2, 0.2, QStringLiteral("#FF0000"), 0.1, -0.1);
    // A tap exactly on the border still counts, giving x = 200 / 200 = 1. Size, colour and label
    // offset survive the move.
    const auto movedRect = pictureTap(rect, {200, 0}, picture);
    ASSERT_TRUE(movedRect);
    EXPECT_EQ(*movedRect, AnnotationPoint(1, 0, 0.2, 0.2, QStringLiteral("#FF0000"), 0.1, -0.1));

    // The tap becomes the centre of the polygon's box: the centre goes from (0.5, 0.5) to (0.5,
    // 0.6), so each vertex moves down by 0.1.
    const auto movedPolygon = pictureTap(squarePolygon(), {100, 60}, picture);
    ASSERT_TRUE(movedPolygon);
    expectNear(movedPolygon->points(), {0.2, 0.3, 0.8, 0.3, 0.8, 0.9, 0.2, 0.9});

    for (QPointF outside : {QPointF(-1, 50), QPointF(201, 50), QPointF(50, -0.5), QPointF(50, 100.5)}) {
        EXPECT_FALSE(pictureTap(std::nullopt, outside, picture)) << outside.x() << "," << outside.y();
    }
}

TEST(AnnotationGeometry, FirstMoveOfAPointKeepsItsOnScreenSize) {
    const QSizeF picture(200, 100);
    // A bare point has no size, so it gets its on-screen one as fractions: 22 * 0.5 = 11 pixels,
    // which is 11 / 200 = 0.055 by 11 / 100 = 0.11.
    const auto base = sizedFor(AnnotationPoint(0.5, 0.5), picture, 22, 0.5);
    expectBox(base, 0.5, 0.5, 0.055, 0.11);
    expectBox(moved(base, {20, 10}, picture), 0.6, 0.6, 0.055, 0.11);
    // Only the centre is held to the picture; the marker's own box may stick out over the edge.
    expectBox(moved(base, {500, -500}, picture), 1, 0, 0.055, 0.11);
    const AnnotationPoint rect(0.5, 0.5, 0.3, 0.3);
    EXPECT_EQ(sizedFor(rect, picture, 22, 1), rect);
}

TEST(AnnotationGeometry, MovedPolygonStopsAtThePictureEdge) {
    // The drag asks for 0.5 but the right side has only 0.2 left, so the whole shape moves by 0.2.
    // Clamping vertices one by one would squash it instead.
    const auto result = moved(squarePolygon(), {50, 0}, kSquare);
    expectNear(result.points(), {0.7, 0.2, 1, 0.2, 1, 0.8, 0.7, 0.8});
}

TEST(AnnotationGeometry, ResizeHandles) {
    const AnnotationPoint base(0.5, 0.5, 0.2, 0.2, QStringLiteral("#00FF00"), 0.1, 0.2);
    struct Case {
        const char* name;
        int hx, hy;
        QPointF delta;
        double fine;
        double x, y, w, h;
    };
    // A handle moves its own side and the opposite one stays put, so the centre moves by half the
    // change: the right side from 60 to 70 gives x 0.55 and w 0.3. A zero hx or hy ignores that
    // axis of the drag. Past the opposite side, the size stops at 10 pixels times the fine factor,
    // hence 0.05 in the fine case. The last case would be 1.2 high and is held to 1.
    const Case cases[] = {
        {"right side", 1, 0, {10, 5}, 1, 0.55, 0.5, 0.3, 0.2},
        {"top-left corner", -1, -1, {-10, -10}, 1, 0.45, 0.45, 0.3, 0.3},
        {"bottom-right corner", 1, 1, {-5, 10}, 1, 0.475, 0.55, 0.15, 0.3},
        {"left side past the right one", -1, 0, {50, 0}, 1, 0.55, 0.5, 0.1, 0.2},
        {"bottom side past the top one, fine", 0, 1, {0, -50}, 0.5, 0.5, 0.425, 0.2, 0.05},
        {"top side dragged off the picture", 0, -1, {0, -100}, 1, 0.5, 0, 0.2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = resized(base, c.hx, c.hy, c.delta, kSquare, c.fine);
        expectBox(result, c.x, c.y, c.w, c.h);
        EXPECT_EQ(result.color(), base.color());
        EXPECT_EQ(result.labelDx(), base.labelDx());
        EXPECT_EQ(result.labelDy(), base.labelDy());
    }
}

TEST(AnnotationGeometry, VertexDragStaysOnThePictureAndTheBoxFollows) {
    // Vertex 2 goes from (80, 80) to (120, 10), and its x is held to 1. The box then spans 0.2 to
    // 1 across and 0.1 to 0.8 down, which gives the centre and size expected here.
    const auto result = vertexDragged(squarePolygon(), 2, {40, -70}, kSquare);
    expectNear(result.points(), {0.2, 0.2, 0.8, 0.2, 1, 0.1, 0.2, 0.8});
    expectBox(result, 0.6, 0.45, 0.8, 0.7);
    // The polygon has vertices 0 to 3, so index 4 is out of range and leaves it unchanged.
    EXPECT_EQ(vertexDragged(squarePolygon(), 4, {1, 1}, kSquare), squarePolygon());
}

TEST(AnnotationGeometry, LabelDragKeepsTheLabelCentreOnThePicture) {
    const AnnotationPoint point(0.5, 0.5);
    // The label offset is measured from the marker's centre: (50, 70) is 20 pixels below (50, 50),
    // so the offset is 0 and 0.2.
    const auto pinned = labelPinned(point, {50, 70}, kSquare);
    ASSERT_TRUE(pinned.labelDx() && pinned.labelDy());
    EXPECT_NEAR(*pinned.labelDx(), 0, kEps);
    EXPECT_NEAR(*pinned.labelDy(), 0.2, kEps);

    struct Case {
        QPointF delta;
        double dx, dy;
    };
    // The limit applies to marker plus offset, not to the offset alone. For {60, 0} the offset
    // would be 0.1 + 0.6 = 0.7, but 0.5 + 0.7 leaves the picture, so it stops at 0.5.
    const Case cases[] = {{{10, -10}, 0.2, 0.1}, {{60, 0}, 0.5, 0.2}, {{-200, -200}, -0.5, -0.5}};
    const auto base = point.withLabelAt(0.1, 0.2);
    for (const auto& c : cases) {
        const auto result = labelMoved(base, c.delta, kSquare);
        EXPECT_NEAR(*result.labelDx(), c.dx, kEps) << c.delta.x();
        EXPECT_NEAR(*result.labelDy(), c.dy, kEps) << c.delta.y();
    }
    // A marker whose label was never pinned has no offset to move, so the drag changes nothing.
    EXPECT_EQ(labelMoved(point, {10, 10}, kSquare), point);
}

TEST(AnnotationGeometry, DoubleTapZoomsInAboutTheTapAndBackOut) {
    EXPECT_FALSE(zoomTarget(QTransform(), std::nullopt));

    const auto in = zoomTarget(QTransform(), QPointF(100, 50));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->map(QPointF(100, 50)), QPointF(100, 50));
    // The scale is 3 about the tap: 10 pixels right and 10 up of it become 30 right and 30 up. The
    // tap itself stays where it was.
    EXPECT_EQ(in->map(QPointF(110, 40)), QPointF(130, 20));

    // Zooming out ignores where the tap falls and returns to the identity.
    const auto out = zoomTarget(*in, QPointF(10, 10));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isIdentity());

    // A view barely off scale 1 still counts as not zoomed in.
    const auto nearlyOne = zoomTarget(QTransform::fromScale(1.005, 1.005), QPointF(0, 0));
    ASSERT_TRUE(nearlyOne);
    // The result is scale 3 itself, not 3 times the current 1.005.
    EXPECT_NEAR(nearlyOne->m11(), 3, kEps);
}

}  // namespace annotation_geometry_test
