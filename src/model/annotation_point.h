#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace gridlark {

// Changes for AnnotationPoint::copyWith; fields left empty keep their value.
struct AnnotationPointChanges {
    std::optional<double> x{};
    std::optional<double> y{};
    std::optional<double> w{};
    std::optional<double> h{};
    std::optional<QString> color{};
    bool clearColor = false;
};

// A marker on a plan picture, in coordinates relative to the picture (0 = left or top edge,
// 1 = right or bottom edge): a point (w = h = 0), a rectangle (x, y its centre) or a polygon
// (x, y, w, h its bounding box, vertices in `points`). Stored in ANNOTATION cells as text.
class AnnotationPoint {
public:
    AnnotationPoint(double x, double y, double w = 0, double h = 0, std::optional<QString> color = std::nullopt,
                    std::optional<double> labelDx = std::nullopt, std::optional<double> labelDy = std::nullopt);

    // A polygon of the coordinates x1, y1, x2, y2, ...: each limited to [0, 1], with the
    // bounding box of the limited vertices as x, y, w, h. Colour and label offsets are taken
    // unchecked.
    static AnnotationPoint poly(const QList<double>& coordinates, std::optional<QString> color = std::nullopt,
                                std::optional<double> labelDx = std::nullopt,
                                std::optional<double> labelDy = std::nullopt);

    // Reads the cell text; nothing when absent or malformed.
    static std::optional<AnnotationPoint> tryParse(const std::optional<QString>& text);
    // "#" and six hexadecimal digits, trimmed and in upper case; nothing for any other text.
    static std::optional<QString> normalizeColor(const QString& text);

    // The cell text: numbers with four decimals, fields separated by ";".
    QString encode() const;

    // A polygon unchanged; otherwise x, y, w, h each limited to [0, 1].
    AnnotationPoint clamped() const;
    bool isPolygon() const { return !points_.isEmpty(); }
    // 0xFF000000 combined with the colour's six digits; nothing without a colour.
    std::optional<quint32> argb() const;

    // A copy with the given fields replaced; a polygon moved to a new x or y moves its vertices.
    AnnotationPoint copyWith(const AnnotationPointChanges& changes) const;
    // The polygon with the vertex at `index` replaced.
    AnnotationPoint withVertex(int index, double x, double y) const;
    // The polygon with a vertex inserted after the vertex at `index`.
    AnnotationPoint insertVertex(int index, double x, double y) const;
    // A copy with the label offset set, each part limited to [-1, 1].
    AnnotationPoint withLabelAt(double dx, double dy) const;

    double x() const { return x_; }
    double y() const { return y_; }
    double w() const { return w_; }
    double h() const { return h_; }
    const std::optional<QString>& color() const { return color_; }
    const QList<double>& points() const { return points_; }
    std::optional<double> labelDx() const { return labelDx_; }
    std::optional<double> labelDy() const { return labelDy_; }

    bool operator==(const AnnotationPoint& other) const;
    bool operator!=(const AnnotationPoint& other) const { return !(*this == other); }

private:
    double x_;
    double y_;
    double w_;
    double h_;
    std::optional<QString> color_;
    QList<double> points_;
    std::optional<double> labelDx_;
    std::optional<double> labelDy_;
};

size_t qHash(const AnnotationPoint& point, size_t seed = 0);

}  // namespace gridlark
