/*
 * Converts plan markers to and from their cell text and makes edited copies of them. tryParse
 * takes the label offsets off the end of the text, then reads the remaining fields as a polygon or
 * as a point or rectangle; encode writes the same layout back. Editing methods leave the marker
 * they are called on untouched and return a new one. Polygon edits that change vertices go through
 * poly, which keeps x, y, w and h in step with points_.
 */
#include "model/annotation_point.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace gridlark {

namespace {

double limit(double value, double low, double high) { return std::clamp(value, low, high); }

// A decimal number with an optional sign, decimal point and exponent; blanks at both ends
// are ignored. Not-a-number and infinities are refused.
std::optional<double> readNumber(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    QString trimmed = text.trimmed();
    if (!shape.match(trimmed).hasMatch()) return std::nullopt;
    bool ok = false;
    double value = trimmed.toDouble(&ok);
    if (!ok || std::isnan(value)) return std::nullopt;
    return value;
}

QString fixed4(double value) { return QString::number(value, 'f', 4); }

// A width or height above zero must read back above zero, or a thin rectangle would come back
// as a point: below the text's precision it is written as its smallest positive step.
QString fixed4Extent(double value) {
    // For example 0.00003 becomes "0.0000", which reads back as zero, so "0.0001" is written
    // instead.
    const QString text = fixed4(value);
    if (value > 0 && text.toDouble() <= 0) return QStringLiteral("0.0001");
    return text;
}

}  // namespace

AnnotationPoint::AnnotationPoint(double x, double y, double w, double h, std::optional<QString> color,
                                 std::optional<double> labelDx, std::optional<double> labelDy)
    : x_(x), y_(y), w_(w), h_(h), color_(std::move(color)), labelDx_(labelDx), labelDy_(labelDy) {}

AnnotationPoint AnnotationPoint::poly(const QList<double>& coordinates, std::optional<QString> color,
                                      std::optional<double> labelDx, std::optional<double> labelDy) {
    QList<double> limited;
    limited.reserve(coordinates.size());
    for (double c : coordinates) limited.append(limit(c, 0, 1));
    // The bounds start reversed so that the first vertex replaces them, which works because each
    // coordinate is already limited to [0, 1]. Vertices (0.2, 0.4), (0.6, 0.4), (0.6, 1.2) have
    // their last y limited to 1, giving the centre (0.4, 0.7), width 0.4 and height 0.6.
    double minX = 1, minY = 1, maxX = 0, maxY = 0;
    for (qsizetype i = 0; i + 1 < limited.size(); i += 2) {
        minX = std::min(minX, limited[i]);
        maxX = std::max(maxX, limited[i]);
        minY = std::min(minY, limited[i + 1]);
        maxY = std::max(maxY, limited[i + 1]);
    }
    AnnotationPoint point((minX + maxX) / 2, (minY + maxY) / 2, maxX - minX, maxY - minY, std::move(color), labelDx,
                          labelDy);
    // The constructor leaves points_ empty; filling it is what makes isPolygon() true.
    point.points_ = limited;
    return point;
}

std::optional<QString> AnnotationPoint::normalizeColor(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^#[0-9a-fA-F]{6}$"));
    QString trimmed = text.trimmed();
    if (!hex.match(trimmed).hasMatch()) return std::nullopt;
    return trimmed.toUpper();
}

std::optional<AnnotationPoint> AnnotationPoint::tryParse(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QStringList parts = text->trimmed().split(QLatin1Char(';'));

    std::optional<double> labelDx;
    std::optional<double> labelDy;
    // The label field is removed before anything else, because the number of fields left decides
    // the shape: "0.5;0.5;L0.1:-0.2" leaves two, a point. Malformed offsets are dropped and the
    // marker is still read.
    if (parts.size() >= 2 && parts.last().trimmed().startsWith(QLatin1Char('L'))) {
        QString offsets = parts.takeLast().trimmed().mid(1);
        QStringList pieces = offsets.split(QLatin1Char(':'));
        if (pieces.size() == 2) {
            auto dx = readNumber(pieces[0]);
            auto dy = readNumber(pieces[1]);
            // The offsets are set together or not at all, as encode writes them only as a pair.
            if (dx && dy) {
                labelDx = limit(*dx, -1, 1);
                labelDy = limit(*dy, -1, 1);
            }
        }
    }

    if (!parts.isEmpty() && parts.first().trimmed() == QLatin1String("P")) {
        QStringList body = parts.mid(1);
        std::optional<QString> color;
        // A field starting with "#" is consumed even when its colour is malformed, so the
        // coordinates after it still pair up; the polygon then has no colour.
        if (!body.isEmpty() && body.first().trimmed().startsWith(QLatin1Char('#'))) {
            color = normalizeColor(body.takeFirst());
        }
        // At least three vertices, each an x and a y.
        if (body.size() < 6 || body.size() % 2 != 0) return std::nullopt;
        QList<double> coordinates;
        coordinates.reserve(body.size());
        for (const QString& part : body) {
            auto value = readNumber(part);
            if (!value) return std::nullopt;
            coordinates.append(*value);
        }
        return poly(coordinates, color, labelDx, labelDy);
    }

    // Two fields are a point, four add width and height, five add a colour.
    if (parts.size() != 2 && parts.size() != 4 && parts.size() != 5) return std::nullopt;
    QList<double> numbers;
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 4); ++i) {
        auto value = readNumber(parts[i]);
        if (!value) return std::nullopt;
        numbers.append(*value);
    }
    double w = 0, h = 0;
    // Both extents must be above zero, otherwise the marker is a point: "0.5;0.5;0.2;0" gets w = h
    // = 0.
    if (numbers.size() == 4 && numbers[2] > 0 && numbers[3] > 0) {
        w = numbers[2];
        h = numbers[3];
    }
    std::optional<QString> color;
    if (parts.size() == 5) color = normalizeColor(parts[4]);
    return AnnotationPoint(numbers[0], numbers[1], w, h, color, labelDx, labelDy).clamped();
}

QString AnnotationPoint::encode() const {
    QString text;
    if (isPolygon()) {
        text = QStringLiteral("P;");
        if (color_) text += *color_ + QLatin1Char(';');
        QStringList coordinates;
        for (double c : points_) coordinates.append(fixed4(c));
        text += coordinates.join(QLatin1Char(';'));
    } else {
        text = fixed4(x_) + QLatin1Char(';') + fixed4(y_);
        // A coloured point writes its zero extents too, since tryParse looks for the colour only
        // in the fifth field: "0.5000;0.5000;0.0000;0.0000;#FF0000".
        if ((w_ > 0 && h_ > 0) || color_) {
            text += QLatin1Char(';') + fixed4Extent(w_) + QLatin1Char(';') + fixed4Extent(h_);
            if (color_) text += QLatin1Char(';') + *color_;
        }
    }
    // Must stay the last field, where tryParse looks for it.
    if (labelDx_ && labelDy_) text += QStringLiteral(";L") + fixed4(*labelDx_) + QLatin1Char(':') + fixed4(*labelDy_);
    return text;
}

AnnotationPoint AnnotationPoint::clamped() const {
    // The vertices were already limited by poly, and the box is derived from them.
    if (isPolygon()) return *this;
    return AnnotationPoint(limit(x_, 0, 1), limit(y_, 0, 1), limit(w_, 0, 1), limit(h_, 0, 1), color_, labelDx_,
                           labelDy_);
}

std::optional<quint32> AnnotationPoint::argb() const {
    if (!color_) return std::nullopt;
    bool ok = false;
    // Skips the "#": "#FF8000" gives 0xFFFF8000. The constructor takes colours unchecked, so the
    // digits may still fail to convert.
    quint32 rgb = color_->mid(1).toUInt(&ok, 16);
    if (!ok) return std::nullopt;
    return 0xFF000000u | rgb;
}

AnnotationPoint AnnotationPoint::copyWith(const AnnotationPointChanges& changes) const {
    // clearColor wins over a colour given in the same changes.
    std::optional<QString> color = changes.clearColor ? std::nullopt : (changes.color ? changes.color : color_);
    if (isPolygon()) {
        // A polygon's x and y are the centre of its box, so a new x is turned into a shift for
        // every vertex: from 0.4 to 0.5 adds 0.1 to each. Changes to w and h have no effect on a
        // polygon.
        double dx = changes.x ? *changes.x - x_ : 0;
        double dy = changes.y ? *changes.y - y_ : 0;
        QList<double> moved = points_;
        for (qsizetype i = 0; i + 1 < moved.size(); i += 2) {
            moved[i] += dx;
            moved[i + 1] += dy;
        }
        return poly(moved, color, labelDx_, labelDy_);
    }
    // Values are taken as given here; clamped() is what limits them.
    return AnnotationPoint(changes.x.value_or(x_), changes.y.value_or(y_), changes.w.value_or(w_),
                           changes.h.value_or(h_), color, labelDx_, labelDy_);
}

AnnotationPoint AnnotationPoint::withVertex(int index, double x, double y) const {
    QList<double> coordinates = points_;
    qsizetype at = qsizetype(index) * 2;
    // An index outside the vertices returns the marker unchanged, as does any index on a marker
    // without vertices.
    if (index < 0 || at + 1 >= coordinates.size()) return *this;
    coordinates[at] = x;
    coordinates[at + 1] = y;
    return poly(coordinates, color_, labelDx_, labelDy_);
}

AnnotationPoint AnnotationPoint::insertVertex(int index, double x, double y) const {
    QList<double> coordinates = points_;
    // Index 0 inserts at position 2, after the first pair. Index -1 inserts before the first
    // vertex, and an index past the end appends.
    qsizetype at = std::clamp<qsizetype>((qsizetype(index) + 1) * 2, 0, coordinates.size());
    // Inserting y first and then x at the same position leaves x in front of y.
    coordinates.insert(at, y);
    coordinates.insert(at, x);
    return poly(coordinates, color_, labelDx_, labelDy_);
}

AnnotationPoint AnnotationPoint::withLabelAt(double dx, double dy) const {
    AnnotationPoint copy = *this;
    copy.labelDx_ = limit(dx, -1, 1);
    copy.labelDy_ = limit(dy, -1, 1);
    return copy;
}

bool AnnotationPoint::operator==(const AnnotationPoint& other) const {
    // Coordinates are compared exactly, so a marker may differ from its own encoded text read back
    // with four decimals.
    return x_ == other.x_ && y_ == other.y_ && w_ == other.w_ && h_ == other.h_ && color_ == other.color_ &&
           labelDx_ == other.labelDx_ && labelDy_ == other.labelDy_ && points_ == other.points_;
}

size_t qHash(const AnnotationPoint& point, size_t seed) {
    // Only the number of vertices is hashed and the label offsets are left out. Equal markers
    // still hash alike; those differing only in these parts collide and are told apart by
    // operator==.
    return qHashMulti(seed, point.x(), point.y(), point.w(), point.h(), point.color().value_or(QString()),
                      point.points().size());
}

}  // namespace gridlark
