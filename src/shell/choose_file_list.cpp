#include "shell/choose_file_list.h"

#include "ui/theme.h"
#include "utils/date_formatter.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QHelpEvent>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace gridlark {

void ChooseFileModel::setEntries(const QList<SpreadsheetInfos>& answer, std::vector<qsizetype> order, bool withRoles) {
    beginResetModel();
    answer_ = answer;
    order_ = std::move(order);
    withRoles_ = withRoles;
    endResetModel();
}

int ChooseFileModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(order_.size()); }

QVariant ChooseFileModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= order_.size()) return {};
    const SpreadsheetInfos& infos = entryAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return infos.name;
    case Qt::AccessibleDescriptionRole: return infos.description;
    case Qt::UserRole: return infos.id;
    default: return {};
    }
}

namespace {

// The card's measures, those of the framed row that lists build out of widgets elsewhere: 2 px
// above and below the box, a 1 px border (2 px in the strong colour on the card that has the
// keyboard focus) with 1 px inside it, a 3 px accent stripe, then the content with 8 px at the
// sides and 4 px above and below, its lines apart by the style's layout spacing.
constexpr int kOuter = 2;
constexpr int kFrame = 1;
constexpr int kInner = 1;
constexpr int kStripe = 3;
constexpr int kSide = 8;
constexpr int kTopBottom = 4;
constexpr int kDescriptionLines = 3;
// The role badge: 8 px of padding at the sides of its text and 1 px above and below.
constexpr int kBadgePadX = 8;
constexpr int kBadgePadY = 1;

const QColor kBorder = QColor::fromRgba(0xFFE0E0E0);

QFont boldOf(QFont font) {
    font.setBold(true);
    return font;
}

}  // namespace

DescriptionHeights::DescriptionHeights(const QFont& font)
    : font_(font),
      metrics_(font),
      most_(metrics_.height() + metrics_.lineSpacing() * (kDescriptionLines - 1)),
      space_(metrics_.horizontalAdvance(QLatin1Char(' '))),
      average_(std::max(1, metrics_.averageCharWidth())) {}

DescriptionHeights& DescriptionHeights::shared(const QFont& font) {
    // Never destroyed: a font must not outlive the application, and this lives as long as the process.
    static auto* heights = new std::optional<DescriptionHeights>;
    if (!*heights || (*heights)->font_ != font) heights->emplace(font);
    return **heights;
}

int DescriptionHeights::laidOut(const QFont& font, const QString& text, int width) {
    if (text.isEmpty()) return 0;
    const QFontMetrics fm(font);
    return std::min(fm.height() + fm.lineSpacing() * (kDescriptionLines - 1),
                    fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text).height());
}

std::optional<int> DescriptionHeights::linesByWords(const QString& text, int width) {
    // Plain words: Latin letters, digits and the punctuation after which a line never breaks
    // without a space, words one space apart. Any other character may offer a break of its own.
    auto plain = [](QChar c) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            return QChar::isLetterOrNumber(u) || u == ' ' || u == '.' || u == ',' || u == ';' || u == ':' || u == '\'';
        return (u >= 0xC0 && u < 0x250 && u != 0xD7 && u != 0xF7) || (u >= 0x300 && u < 0x370);
    };
    int lines = 0;
    for (const QStringView segment : QStringView(text).split(u'\n')) {
        ++lines;
        if (segment.isEmpty()) continue;
        if (segment.front() == u' ' || segment.back() == u' ' || segment.contains(u"  ")) return std::nullopt;
        for (const QChar c : segment)
            if (!plain(c)) return std::nullopt;
        int used = -1, words = 0;
        for (const QStringView word : segment.split(u' ')) {
            auto known = words_.constFind(word.toString());
            const int advance = known != words_.cend()
                                    ? *known
                                    : *words_.insert(word.toString(), metrics_.horizontalAdvance(word.toString()));
            // Kerning between a word and a space is left out of the sums: a pixel or so a word.
            const int slack = 2 + words + 1;
            if (advance >= width - slack) return std::nullopt;
            const int next = used < 0 ? advance : used + space_ + advance;
            if (std::abs(next - width) <= slack) return std::nullopt;
            if (next < width) {
                used = next;
                ++words;
            } else {
                ++lines;
                used = advance;
                words = 1;
            }
            if (lines > kDescriptionLines) return lines;
        }
    }
    return lines;
}

std::optional<int> DescriptionHeights::known(const QString& text, int width) const {
    if (text.isEmpty()) return 0;
    const auto atWidth = heights_.constFind(width);
    if (atWidth == heights_.cend()) return std::nullopt;
    const auto found = atWidth->constFind(text);
    if (found == atWidth->cend()) return std::nullopt;
    return *found;
}

int DescriptionHeights::estimate(const QString& text, int width) const {
    if (text.isEmpty()) return 0;
    const qsizetype perLine = std::max(1, width / average_);
    int lines = 0;
    qsizetype start = 0;
    while (lines < kDescriptionLines) {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype length = (newline < 0 ? text.size() : newline) - start;
        lines += int(std::max<qsizetype>(1, (length + perLine - 1) / perLine));
        if (newline < 0) break;
        start = newline + 1;
    }
    lines = std::min(lines, kDescriptionLines);
    return metrics_.height() + metrics_.lineSpacing() * (lines - 1);
}

int DescriptionHeights::height(const QString& text, int width) {
    if (text.isEmpty()) return 0;
    auto atWidth = heights_.find(width);
    if (atWidth == heights_.end()) {
        if (heights_.size() >= 4) heights_.clear();
        atWidth = heights_.insert(width, {});
    }
    if (auto found = atWidth->constFind(text); found != atWidth->cend()) return *found;
    // What is remembered stays within some megabytes, however many spreadsheets come and go.
    if (atWidth->size() >= 200'000) atWidth->clear();
    if (words_.size() >= 200'000) words_.clear();
    const std::optional<int> lines = linesByWords(text, width);
    const int height = lines ? std::min(most_, metrics_.height() + metrics_.lineSpacing() * (*lines - 1))
                             : laidOut(font_, text, width);
    atWidth->insert(text, height);
    return height;
}

struct ChooseFileDelegate::Card {
    QRect box;
    QRect content;
    int spacing = 0;
    int topHeight = 0;
    int descriptionHeight = 0;
    int height = 0;
};

ChooseFileDelegate::ChooseFileDelegate(ChooseFileView* view, QHash<QString, QString> roleLabels)
    : QStyledItemDelegate(view), view_(view), roleLabels_(std::move(roleLabels)) {}

const ChooseFileDelegate::Measures& ChooseFileDelegate::measuresOf(const QFont& font) const {
    if (!measures_ || measures_->font != font) {
        const QFontMetrics fm(font);
        const QFontMetrics bold(boldOf(font));
        measures_ =
            Measures{font, fm.height(), bold.height(), fm.lineSpacing(),
                     std::max(0, view_->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, view_))};
        descriptionHeights_ = &DescriptionHeights::shared(font);
        rows_.clear();
    }
    return *measures_;
}

int ChooseFileDelegate::descriptionWidth() const {
    // The cards are as wide as the list less its spacing at both sides; their descriptions wrap
    // as if a scroll bar showed.
    const int width = std::max(0, view_->viewport()->width() - 2 * view_->spacing());
    const int wrapWidth = std::min(width, view_->wrapWidth());
    return std::max(1, wrapWidth - 2 * (kFrame + kInner) - kStripe - 2 * kSide);
}

int ChooseFileDelegate::descriptionHeightOf(int row, const QString& text) const {
    const int width = descriptionWidth();
    const auto count = size_t(view_->model()->rowCount());
    if (width != rowsWidth_ || rows_.size() != count) {
        rows_.assign(count, {});
        rowsWidth_ = width;
        estimated_ = 0;
        measured_.clear();
    }
    RowHeight& known = rows_[size_t(row)];
    if (known.height < 0) {
        if (const std::optional<int> exact = descriptionHeights_->known(text, width)) {
            known = {*exact, *exact};
        } else {
            known.height = descriptionHeights_->estimate(text, width);
            ++estimated_;
        }
    }
    return known.height;
}

void ChooseFileDelegate::forgetRows() {
    rows_.clear();
    rowsWidth_ = -1;
    estimated_ = 0;
    measured_.clear();
}

int ChooseFileDelegate::nextEstimated(int row) const {
    for (auto r = size_t(std::max(0, row)); r < rows_.size(); ++r)
        if (rows_[r].height >= 0 && rows_[r].exact < 0) return int(r);
    return -1;
}

int ChooseFileDelegate::measure(int first, int end, const QDeadlineTimer& deadline) {
    const auto* model = static_cast<const ChooseFileModel*>(view_->model());
    // Rows laid out at another width wait for the list to place them again.
    if (!model || !descriptionHeights_ || descriptionWidth() != rowsWidth_) return first;
    end = std::min(end, int(rows_.size()));
    int row = std::max(0, first);
    for (; row < end && estimated_ > 0; ++row) {
        RowHeight& known = rows_[size_t(row)];
        if (known.height < 0 || known.exact >= 0) continue;
        if (deadline.hasExpired()) break;
        known.exact = descriptionHeights_->height(model->entryAt(row).description, rowsWidth_);
        --estimated_;
        if (known.exact != known.height) measured_.push_back(row);
    }
    return row;
}

bool ChooseFileDelegate::takeMeasures() {
    for (const int row : measured_)
        if (size_t(row) < rows_.size()) rows_[size_t(row)].height = rows_[size_t(row)].exact;
    const bool changed = !measured_.empty();
    measured_.clear();
    return changed;
}

ChooseFileDelegate::Card ChooseFileDelegate::cardOf(const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) const {
    const auto* model = static_cast<const ChooseFileModel*>(index.model());
    const SpreadsheetInfos& infos = model->entryAt(index.row());
    const Measures& m = measuresOf(option.font);
    const int width = std::max(0, view_->viewport()->width() - 2 * view_->spacing());
    Card card;
    card.spacing = m.spacing;
    const bool badge = model->withRoles() && !infos.userPermission.isEmpty();
    card.topHeight = std::max(m.boldHeight, badge ? m.height + 2 * kBadgePadY : 0);
    const int edge = kFrame + kInner;
    card.descriptionHeight = descriptionHeightOf(index.row(), infos.description);
    int content = kTopBottom + card.topHeight + card.spacing + m.height + kTopBottom;
    if (card.descriptionHeight > 0) content += card.descriptionHeight + card.spacing;
    card.height = content + 2 * (kOuter + edge);
    const QRect item(option.rect.topLeft(), QSize(width, card.height));
    card.box = item.adjusted(0, kOuter, 0, -kOuter);
    card.content = card.box.adjusted(edge + kStripe + kSide, edge + kTopBottom, -edge - kSide, -edge - kTopBottom);
    return card;
}

ChooseFileDelegate::TopLine ChooseFileDelegate::topLineOf(const Card& card, const SpreadsheetInfos& infos,
                                                          bool withRoles, const QFontMetrics& fm) const {
    TopLine top;
    const QRect& content = card.content;
    top.name = QRect(content.left(), content.top(), content.width(), card.topHeight);
    if (withRoles && !infos.userPermission.isEmpty()) {
        top.label = roleLabels_.value(infos.userPermission, infos.userPermission);
        const int badgeWidth = fm.horizontalAdvance(top.label) + 2 * kBadgePadX;
        top.badge = QRect(content.right() + 1 - badgeWidth, content.top(), badgeWidth, card.topHeight);
        top.name.setRight(top.badge.left() - 1 - card.spacing);
    }
    return top;
}

bool ChooseFileDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (!event || event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The full name shows over the name only, as long names are cut there.
    const auto* model = static_cast<const ChooseFileModel*>(index.model());
    const SpreadsheetInfos& infos = model->entryAt(index.row());
    const TopLine top = topLineOf(cardOf(option, index), infos, model->withRoles(), QFontMetrics(option.font));
    if (top.name.contains(event->pos()))
        QToolTip::showText(event->globalPos(), infos.name, view->viewport(), top.name);
    else
        QToolTip::hideText();
    return true;
}

QSize ChooseFileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!index.isValid()) return {};
    return QSize(0, cardOf(option, index).height);
}

void ChooseFileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!index.isValid()) return;
    const auto* model = static_cast<const ChooseFileModel*>(index.model());
    const SpreadsheetInfos& infos = model->entryAt(index.row());
    const Card card = cardOf(option, index);
    p->save();

    // The list's own selection and focus look, which shows around the card.
    QStyleOptionViewItem under = option;
    initStyleOption(&under, index);
    under.text.clear();
    under.features &= ~QStyleOptionViewItem::HasDisplay;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &under, p, option.widget);

    // The box: white, right-hand corners rounded, a stronger border on the card with the focus.
    const bool focused = option.state & QStyle::State_HasFocus;
    const int border = focused ? 2 : kFrame;
    const QRectF outline = QRectF(card.box).adjusted(border / 2.0, border / 2.0, -border / 2.0, -border / 2.0);
    QPainterPath path;
    // A radius of 6 at the box's outer edge, so somewhat less along the middle of the border.
    const qreal r = 6 - border / 2.0;
    path.moveTo(outline.topLeft());
    path.lineTo(outline.right() - r, outline.top());
    path.arcTo(QRectF(outline.right() - 2 * r, outline.top(), 2 * r, 2 * r), 90, -90);
    path.lineTo(outline.right(), outline.bottom() - r);
    path.arcTo(QRectF(outline.right() - 2 * r, outline.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(outline.left(), outline.bottom());
    path.closeSubpath();
    p->setRenderHint(QPainter::Antialiasing);
    p->fillPath(path, Qt::white);
    p->strokePath(path,
                  QPen(focused ? theme::topTextColor() : kBorder, border, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));

    // The accent stripe: too narrow for its rounded corners to show.
    p->fillRect(QRect(card.box.left() + kFrame + kInner, card.box.top() + kFrame + kInner, kStripe,
                      card.box.height() - 2 * (kFrame + kInner)),
                QApplication::palette().color(QPalette::Highlight));
    p->setRenderHint(QPainter::Antialiasing, false);

    const QColor text = option.palette.color(QPalette::WindowText);
    const QFontMetrics fm(option.font);
    const QRect content = card.content;
    int y = content.top();

    // First line: the name, and the role badge at its right.
    const TopLine top = topLineOf(card, infos, model->withRoles(), fm);
    if (!top.label.isEmpty()) {
        const bool owner = infos.userPermission == QLatin1String("OWNER");
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(Qt::NoPen);
        p->setBrush(owner ? QColor(0xE1, 0xBE, 0xE7) : QColor(0xE0, 0xE0, 0xE0));
        p->drawRoundedRect(QRectF(top.badge), 6, 6);
        p->setRenderHint(QPainter::Antialiasing, false);
        p->setFont(option.font);
        p->setPen(owner ? QColor(0x4A, 0x14, 0x8C) : QColor(0x42, 0x42, 0x42));
        p->drawText(top.badge.adjusted(kBadgePadX, kBadgePadY, -kBadgePadX, -kBadgePadY),
                    Qt::AlignLeft | Qt::AlignVCenter, top.label);
    }
    const QRect nameRect = top.name;
    const QFont bold = boldOf(option.font);
    p->setFont(bold);
    p->setPen(text);
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(bold).elidedText(infos.name, Qt::ElideRight, nameRect.width()));
    y += card.topHeight + card.spacing;
    p->setFont(option.font);

    // The description, on at most three lines, the last one cut with "…" when more follows.
    if (card.descriptionHeight > 0) {
        p->setPen(theme::mutedTextColor());
        const QRect area(content.left(), y, content.width(), card.descriptionHeight);
        QString description = infos.description;
        description.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(description, option.font);
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(wrap);
        layout.beginLayout();
        QList<QPair<int, int>> lines;
        // As many lines as the card has room for: a list without its scroll bar has more width.
        const int room = std::max(1, (area.height() + fm.leading()) / fm.lineSpacing());
        while (lines.size() < std::min(room, kDescriptionLines)) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(area.width());
            lines.append({line.textStart(), line.textLength()});
        }
        layout.endLayout();
        const int lineHeight = fm.lineSpacing();
        int top = area.top() + std::max(0, (area.height() - int(lines.size()) * lineHeight + fm.leading()) / 2);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const bool last = i + 1 == lines.size();
            QString part = last ? description.mid(lines[i].first) : description.mid(lines[i].first, lines[i].second);
            part.replace(QChar::LineSeparator, QLatin1Char(' '));
            if (last) part = fm.elidedText(part.trimmed(), Qt::ElideRight, area.width());
            p->drawText(QRect(area.left(), top, area.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        part.trimmed());
            top += lineHeight;
        }
        y += card.descriptionHeight + card.spacing;
    }

    // Last line: the update time at the left, the owner's e-mail at the right.
    p->setPen(text);
    const QRect bottom(content.left(), y, content.width(), fm.height());
    const QString date = DateFormatter::formatUtcDate(infos.revisionTime);
    p->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter, date);
    const int dateWidth = date.isEmpty() ? 0 : fm.horizontalAdvance(date) + card.spacing;
    p->drawText(bottom.adjusted(dateWidth, 0, 0, 0), Qt::AlignRight | Qt::AlignVCenter,
                fm.elidedText(infos.ownerUserMail, Qt::ElideRight, std::max(0, bottom.width() - dateWidth)));
    p->restore();
}

ChooseFileView::ChooseFileView(QWidget* parent) : QListView(parent) {
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSpacing(2);
    setUniformItemSizes(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    refine_.setInterval(0);
    connect(&refine_, &QTimer::timeout, this, &ChooseFileView::refineSlice);
    resumeRefining_.setSingleShot(true);
    resumeRefining_.setInterval(kQuietBeforeRefining);
    connect(&resumeRefining_, &QTimer::timeout, &refine_, qOverload<>(&QTimer::start));
}

ChooseFileDelegate* ChooseFileView::cards() const { return dynamic_cast<ChooseFileDelegate*>(itemDelegate()); }

bool ChooseFileView::estimating() const {
    const ChooseFileDelegate* delegate = cards();
    return delegate && delegate->estimating();
}

int ChooseFileView::firstRowEndingBelow(int y) const {
    // The cards lie one under the other: the first one whose bottom reaches `y` is found by halves.
    int low = 0;
    int high = model() ? model()->rowCount() : 0;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (visualRect(model()->index(middle, 0)).bottom() >= y)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

void ChooseFileView::reset() {
    if (ChooseFileDelegate* delegate = cards()) delegate->forgetRows();
    QListView::reset();
}

void ChooseFileView::doItemsLayout() {
    {
        const QScopedValueRollback guard(settling_, true);
        QListView::doItemsLayout();
    }
    if (settling_ || !estimating()) return;
    settleInSight();
    if (estimating()) refine_.start();
}

void ChooseFileView::settleInSight() {
    ChooseFileDelegate* delegate = cards();
    if (!delegate || !model()) return;
    const QScopedValueRollback guard(settling_, true);
    // Cards that take their exact heights may bring others into sight: a few rounds settle them.
    for (int round = 0; round < 3; ++round) {
        const int reach = std::max(1, viewport()->height());
        delegate->measure(firstRowEndingBelow(-reach), firstRowEndingBelow(2 * reach) + 1, QDeadlineTimer::Forever);
        if (!delegate->takeMeasures()) break;
        placeAgain();
    }
}

void ChooseFileView::placeAgain() {
    const int count = model()->rowCount();
    const int anchor = firstRowEndingBelow(0);
    const int top = anchor < count ? visualRect(model()->index(anchor, 0)).top() : 0;
    QListView::doItemsLayout();
    if (anchor < count) {
        const int moved = visualRect(model()->index(anchor, 0)).top() - top;
        if (moved != 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
    }
    viewport()->update();
}

void ChooseFileView::refineSlice() {
    ChooseFileDelegate* delegate = cards();
    if (!delegate || !model() || settling_) {
        refine_.stop();
        return;
    }
    // A few milliseconds at a time, so that the list answers at once meanwhile. Rows that cannot
    // be measured now (a new width not laid out yet) wait for the next layout, which starts again.
    const int from = delegate->nextEstimated(0);
    const int reached = delegate->measure(from, model()->rowCount(), QDeadlineTimer(4));
    if (delegate->estimating() && reached > from) return;
    refine_.stop();
    if (delegate->estimating()) return;
    const QScopedValueRollback guard(settling_, true);
    if (delegate->takeMeasures()) placeAgain();
}

void ChooseFileView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // The cards around the one to show are measured first, so that it lands where asked.
    ChooseFileDelegate* delegate = cards();
    if (index.isValid() && !settling_ && delegate && delegate->estimating()) {
        const QScopedValueRollback guard(settling_, true);
        const QRect at = visualRect(index);
        const int reach = 2 * std::max(1, viewport()->height());
        delegate->measure(firstRowEndingBelow(at.top() - reach), firstRowEndingBelow(at.bottom() + reach) + 1,
                          QDeadlineTimer::Forever);
        if (delegate->takeMeasures()) placeAgain();
    }
    QListView::scrollTo(index, hint);
}

void ChooseFileView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    if (!settling_ && estimating()) settleInSight();
    // While the list scrolls, each turn of the loop paints the cards: a measuring slice in the same
    // turn would hold the next step up by its length, more so when the machine is busy. The idle
    // measuring waits until the scrolling stops.
    if (refine_.isActive() || resumeRefining_.isActive()) {
        refine_.stop();
        resumeRefining_.start();
    }
}

void ChooseFileView::setCurrentRow(int row) {
    if (!model() || row < 0 || row >= model()->rowCount()) return;
    setCurrentIndex(model()->index(row, 0));
}

int ChooseFileView::wrapWidth() const {
    // The room beside a scroll bar, whether it shows or not: a scroll bar that comes or goes
    // changes no card's height, so it neither lays the cards out again nor measures them again.
    return width() - 2 * frameWidth() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 2 * spacing();
}

void ChooseFileView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // The descriptions wrap at the new width: the cards take their new heights.
    if (wrapWidth() != laidOutWidth_) {
        laidOutWidth_ = wrapWidth();
        scheduleDelayedItemsLayout();
    }
}

}  // namespace gridlark
