/*
 * Draws icons by writing their names in a ligature font, where a known name shapes into a single
 * glyph. drawGlyph asks resolve for a name the font can draw, and resolve tests candidates with
 * knows; when none passes, a dot is painted instead. paintIcon keeps finished pixmaps for repeated
 * painting, while materialIcon builds a new QIcon on each call. The font choice, the name tests
 * and the drawn pixmaps live in function statics for the rest of the process.
 */
#include "data_editor/viewer/grid_icons.h"

#include "ui/icons.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QTextLayout>
#include <cmath>

namespace gridlark::grid {

namespace {

// The search runs once, on first use, and its result stays even when it is empty; every icon is
// then drawn as a dot.
const QString& iconFamily() {
    static const QString family = [] {
        // The icon font compiled into the application first, the system's copy after it.
        const QStringList candidates = {
            Icons::fontResource(),
            QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")};
        for (const QString& path : candidates) {
            if (!QFile::exists(path)) continue;
            const int id = QFontDatabase::addApplicationFont(path);
            // A font that fails to load has no families, so the loop goes on to the next path.
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) return families.first();
        }
        return QString();
    }();
    return family;
}

QFont iconFont(int pixelSize) {
    QFont f(iconFamily());
    f.setPixelSize(pixelSize);
    // Without this flag Qt borrows missing glyphs from other fonts, and an unknown name could show
    // up as ordinary letters.
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

// Whether the font draws the name as one glyph (a ligature it knows).
bool knows(const QString& name) {
    static QHash<QString, bool> cache;
    if (auto it = cache.find(name); it != cache.end()) return *it;
    bool one = false;
    if (!iconFamily().isEmpty()) {
        QTextLayout layout(name, iconFont(16));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const auto runs = layout.glyphRuns();
        // Summed over all runs, because shaping may split the text: a known ligature gives 1 in
        // total, an unknown name about one glyph per letter.
        int glyphs = 0;
        for (const auto& run : runs) glyphs += int(run.glyphIndexes().size());
        one = glyphs == 1;
    }
    cache.insert(name, one);
    return one;
}

// Tries the name itself, then its substitutes in order: "numbers" becomes "looks_one" if the font
// has it, otherwise "filter_1". An empty result tells drawGlyph to paint the dot.
QString resolve(const QString& name) {
    static const QHash<QString, QStringList> fallbacks = {
        {QStringLiteral("numbers"), {QStringLiteral("looks_one"), QStringLiteral("filter_1")}},
        {QStringLiteral("highlight_alt"), {QStringLiteral("highlight"), QStringLiteral("place")}},
        {QStringLiteral("add_box_outlined"), {QStringLiteral("library_add"), QStringLiteral("add_box")}},
        {QStringLiteral("dataset"), {QStringLiteral("storage"), QStringLiteral("view_module")}},
        {QStringLiteral("clear_all"), {QStringLiteral("delete_sweep")}},
    };
    if (knows(name)) return name;
    for (const QString& other : fallbacks.value(name))
        if (knows(other)) return other;
    return QString();
}

}  // namespace

namespace {
void drawGlyph(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color, int pixelSize) {
    const QString ligature = resolve(name);
    painter.save();
    if (ligature.isEmpty()) {
        // No font: a small dot keeps the place of the icon.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        const double r = pixelSize / 6.0;
        painter.drawEllipse(rect.center(), r, r);
    } else {
        painter.setFont(iconFont(pixelSize));
        painter.setPen(color);
        painter.drawText(rect, Qt::AlignCenter, ligature);
    }
    painter.restore();
}
}  // namespace

void paintIcon(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color, int pixelSize) {
    // A glyph is laid out once per name, colour, size and pixel ratio; a grid draws the same
    // few icons in many cells on every paint.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Everything that changes the pixels is part of the key; a ratio left out would reuse a pixmap
    // of the wrong sharpness after a move to another screen.
    const QString key = name + QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|') +
                        QString::number(pixelSize) + QLatin1Char('|') + QString::number(ratio);
    static QHash<QString, QPixmap> drawn;
    auto it = drawn.find(key);
    if (it == drawn.end()) {
        // Rounded up so that a fractional ratio cuts nothing off: 18 at 1.25 is 22.5, hence 23
        // device pixels.
        const int side = int(std::ceil(pixelSize * ratio));
        QPixmap pixmap(side, side);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        drawGlyph(p, QRectF(0, 0, pixelSize, pixelSize), name, color, pixelSize);
        // The painter has to let go of the pixmap before it is copied into the cache.
        p.end();
        it = drawn.insert(key, pixmap);
    }
    // Whole coordinates keep the pixmap from being smeared between pixels at ratio 1.
    const QPointF topLeft(std::round(rect.center().x() - pixelSize / 2.0),
                          std::round(rect.center().y() - pixelSize / 2.0));
    painter.drawPixmap(topLeft, *it);
}

QIcon materialIcon(const QString& name, const QColor& color, int pixelSize) {
    QIcon icon;
    // One pixmap for plain screens and one for a ratio of 2; the painter works in logical units,
    // so the same rectangle serves both.
    for (int scale : {1, 2}) {
        QPixmap pm(pixelSize * scale, pixelSize * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        drawGlyph(p, QRectF(0, 0, pixelSize, pixelSize), name, color, pixelSize);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace gridlark::grid
