/*
 * Turns a CellView into pixels and runs the dialogs that edit or explain a cell. Painting goes
 * through paintCell, which takes its colours from CellUtils and, when given a CellTextCache, draws
 * texts that were cut and laid out on an earlier paint. The same width test decides both the "#"
 * marker in a cell and the full text handed out for it, so the two agree. Each dialog function is
 * a coroutine: it builds its widgets, connects what fills its result, then awaits runDialog, which
 * also disposes of the dialog. Results therefore have to be captured before or while the dialog
 * finishes.
 */
#include "data_editor/cell_widgets.h"

#include "data_editor/viewer/grid_icons.h"
#include "l10n/app_localizations.h"
#include "model/annotation_point.h"
#include "ui/dialog_support.h"
#include "utils/color_utils.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStaticText>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace gridlark {

// A null context goes straight to the English catalogue. That one is static, so the returned
// reference stays valid after the call.
const AppLocalizations& gridLoc(const QWidget* context) {
    if (const AppLocalizations* found = context ? AppLocalizations::of(context) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

}  // namespace gridlark

namespace gridlark::grid {

namespace {
const QColor kCellGrey50 = QColor::fromRgba(0xFFFAFAFA);
const QColor kCellGrey200 = QColor::fromRgba(0xFFEEEEEE);
const QColor kCellGrey300 = QColor::fromRgba(0xFFE0E0E0);
const QColor kCellGrey500 = QColor::fromRgba(0xFF9E9E9E);
const QColor kCellGrey600 = QColor::fromRgba(0xFF757575);
}  // namespace

// The order of the tests is the priority. A locked cell that is itself selected keeps a grey,
// while a locked cell that merely lies in a selected row or column takes the grid background like
// its neighbours; its grey italic text still tells it apart.
QColor CellUtils::getCellBackgroundColor(const QPalette& palette, bool columnSelected, bool locked, bool rowSelected,
                                         bool selected) {
    if (selected && locked) return kCellGrey200;
    if (selected) return ColorUtils::getGridBackground(palette);
    if (rowSelected || columnSelected) return ColorUtils::getGridBackground(palette);
    if (locked) return kCellGrey50;
    return Qt::white;
}

// The cell's own selection wins over that of its row or column, so the selected cell stands out by
// its double width inside a highlighted row.
CellBorder CellUtils::getCellBorder(const QPalette& palette, bool columnSelected, bool rowSelected, bool selected) {
    if (selected) return {2, ColorUtils::getGridBorderColor(palette)};
    if (rowSelected || columnSelected) return {1, ColorUtils::getGridBorderColor(palette)};
    return {1, kCellGrey300};
}

namespace {
QFont cellFont(bool italic) {
    QFont font;
    font.setPixelSize(14);
    font.setItalic(italic);
    return font;
}

// Lines after the first are dropped without a mark: "ab\ncd" gives "ab" if that fits. The "…"
// appears just when the first line itself is too wide.
QString firstLineElided(const QString& text, double width, const QFont& font) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    const QString line = end < 0 ? text : text.left(end);
    return QFontMetricsF(font).elidedText(line, Qt::ElideRight, width);
}
}  // namespace

struct CellTextCache::Data {
    // Built once and indexed by the italic flag, upright first, so that painting a cell with a
    // cache creates no font.
    QFont fonts[2] = {cellFont(false), cellFont(true)};
    QHash<QString, QStaticText> lines;
};

CellTextCache::CellTextCache() : d_(std::make_unique<Data>()) {}
CellTextCache::~CellTextCache() = default;

const QFont& CellTextCache::font(bool italic) const { return d_->fonts[italic ? 1 : 0]; }

// The reference points into the hash, so it is good until the next call that adds a line or until
// clear(). Use it at once, as paintCell does, and don't keep it.
const QStaticText& CellTextCache::line(const QString& text, double width, bool italic) {
    // Bounded: a long scroll through a large sheet would otherwise keep every text it passed.
    constexpr qsizetype kMaxLines = 6000;
    // The width counts in eighths of a pixel, so tiny differences share one layout: "Oak" upright
    // in a width of 88 gets the key "704nOak". The letter also separates the number from a text
    // that starts with digits.
    QString key = QString::number(qRound(width * 8)) + (italic ? QLatin1Char('i') : QLatin1Char('n')) + text;
    auto it = d_->lines.find(key);
    if (it != d_->lines.end()) return *it;
    // The whole cache is emptied rather than trimmed; lines still in view are laid out again on
    // their next paint.
    if (d_->lines.size() >= kMaxLines) d_->lines.clear();
    const QFont& f = font(italic);
    QStaticText laid(firstLineElided(text, width, f));
    laid.setTextFormat(Qt::PlainText);
    // Laying out with the font the painter will use lets paintCell read the size right away and
    // spares a second layout when drawing.
    laid.prepare(QTransform(), f);
    return *d_->lines.insert(std::move(key), std::move(laid));
}

void CellTextCache::clear() { d_->lines.clear(); }

namespace {
// Kept free at the left and at the right. The fitting test and the painting must subtract the same
// amount, or a value could pass the test and still be cut.
constexpr double kCellPadding = 6;

// Mirrors the branches of paintCell: a failed, edited or unreadable cell draws something other
// than its formatted text, so the fitting test must not apply to it.
bool showsFormattedValue(const CellView& cell) {
    return !cell.error && !cell.editing && !cell.invalid &&
           (cell.type == ColumnType::number || cell.type == ColumnType::date);
}

// As many "#" as the width holds, at least one.
QString notFittingMarker(double width, const QFont& font) {
    // The count is rounded down: a width of 88 with a "#" 8 wide gives 11. The lower bound of 1.0
    // on the divisor keeps a font that reports no width from causing a division by zero.
    const double hash = QFontMetricsF(font).horizontalAdvance(QLatin1Char('#'));
    return QString(std::max(1, int(width / std::max(1.0, hash))), QLatin1Char('#'));
}
}  // namespace

std::optional<QString> cellValueNotFitting(const CellView& cell, double cellWidth) {
    if (!showsFormattedValue(cell) || cell.shown.isEmpty()) return std::nullopt;
    // A cell 100 wide leaves 88 for the text. A text of exactly 88 still fits; one of 89 is
    // returned as not fitting. It is measured in the italic font when the cell is locked, as it is
    // painted.
    const double room = cellWidth - 2 * kCellPadding;
    if (QFontMetricsF(cellFont(cell.locked)).horizontalAdvance(cell.shown) <= room) return std::nullopt;
    return cell.shown;
}

// Background and border come first, then one kind of content: an error hides everything else,
// editing comes next, and the column type decides the rest. Without a cache the texts are cut and
// laid out anew on each call, with the same font.
void paintCell(QPainter& p, const QRectF& rect, const CellView& cell, const QPalette& palette, CellTextCache* texts) {
    p.fillRect(rect, CellUtils::getCellBackgroundColor(palette, cell.columnSelected, cell.locked, cell.rowSelected,
                                                       cell.selected));
    const CellBorder border = CellUtils::getCellBorder(palette, cell.columnSelected, cell.rowSelected, cell.selected);
    QPen pen(border.color);
    pen.setWidthF(border.width);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A pen is centred on the line it draws, so the frame moves in by half its width to stay
    // within the cell. A border 2 wide is drawn 1 inside the edge and covers the outermost 2
    // units.
    const double inset = border.width / 2;
    p.drawRect(rect.adjusted(inset, inset, -inset, -inset));

    const QFont font = texts ? texts->font(cell.locked) : cellFont(cell.locked);
    const QColor textColor = cell.locked ? kCellGrey600 : QColor(Qt::black);
    const QRectF inner = rect.adjusted(kCellPadding, 0, -kCellPadding, 0);
    const auto drawText = [&](const QRectF& area, const QString& text, Qt::Alignment align) {
        if (text.isEmpty() || area.width() <= 0) return;
        p.setFont(font);
        p.setPen(textColor);
        if (!texts) {
            p.drawText(area, int(align | Qt::AlignVCenter), firstLineElided(text, area.width(), font));
            return;
        }
        // Static text takes a position instead of an alignment, so both are worked out here. With
        // the area's right edge at 94, a right-aligned text 30 wide starts at 64.
        const QStaticText& laid = texts->line(text, area.width(), cell.locked);
        const QSizeF size = laid.size();
        const double x = (align & Qt::AlignRight) ? area.right() - size.width() : area.left();
        p.drawStaticText(QPointF(x, area.center().y() - size.height() / 2), laid);
    };

    if (cell.error) {
        // Italic even in an unlocked cell, which sets the marker apart from a stored text that
        // happens to read "#ERR".
        QFont f = font;
        f.setItalic(true);
        p.setFont(f);
        p.setPen(textColor);
        p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("#ERR"));
        return;
    }
    // Comes before the type switch so that a number or date under edit shows its editable text
    // from the left, never the formatted value or the "#" row.
    if (cell.editing) {
        drawText(inner, cell.text, Qt::AlignLeft);
        return;
    }
    switch (cell.type) {
    case ColumnType::text:
    case ColumnType::paragraph: drawText(inner, cell.text, Qt::AlignLeft); break;
    case ColumnType::number:
    case ColumnType::date:
        // An unreadable value shows its stored text at the left, where it can be cut like any
        // text. Readable ones stand at the right, whole or as "#".
        if (cell.invalid) {
            drawText(inner, cell.text, Qt::AlignLeft);
        } else if (cellValueNotFitting(cell, rect.width())) {
            drawText(inner, notFittingMarker(inner.width(), font), Qt::AlignRight);
        } else {
            drawText(inner, cell.shown, Qt::AlignRight);
        }
        break;
    case ColumnType::image:
    case ColumnType::document:
        // The stored text is not drawn; that it is non-empty is what brings up the icon.
        if (!cell.text.isEmpty())
            paintIcon(p, rect, cell.type == ColumnType::image ? QStringLiteral("image") : QStringLiteral("description"),
                      kCellGrey500, 20);
        break;
    case ColumnType::reference: {
        if (cell.text.isEmpty() && cell.label.isEmpty()) break;
        QRectF area = inner;
        if (cell.pinned) {
            // A pinned reference with a label but no stored text gets no dot, and its label starts
            // at the left padding without the shift.
            if (!cell.text.isEmpty()) {
                p.setPen(Qt::NoPen);
                p.save();
                p.setBrush(cell.dotColor.isValid() ? cell.dotColor : kCellGrey500);
                p.setRenderHint(QPainter::Antialiasing);
                p.drawEllipse(QPointF(area.left() + 6, area.center().y()), 6, 6);
                p.restore();
                // The dot is 12 wide, which leaves a gap of 6 before the label.
                area.setLeft(area.left() + 18);
            }
        } else {
            paintIcon(p, QRectF(area.left(), area.top(), 14, area.height()), QStringLiteral("link"), textColor, 14);
            area.setLeft(area.left() + 18);
        }
        drawText(area, cell.label, Qt::AlignLeft);
        break;
    }
    case ColumnType::annotation:
        // Text that does not parse as a point leaves the cell blank.
        if (AnnotationPoint::tryParse(cell.text))
            paintIcon(p, QRectF(inner.left(), inner.top(), 16, inner.height()), QStringLiteral("highlight_alt"),
                      cell.locked ? kCellGrey600 : QColor(0x61, 0x61, 0x61), 16);
        break;
    }
}

// ---- dialogs --------------------------------------------------------------------------------------

Task<int> runDialog(QWidget* widget) {
    // The dialog may be destroyed with its parent while the coroutine is suspended, so it is
    // tested again before the deletion. A widget that is no dialog counts as rejected.
    QPointer<QDialog> dialog = qobject_cast<QDialog*>(widget);
    if (!dialog) co_return QDialog::Rejected;
    // Closing must not delete the dialog, because handlers of finished still read its fields; the
    // deletion is scheduled below instead.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    openDialogWindow(dialog);
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // Deferred deletion is allowed even if the dialog is still in the middle of emitting finished.
    if (dialog) dialog->deleteLater();
    co_return result;
}

namespace {
QToolButton* closeButton(QWidget* parent, const QString& tooltip) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QStringLiteral("closeButton"));
    b->setIcon(materialIcon(QStringLiteral("close")));
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    return b;
}
}  // namespace

Task<std::optional<QString>> showParagraphEditDialog(QWidget* parent, QString value, int linesCount) {
    const AppLocalizations& loc = gridLoc(parent);
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("paragraphDialog"));
    dialog->setFixedWidth(420);
    auto* layout = new QVBoxLayout(dialog);
    auto* top = new QHBoxLayout;
    top->addStretch();
    QToolButton* close = closeButton(dialog, loc.gridClose());
    top->addWidget(close);
    layout->addLayout(top);
    auto* edit = new QPlainTextEdit(dialog);
    edit->setObjectName(QStringLiteral("paragraphText"));
    edit->setPlainText(value);
    edit->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid #BDBDBD; border-radius: 4px; font-size: 14px; }"));
    // A count of zero or less gives one line. With a line spacing of 17, five lines make a height
    // of 17 * 5 + 16 = 101.
    const int lines = std::max(1, linesCount);
    edit->setFixedHeight(int(edit->fontMetrics().lineSpacing() * lines + 16));
    layout->addWidget(edit);
    layout->addSpacing(16);
    auto* ok = new QPushButton(loc.gridOk(), dialog);
    ok->setObjectName(QStringLiteral("paragraphOk"));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(ok);
    layout->addLayout(bottom);
    QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    edit->setFocus();
    QPointer<QPlainTextEdit> field = edit;
    // The text is read when the dialog closes, before runDialog deletes it.
    auto text = std::make_shared<QString>();
    // Connected before runDialog starts waiting on the same signal. Qt calls slots in the order of
    // connection, so the text is stored by the time the coroutine resumes.
    QObject::connect(dialog, &QDialog::finished, dialog, [field, text](int) {
        if (field) *text = field->toPlainText();
    });
    const int result = co_await runDialog(dialog);
    // An emptied field confirmed with OK returns an empty string, which callers must tell apart
    // from the nothing of a cancelled dialog.
    if (result != QDialog::Accepted) co_return std::nullopt;
    co_return *text;
}

// The one button that accepts is "Clear", so closing the dialog in another way gives false.
// Nothing is cleared here; the caller acts on the answer.
Task<bool> showPinnedReferenceMenu(QWidget* parent, QString label) {
    const AppLocalizations& loc = gridLoc(parent);
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("pinnedReferenceMenu"));
    dialog->setWindowTitle(label.isEmpty() ? loc.notLocated() : label);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(label.isEmpty() ? loc.notLocated() : label, dialog);
    title->setObjectName(QStringLiteral("title"));
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    auto* clear = new QPushButton(loc.gridClear(), dialog);
    clear->setObjectName(QStringLiteral("clearOption"));
    clear->setFlat(true);
    clear->setStyleSheet(QStringLiteral("color: #D32F2F; text-align: left; padding: 8px;"));
    layout->addWidget(clear);
    QObject::connect(clear, &QPushButton::clicked, dialog, &QDialog::accept);
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

Task<std::optional<CustomFileState>> showFileCellDialog(QWidget* parent, std::shared_ptr<FrontStore>, QString value,
                                                        bool locked, bool picture) {
    const AppLocalizations& loc = gridLoc(parent);
    // A locked cell without a file has nothing to view or change, so no dialog opens.
    if (locked && value.isEmpty()) co_return std::nullopt;
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(picture ? QStringLiteral("pictureCellDialog") : QStringLiteral("documentCellDialog"));
    dialog->setFixedSize(300, 250);
    auto* layout = new QVBoxLayout(dialog);
    auto* top = new QHBoxLayout;
    top->addStretch();
    QToolButton* close = closeButton(dialog, loc.gridClose());
    top->addWidget(close);
    layout->addLayout(top);
    auto* icon = new QLabel(dialog);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(materialIcon(picture ? QStringLiteral("image") : QStringLiteral("description"),
                                 QColor::fromRgba(0xFF9E9E9E), 64)
                        .pixmap(64, 64));
    layout->addWidget(icon, 1);
    auto* name = new QLabel(value.isEmpty() ? QString() : QFileInfo(value).fileName(), dialog);
    name->setObjectName(QStringLiteral("fileName"));
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    layout->addWidget(name);
    // Shared by the button handlers and the coroutine. It stays empty unless a file was removed or
    // read, which is why the dialog's result code is ignored at the end.
    auto result = std::make_shared<std::optional<CustomFileState>>();
    if (!locked) {
        auto* row = new QHBoxLayout;
        auto* choose = new QPushButton(loc.chooseFile(), dialog);
        choose->setObjectName(QStringLiteral("chooseFile"));
        auto* remove = new QPushButton(loc.removeFile(), dialog);
        remove->setObjectName(QStringLiteral("removeFile"));
        remove->setEnabled(!value.isEmpty());
        row->addWidget(choose);
        row->addWidget(remove);
        layout->addLayout(row);
        QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, result] {
            *result = CustomFileState(true, std::nullopt, std::nullopt);
            dialog->accept();
        });
        QObject::connect(choose, &QPushButton::clicked, dialog, [dialog, result, picture] {
            auto* files = new QFileDialog(dialog);
            files->setFileMode(QFileDialog::ExistingFile);
            if (picture) files->setNameFilter(QStringLiteral("*.png *.jpg *.jpeg *.gif *.bmp *.webp"));
            QObject::connect(files, &QFileDialog::fileSelected, dialog, [dialog, result](const QString& path) {
                QFile file(path);
                // A file over 33,554,432 bytes, or one that does not open, leaves the result
                // untouched and this dialog open for another choice. A file of exactly that size
                // is accepted.
                if (QFileInfo(path).size() > 33'554'432 || !file.open(QIODevice::ReadOnly)) return;
                *result = CustomFileState(true, std::nullopt, file.readAll());
                dialog->accept();
            });
            // Opens without blocking; the choice arrives later through fileSelected. As a child of
            // the cell's dialog, the file dialog is deleted with it.
            files->open();
        });
    }
    QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::reject);
    co_await runDialog(dialog);
    co_return *result;
}

ErrorMessageParts splitErrorMessage(const QString& message) {
    const QStringList parts = message.split(QStringLiteral("\n\n"));
    // "A\n\nB\n\nC" gives the body "A\n\nB" and the last part "C". A message ending in a blank
    // line gives a last part that is present but empty.
    if (parts.size() >= 2) return {parts.mid(0, parts.size() - 1).join(QStringLiteral("\n\n")), parts.last()};
    return {message, std::nullopt};
}

Task<void> showErrorMessageDialog(QWidget* parent, QString message) {
    const ErrorMessageParts parts = splitErrorMessage(message);
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("cellErrorDialog"));
    auto* layout = new QVBoxLayout(dialog);
    auto* body = new QLabel(parts.body, dialog);
    body->setObjectName(QStringLiteral("errorBody"));
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body);
    layout->addSpacing(20);
    if (parts.last) {
        auto* last = new QLabel(*parts.last, dialog);
        last->setObjectName(QStringLiteral("errorLast"));
        last->setWordWrap(true);
        last->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(last);
    }
    co_await runDialog(dialog);
}

}  // namespace gridlark::grid
