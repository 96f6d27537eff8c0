/*
 * Lets the user walk from a sheet through its links, one combo box per level, and returns the
 * chosen column or sheet path as expression text. ColumnWalk holds the state; ValueColumnDialog
 * draws it. fillChoices encodes each entry as a "kind:..." string, a pick goes through chosen to
 * ColumnWalk::choose, and rebuildLevels then redraws all levels from the walk. Insert stores
 * buildExpression's text before closing, and showValueColumnDialog waits for closedOnce to read
 * it.
 */
#include "data_editor/expressions/value_column_dialog.h"

#include "data_editor/expressions/sheet_relations.h"
#include "filters/expression_label_translator.h"
#include "l10n/app_localizations.h"
#include "model/sheet.h"
#include "ui/dialog_support.h"
#include "ui/eliding_combo_box.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace gridlark {

namespace {

// These two serve both as a level's direction and as the kind before the first colon of an entry's
// value, so the two uses must stay equal.
const QString kIncoming = QStringLiteral("incoming");
const QString kOutgoing = QStringLiteral("outgoing");
const QString kHeaderSheets = QStringLiteral("_header_sheets");
const QString kHeaderColumns = QStringLiteral("_header_columns");
constexpr int kIndent = 16;

bool isHeader(const QString& value) { return value.startsWith(QLatin1String("_header_")); }

// Entries under a heading are drawn indented in the open list; the closed field shows the
// chosen text as is.
class IndentedEntries : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem shifted(option);
        // Headings have no item flags, so the style paints them with the Disabled colours; that is
        // the group to override.
        if (isHeader(index.data(Qt::UserRole).toString())) {
            // Not choosable, yet a heading to read rather than a greyed-out entry.
            shifted.palette.setColor(QPalette::Disabled, QPalette::Text, theme::headingColor());
            shifted.palette.setColor(QPalette::Disabled, QPalette::WindowText, theme::headingColor());
        } else {
            shifted.rect.adjust(kIndent, 0, 0, 0);
        }
        QStyledItemDelegate::paint(painter, shifted, index);
    }
};

// The text is what the list shows; the value is the item data that ColumnWalk::choose parses.
struct Entry {
    QString text;
    QString value;
};

}  // namespace

// ---- ColumnWalk ------------------------------------------------------------------------------

ColumnWalk::ColumnWalk(std::shared_ptr<const MetaDatas> metadatas, QString sheet) : metadatas_(std::move(metadatas)) {
    // The start level has no direction. choose keeps at least this level, so levels_ is never
    // empty and front() can be used freely.
    levels_.append(ColumnLevel{std::move(sheet), std::nullopt, std::nullopt, QString()});
}

// Rebuilds the exact string fillChoices stored for the entry, so that findData can select it
// again. A link is recorded in the following level, hence the look ahead: a next level orders
// reached by its column customer gives "incoming:orders:customer".
std::optional<QString> ColumnWalk::chosenValue(int i) const {
    if (i < 0 || i >= levels_.size()) return std::nullopt;
    const ColumnLevel& level = levels_[i];
    if (i + 1 < levels_.size()) {
        const ColumnLevel& next = levels_[i + 1];
        if (next.direction == kIncoming)
            return QStringLiteral("incoming:") + next.sheet + QLatin1Char(':') + next.linkColumn.value_or(QString());
        if (next.direction == kOutgoing)
            return QStringLiteral("outgoing:") + level.column.value_or(QString()) + QLatin1Char(':') + next.sheet;
    }
    if (!level.column) return std::nullopt;
    return QStringLiteral("column:") + *level.column;
}

// Applies an entry's value to level i and drops every deeper level, since those hung on the
// earlier choice. "outgoing:customer:customers" sets column customer here and appends a level for
// customers. A value without a colon or with another kind changes nothing.
void ColumnWalk::choose(int i, const QString& value) {
    if (i < 0 || i >= levels_.size()) return;
    const int colon = value.indexOf(QLatin1Char(':'));
    if (colon < 0) return;
    const QString kind = value.left(colon);
    const QStringList parts = value.mid(colon + 1).split(QLatin1Char(':'));
    if (kind == QLatin1String("column")) {
        levels_[i].column = value.mid(colon + 1);
        levels_.resize(i + 1);
    } else if (kind == kIncoming) {
        // An incoming link's column belongs to the other sheet and is kept in the new level's
        // linkColumn, so this level has no column of its own. An outgoing link's column does
        // belong here and is stored below.
        levels_[i].column.reset();
        levels_.resize(i + 1);
        levels_.append(ColumnLevel{parts.value(0), parts.size() > 1 ? std::optional<QString>(parts[1]) : std::nullopt,
                                   std::nullopt, kIncoming});
    } else if (kind == kOutgoing) {
        levels_[i].column = parts.value(0);
        levels_.resize(i + 1);
        levels_.append(ColumnLevel{parts.value(1), std::nullopt, std::nullopt, kOutgoing});
    }
}

// A followed link is insertable by itself, as a path to the sheet; on the start level alone a
// column must be chosen.
bool ColumnWalk::canInsert() const { return levels_.size() > 1 || levels_.front().column.has_value(); }

// A single level gives the plain column code. Otherwise the start sheet is left out and each later
// level adds a hop: from orders through column customer to customers, then column name, gives
// #customers.name, or #customers['customer'].name when several columns link the two sheets.
QString ColumnWalk::buildExpression() const {
    if (levels_.size() == 1) return levels_.front().column.value_or(QString());
    const SheetRelations relations(*metadatas_);
    QString result;
    for (int i = 1; i < levels_.size(); ++i) {
        const ColumnLevel& level = levels_[i];
        if (level.sheet.isEmpty()) continue;
        result += QLatin1Char('#') + level.sheet;
        std::optional<QString> key;
        if (level.direction == kIncoming)
            key = level.linkColumn;
        else if (level.direction == kOutgoing)
            key = levels_[i - 1].column;
        if (key && relations.relationNeedsKey(levels_[i - 1].sheet, level.sheet))
            result += QStringLiteral("['") + *key + QStringLiteral("']");
        // Only the last level's column is the destination. On an earlier level it is the outgoing
        // link, already used for the next hop's key.
        if (i == levels_.size() - 1 && level.column) result += QLatin1Char('.') + *level.column;
    }
    return result;
}

// ---- ValueColumnDialog -----------------------------------------------------------------------

ValueColumnDialog::ValueColumnDialog(std::shared_ptr<const MetaDatas> metadatas, QString sheet,
                                     const AppLocalizations& localizations, QWidget* parent)
    : QDialog(parent),
      metadatas_(std::move(metadatas)),
      localizations_(lookupAppLocalizations(localizations.localeName())),
      walk_(metadatas_, std::move(sheet)) {
    setObjectName(QStringLiteral("valueColumnDialog"));
    setWindowTitle(localizations_->exprEditorColumn());
    auto* v = new QVBoxLayout(this);
    auto* title = new QLabel(localizations_->exprEditorColumn(), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    v->addWidget(title);
    area_ = new QScrollArea(this);
    area_->setObjectName(QStringLiteral("columnDialogLevels"));
    area_->setWidgetResizable(true);
    area_->setFixedHeight(kAreaHeight);
    area_->setFrameShape(QFrame::NoFrame);
    v->addWidget(area_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(localizations_->exprEditorCancel(), this);
    cancel->setObjectName(QStringLiteral("columnDialogCancel"));
    insert_ = new QPushButton(localizations_->exprEditorInsertReplace(), this);
    insert_->setObjectName(QStringLiteral("columnDialogInsert"));
    insert_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(insert_);
    v->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(insert_, &QPushButton::clicked, this, [this] {
        if (!walk_.canInsert()) return;
        // Stored before accept(), because closing emits closedOnce and the waiting task then reads
        // the result.
        result_ = walk_.buildExpression();
        accept();
    });
    // Long sheet and column labels are cut in the closed field, so the dialog can get narrow.
    setMinimumWidth(qMin(minimumSizeHint().width(), 300));
    // Comes last because it uses both area_ and insert_.
    rebuildLevels();
}

ValueColumnDialog::~ValueColumnDialog() = default;

// Makes one translator per sheet on first use and keeps it for later rebuilds. The map holds
// shared pointers, so the returned reference stays valid when more sheets are added.
ExpressionLabelTranslator& ValueColumnDialog::translatorFor(const QString& sheet) {
    std::shared_ptr<ExpressionLabelTranslator>& t = translators_[sheet];
    if (!t) t = std::make_shared<ExpressionLabelTranslator>(metadatas_, sheet);
    return *t;
}

void ValueColumnDialog::rebuildLevels() {
    // Taking the pane out first matters: setWidget would delete the old one at once. Taking it
    // also passes ownership here, so it has to be deleted by hand.
    if (QWidget* old = area_->takeWidget()) {
        // The sender of the choice being handled may live in it.
        old->hide();
        old->deleteLater();
    }
    levelsPane_ = new QWidget();
    auto* v = new QVBoxLayout(levelsPane_);
    const QList<ColumnLevel>& levels = walk_.levels();
    for (int i = 0; i < levels.size(); ++i) {
        if (i > 0) {
            auto* line = new QFrame(levelsPane_);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            v->addWidget(line);
            const auto it = metadatas_->descriptors.find(levels[i].sheet);
            auto* heading = new QLabel(
                (it == metadatas_->descriptors.end() ? levels[i].sheet : it->second.label) + QLatin1Char(':'),
                levelsPane_);
            heading->setObjectName(QStringLiteral("levelHeading:") + QString::number(i));
            v->addWidget(heading);
        }
        auto* caption = new QLabel(localizations_->exprEditorChooseSheetColumn(), levelsPane_);
        v->addWidget(caption);
        auto* box = new ElidingComboBox(levelsPane_);
        box->setObjectName(QStringLiteral("columnChoice:") + QString::number(i));
        box->setAccessibleName(caption->text());
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(8);
        box->setItemDelegate(new IndentedEntries(box));
        fillChoices(box, levels[i].sheet);
        const std::optional<QString> chosenValue = walk_.chosenValue(i);
        // A combo box makes an entry current by itself when its first items arrive; -1 clears
        // that, so an undecided level shows no choice.
        box->setCurrentIndex(chosenValue ? box->findData(*chosenValue) : -1);
        // activated fires for the user's picks only, so restoring the index above does not start
        // another rebuild.
        connect(box, &QComboBox::activated, this,
                [this, i, box](int index) { chosen(i, box->itemData(index).toString()); });
        v->addWidget(box);
    }
    v->addStretch(1);
    area_->setWidget(levelsPane_);
    insert_->setEnabled(walk_.canInsert());
}

// Lists the links of the sheet, incoming and outgoing sorted together, and then its columns, each
// group under a heading that is left out when the group is empty.
void ValueColumnDialog::fillChoices(QComboBox* box, const QString& sheet) {
    const SheetRelations relations(*metadatas_);
    ExpressionLabelTranslator& translator = translatorFor(sheet);
    QList<Entry> sheets;
    for (const auto& [other, columns] : relations.sheetsReferencing(sheet)) {
        const bool needsKey = relations.relationNeedsKey(sheet, other);
        for (const QString& column : columns) {
            const QString path = QLatin1Char('#') + other +
                                 (needsKey ? QStringLiteral("['") + column + QStringLiteral("']") : QString());
            // The value names the link column even when the label has no key, so the walk knows
            // which link was taken.
            sheets.append(
                Entry{translator.toLabels(path), QStringLiteral("incoming:") + other + QLatin1Char(':') + column});
        }
    }
    for (const auto& [column, target] : relations.outgoingReferences(sheet)) {
        if (!relations.hasSheet(target)) continue;
        const QString path =
            QLatin1Char('#') + target +
            (relations.relationNeedsKey(sheet, target) ? QStringLiteral("['") + column + QStringLiteral("']")
                                                       : QString());
        // Column first and target second, the reverse of the incoming form; choose and chosenValue
        // rely on this order.
        sheets.append(
            Entry{translator.toLabels(path), QStringLiteral("outgoing:") + column + QLatin1Char(':') + target});
    }
    std::stable_sort(sheets.begin(), sheets.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });

    QList<Entry> columns;
    for (const auto& [code, label] : relations.sheetColumns(sheet))
        columns.append(Entry{translator.columnToken(sheet, code), QStringLiteral("column:") + code});
    // Braces are ignored, so {Unit price} sorts between Total and Weight; compared as is, "{"
    // would put it after all plain letters.
    std::stable_sort(columns.begin(), columns.end(), [](const Entry& a, const Entry& b) {
        return QString(a.text).remove(QLatin1Char('{')) < QString(b.text).remove(QLatin1Char('{'));
    });

    // A combo box's default model is a QStandardItemModel, which gives access to the font and
    // flags of single items.
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    const auto heading = [&](const QString& text, const QString& value) {
        box->addItem(text, value);
        QStandardItem* item = model->item(box->count() - 1);
        QFont bold = box->font();
        bold.setBold(true);
        item->setFont(bold);
        // Without flags the heading can be neither highlighted nor picked.
        item->setFlags(Qt::NoItemFlags);
    };
    if (!sheets.isEmpty()) {
        heading(localizations_->exprEditorSheets(), kHeaderSheets);
        for (const Entry& e : sheets) box->addItem(e.text, e.value);
    }
    if (!columns.isEmpty()) {
        heading(localizations_->exprEditorColumns(), kHeaderColumns);
        for (const Entry& e : columns) box->addItem(e.text, e.value);
    }
}

void ValueColumnDialog::chosen(int level, const QString& value) {
    if (value.isEmpty() || isHeader(value)) return;
    walk_.choose(level, value);
    rebuildLevels();
    // Waits for the event loop, so the scroll starts after the current choice has been handled;
    // with the dialog as context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, &ValueColumnDialog::scrollToEnd);
}

// Accepting and rejecting both end here. The flag is set before the base call, so a repeated or
// nested done(), such as a reject when the screen goes away, cannot emit closedOnce twice.
void ValueColumnDialog::done(int r) {
    const bool first = !closed_;
    closed_ = true;
    QDialog::done(r);
    if (first) emit closedOnce();
}

void ValueColumnDialog::scrollToEnd() {
    // The new levels' size reaches the scroll bar through the pane's pending layout request.
    if (levelsPane_) {
        levelsPane_->layout()->activate();
        QCoreApplication::sendPostedEvents(levelsPane_, QEvent::LayoutRequest);
    }
    QScrollBar* bar = area_->verticalScrollBar();
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(kScrollMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(bar->value());
    // Read after the layout pass above; the earlier maximum would stop the scroll short of the new
    // level.
    animation->setEndValue(bar->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Shows the dialog and resumes when it closes, giving the expression text, or nothing when it was
// closed without inserting.
Task<std::optional<QString>> showValueColumnDialog(QWidget* screen, std::shared_ptr<const MetaDatas> metadatas,
                                                   QString sheet) {
    static const AppLocalizationsEn english;
    const AppLocalizations* l = screen ? AppLocalizations::of(screen) : nullptr;
    // Not the screen's child: were the screen to delete it, this task would never resume.
    QPointer<ValueColumnDialog> dialog =
        new ValueColumnDialog(std::move(metadatas), std::move(sheet), l ? *l : english);
    if (screen) {
        if (QWidget* window = screen->window(); window && window->windowHandle()) {
            // Forces the native window into being; before that windowHandle() is null. The
            // transient parent then ties the dialog to the screen's window without giving it
            // ownership.
            dialog->winId();
            dialog->windowHandle()->setTransientParent(window->windowHandle());
        }
        // A vanishing screen closes the dialog as a cancel, so the task below still resumes.
        QObject::connect(screen, &QObject::destroyed, dialog.data(), &QDialog::reject);
    }
    dialog->setWindowModality(Qt::ApplicationModal);
    openDialogWindow(dialog);
    co_await qCoro(dialog.data(), &ValueColumnDialog::closedOnce);
    // The pointer is null if the dialog was deleted before the task resumed, which counts as a
    // cancel.
    if (!dialog) co_return std::nullopt;
    std::optional<QString> result = dialog->insertion();
    // The dialog has no parent to free it. Deletion is deferred because the task may be resuming
    // from inside the dialog's own signal.
    dialog->deleteLater();
    co_return result;
}

}  // namespace gridlark
