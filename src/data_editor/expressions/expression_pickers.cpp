/*
 * Shows the two pick-one dialogs, for functions and for operators, and turns each into a task that
 * ends with the chosen text or with nothing. Both list their entries as flat buttons walked with
 * the arrow keys; a click stores the text and accepts the dialog. The function dialog can also
 * open a details pane, which sits beside or under the list according to the width. The dialogs
 * have no parent: the task that shows one reads the choice after it has finished and then deletes
 * it, so the choice has to be stored before the dialog is accepted.
 */
#include "data_editor/expressions/expression_pickers.h"

#include "filters/expression_action.h"
#include "filters/expression_catalogue.h"
#include "ui/icons.h"
#include "ui/dialog_support.h"
#include "ui/theme.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <qcoro/qcorosignal.h>

namespace gridlark {

namespace {

// A lower bound for the function list, which grows when the longest name needs more.
constexpr int kListWidth = 220;
constexpr int kDetailsWidth = 360;
constexpr int kPickerHeight = 420;
// Narrower than this, open details go under the list instead of beside it.
constexpr int kSideBySideWidth = 520;

QFont boldFont(const QWidget* w, qreal scale = 1.0) {
    QFont f = w->font();
    f.setBold(true);
    if (scale != 1.0) f.setPointSizeF(f.pointSizeF() * scale);
    return f;
}

QFont monospaceFont() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

QFrame* divider(QWidget* parent, QFrame::Shape shape) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The rows of a picker answer Up and Down by moving the focus to the previous or next row, so
// that the list is walked with the arrows and Enter chooses the focused row.
class RowKeys : public QObject {
public:
    explicit RowKeys(QObject* parent) : QObject(parent) {}
    // The order of the calls is the order in which the arrows walk the rows.
    void add(QPushButton* row) {
        rows_.append(row);
        row->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // False hands the event on to the button, which Enter and Space need.
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Up && key != Qt::Key_Down) return false;
        const qsizetype at = rows_.indexOf(static_cast<QPushButton*>(watched));
        const qsizetype next = at + (key == Qt::Key_Down ? 1 : -1);
        // At either end the key is consumed without a move: with three rows, Down on index 2 gives
        // 3, which is past the end. Passed on, the key would let the button move the focus by
        // itself.
        if (at < 0 || next < 0 || next >= rows_.size()) return true;
        rows_[next]->setFocus(Qt::TabFocusReason);
        return true;
    }

private:
    QList<QPushButton*> rows_;
};

// A full-width flat row that reads as a list entry; the focused row is outlined, the marked one
// (the function whose details are open) tinted.
QPushButton* rowButton(const QString& text, const QFont& font, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    // The transparent border takes up its pixel from the start, so the text does not shift when
    // focus colours it. The marked rule matches a dynamic property that rebuildDetails sets.
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; border: 1px solid transparent;"
                                    " border-radius: 4px; }"
                                    "QPushButton:hover { background: %1; }"
                                    "QPushButton:focus { border-color: %2; }"
                                    "QPushButton[marked=\"true\"] { background: %3; border-left: 3px solid %2; }")
                         .arg(theme::topBackgroundColor().name(), theme::topUnderlineColor().name(),
                              theme::warningTintColor().name()));
    return b;
}

QDialogButtonBox* cancelButtons(QDialog* dialog, const AppLocalizations& l) {
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* cancel = buttons->addButton(l.exprEditorCancel(), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("pickerCancel"));
    // Otherwise Enter could press Cancel as the dialog's default button.
    cancel->setAutoDefault(false);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// Makes a separate catalogue in the screen's language, or in English when there is no screen or it
// has none, so the dialog does not depend on the screen's own object.
std::unique_ptr<AppLocalizations> pickerCatalogueOf(const QWidget* screen) {
    const AppLocalizations* l = screen ? AppLocalizations::of(screen) : nullptr;
    return lookupAppLocalizations(l ? l->localeName() : QStringLiteral("en"));
}

// Shows the dialog above the screen's window without making it its child: were the screen to
// delete it, the awaiting task would never resume. Going with the screen closes it instead.
Task<void> openOver(QWidget* screen, QPointer<QDialog> dialog) {
    if (screen) {
        if (QWidget* window = screen->window(); window && window->windowHandle()) {
            // Asking for the id creates the native window; before that windowHandle() is null and
            // has no transient parent to set.
            dialog->winId();
            dialog->windowHandle()->setTransientParent(window->windowHandle());
        }
        // reject ends the dialog with finished, so a screen that goes away resumes the waiting
        // task as Cancel does.
        const QMetaObject::Connection goneWithScreen =
            QObject::connect(screen, &QObject::destroyed, dialog.data(), &QDialog::reject);
        // Closed once is enough: a second finished (the screen going before the awaiting task
        // resumes) would resume the task a second time, after its frame is gone.
        QObject::connect(dialog.data(), &QDialog::finished, dialog.data(),
                         [goneWithScreen] { QObject::disconnect(goneWithScreen); });
    }
    // Set before the dialog is opened, because a change of modality has no effect on a window
    // already shown.
    dialog->setWindowModality(Qt::ApplicationModal);
    openDialogWindow(dialog);
    co_await qCoro(dialog.data(), &QDialog::finished);
}

}  // namespace

// Keeps a catalogue of its own, made from the locale name, because the details pane reads texts
// after the caller's object may be gone. The list is built once here; the pane stays hidden until
// a help button is clicked.
FunctionPickerDialog::FunctionPickerDialog(OrderedMap<QString, FunctionDef> functions, QStringList names,
                                           const AppLocalizations& localizations, QWidget* parent)
    : QDialog(parent),
      functions_(std::move(functions)),
      localizations_(lookupAppLocalizations(localizations.localeName())) {
    setWindowTitle(localizations_->exprEditorFunction());
    setObjectName(QStringLiteral("functionPicker"));
    auto* outer = new QVBoxLayout(this);
    body_ = new QBoxLayout(QBoxLayout::LeftToRight);
    outer->addLayout(body_, 1);

    listScroll_ = new QScrollArea(this);
    listScroll_->setObjectName(QStringLiteral("functionList"));
    listScroll_->setWidgetResizable(true);
    listScroll_->setFrameShape(QFrame::NoFrame);
    listScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(listScroll_);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    const QIcon help = Icons::icon(IconRole::helpOutline);
    auto* keys = new RowKeys(this);
    for (const QString& name : names) {
        auto* row = new QWidget(list);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* pick = rowButton(name, boldFont(this), row);
        pick->setObjectName(QStringLiteral("functionRow:") + name);
        pick->setAutoDefault(true);
        connect(pick, &QPushButton::clicked, this, [this, name] { choose(name); });
        keys->add(pick);
        auto* info = new QToolButton(row);
        info->setObjectName(QStringLiteral("functionHelp:") + name);
        info->setIcon(help);
        info->setAutoRaise(true);
        // A click flips the check mark by itself; rebuildDetails then sets it to match the pane
        // that is open.
        info->setCheckable(true);
        info->setToolTip(localizations_->exprEditorFunctionDetails());
        info->setCursor(Qt::PointingHandCursor);
        connect(info, &QToolButton::clicked, this, [this, name] { toggleDetails(name); });
        rowLayout->addWidget(pick, 1);
        rowLayout->addWidget(info);
        listLayout->addWidget(row);
        rows_.insert(name, Row{pick, info});
    }
    listLayout->addStretch(1);
    listScroll_->setWidget(list);
    // Room for the longest name, its help button and the scroll bar beside them.
    listWidth_ = qMax(kListWidth, list->sizeHint().width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4);
    body_->addWidget(listScroll_);

    divider_ = divider(this, QFrame::VLine);
    body_->addWidget(divider_);
    details_ = new QScrollArea(this);
    details_->setObjectName(QStringLiteral("functionDetails"));
    details_->setWidgetResizable(true);
    details_->setFrameShape(QFrame::NoFrame);
    details_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->addWidget(details_, 1);
    divider_->hide();
    details_->hide();
    outer->addWidget(cancelButtons(this, *localizations_));
    arrange();
    resize(listWidth_ + 24, kPickerHeight);
}

// Lays out from the current width and the visibility of the details, so it has to run after either
// changes. With open details a width of 600 keeps both side by side, while 500 is under 520 and
// stacks them.
void FunctionPickerDialog::arrange() {
    // isVisibleTo answers as if the dialog were shown, so this also works in the constructor.
    const bool open = details_->isVisibleTo(this);
    const bool sideBySide = !open || width() >= kSideBySideWidth;
    body_->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    divider_->setFrameShape(sideBySide ? QFrame::VLine : QFrame::HLine);
    // Beside the details the list keeps its width; alone, or above them, it takes the dialog's.
    listScroll_->setMinimumWidth(open && sideBySide ? listWidth_ : 0);
    // Equal minimum and maximum pin the list's width; its stretch of 0 then leaves the spare room
    // to the details.
    listScroll_->setMaximumWidth(open && sideBySide ? listWidth_ : QWIDGETSIZE_MAX);
    body_->setStretchFactor(listScroll_, open && sideBySide ? 0 : 1);
}

void FunctionPickerDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    arrange();
}

void FunctionPickerDialog::toggleDetails(const QString& name) {
    // The help button of the open function closes the pane; another one moves it to that function.
    // With nothing open the comparison is false.
    if (openDetails_ == name)
        openDetails_.reset();
    else
        openDetails_ = name;
    rebuildDetails();
}

void FunctionPickerDialog::choose(const QString& text) {
    // Stored first: accept emits finished, on which the waiting task resumes and reads the choice.
    chosen_ = text;
    accept();
}

void FunctionPickerDialog::rebuildDetails() {
    // A name listed without a definition counts as closed, which also keeps functions_.at below
    // from being asked for a missing name.
    const bool open = openDetails_ && functions_.contains(*openDetails_);
    for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
        const bool marked = open && it.key() == *openDetails_;
        it->help->setChecked(marked);
        if (it->pick->property("marked").toBool() != marked) {
            it->pick->setProperty("marked", marked);
            // Style sheet rules on a property are not checked again when it changes, so the row is
            // polished anew. Rows whose mark stays the same skip this.
            it->pick->style()->unpolish(it->pick);
            it->pick->style()->polish(it->pick);
        }
    }
    divider_->setVisible(open);
    details_->setVisible(open);
    // takeWidget gives up ownership, so the old pane is deleted here; with no pane it returns null
    // and the delete does nothing.
    delete details_->takeWidget();
    if (!open) {
        arrange();
        // Back to the width of the list alone; the current height stays.
        resize(listWidth_ + 24, height());
        return;
    }
    const QString name = *openDetails_;
    const FunctionDef& def = functions_.at(name);
    const AppLocalizations& l = *localizations_;
    auto* pane = new QWidget(details_);
    auto* v = new QVBoxLayout(pane);
    auto* heading = textLabel(name, boldFont(this, 1.3), pane);
    heading->setObjectName(QStringLiteral("detailsName"));
    v->addWidget(heading);
    auto* description = textLabel(getFunctionDescription(def.descKey, l), font(), pane);
    description->setObjectName(QStringLiteral("detailsDescription"));
    v->addWidget(description);
    if (!def.params.isEmpty()) {
        v->addWidget(textLabel(l.exprEditorParameters(), boldFont(this), pane));
        for (const ParamDef& p : def.params) {
            auto* line = textLabel(parameterLine(p, l), monospaceFont(), pane);
            line->setObjectName(QStringLiteral("parameterLine"));
            v->addWidget(line);
            if (p.descKey) {
                QFont italic = font();
                italic.setItalic(true);
                auto* desc = textLabel(getParamDescription(l), italic, pane);
                desc->setObjectName(QStringLiteral("parameterDescription"));
                v->addWidget(desc);
            }
        }
    }
    if (!def.samples.isEmpty()) {
        v->addWidget(textLabel(l.exprEditorExamples(), boldFont(this), pane));
        const QIcon copy = Icons::icon(IconRole::copy);
        for (int i = 0; i < def.samples.size(); ++i) {
            const FunctionSample& s = def.samples[i];
            auto* row = new QWidget(pane);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            auto* line = textLabel(sampleLine(s), monospaceFont(), row);
            line->setObjectName(QStringLiteral("sampleLine"));
            auto* copyButton = new QToolButton(row);
            copyButton->setObjectName(QStringLiteral("sampleCopy:") + QString::number(i));
            copyButton->setIcon(copy);
            copyButton->setAutoRaise(true);
            copyButton->setToolTip(l.exprEditorExampleInsert());
            copyButton->setCursor(Qt::PointingHandCursor);
            const QString expression = s.expression;
            // Despite its copy icon, the button chooses the whole sample expression and closes the
            // dialog, as a click on a row does with the name.
            connect(copyButton, &QToolButton::clicked, this, [this, expression] { choose(expression); });
            h->addWidget(line, 1);
            h->addWidget(copyButton);
            v->addWidget(row);
        }
    }
    v->addStretch(1);
    // The scroll area needs the pane's layout to be in place before it takes the pane.
    details_->setWidget(pane);
    // Widened for the details as far as the screen allows; a narrower window keeps its width and
    // shows them under the list.
    int wanted = listWidth_ + kDetailsWidth + 40;
    // A list of 220 asks for 220 + 360 + 40 = 620; a screen 600 wide cuts that to 600.
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        wanted = qMin(wanted, s->availableGeometry().width());
    if (width() < wanted) resize(wanted, height());
    // Called directly as well, since a window already wide enough gets no resize event.
    arrange();
}

OperatorPickerDialog::OperatorPickerDialog(const AppLocalizations& localizations, QWidget* parent) : QDialog(parent) {
    setWindowTitle(localizations.exprEditorOperator());
    setObjectName(QStringLiteral("operatorPicker"));
    auto* v = new QVBoxLayout(this);
    v->setSpacing(0);
    // "-" and "*" are thin marks: larger and bold they read as well as the others.
    QFont operatorFont = monospaceFont();
    operatorFont.setPointSizeF(operatorFont.pointSizeF() * 1.35);
    operatorFont.setBold(true);
    auto* keys = new RowKeys(this);
    bool first = true;
    for (const OperatorSection& section : operatorSections()) {
        // Dividers stand between sections, so the first gets none.
        if (!first) v->addWidget(divider(this, QFrame::HLine));
        first = false;
        auto* heading = new QLabel(localizations.text(section.title), this);
        heading->setObjectName(QStringLiteral("operatorSection"));
        heading->setFont(boldFont(this));
        heading->setContentsMargins(8, 8, 8, 4);
        v->addWidget(heading);
        for (const QString& op : section.operators) {
            auto* row = rowButton(op, operatorFont, this);
            row->setObjectName(QStringLiteral("operatorRow:") + op);
            row->setAutoDefault(true);
            connect(row, &QPushButton::clicked, this, [this, op] { choose(op); });
            keys->add(row);
            v->addWidget(row);
        }
    }
    v->addSpacing(8);
    v->addWidget(cancelButtons(this, localizations));
    setMinimumWidth(qMin(kListWidth, 360));
}

void OperatorPickerDialog::choose(const QString& op) {
    chosen_ = op;
    accept();
}

Task<std::optional<QString>> showFunctionPickerDialog(QWidget* screen, OrderedMap<QString, FunctionDef> functions,
                                                      QStringList names) {
    // Without a parent the dialog belongs to this task, which deletes it after reading the choice.
    QPointer<FunctionPickerDialog> dialog =
        new FunctionPickerDialog(std::move(functions), names, *pickerCatalogueOf(screen));
    const QPointer<QDialog> shown = dialog.data();
    co_await openOver(screen, shown);
    // A dialog destroyed during the wait counts as no choice.
    if (!dialog) co_return std::nullopt;
    std::optional<QString> chosen = dialog->chosen();
    // The task resumes from the dialog's own finished signal, so the deletion is left to the event
    // loop instead of destroying the sender during its signal.
    dialog->deleteLater();
    co_return chosen;
}

Task<std::optional<QString>> showOperatorPickerDialog(QWidget* screen) {
    // The temporary catalogue lives until the constructor returns, which is as long as this dialog
    // reads it.
    QPointer<OperatorPickerDialog> dialog = new OperatorPickerDialog(*pickerCatalogueOf(screen));
    const QPointer<QDialog> shown = dialog.data();
    co_await openOver(screen, shown);
    if (!dialog) co_return std::nullopt;
    // Stays empty after Cancel, which rejects the dialog without passing through choose.
    std::optional<QString> chosen = dialog->chosen();
    dialog->deleteLater();
    co_return chosen;
}

}  // namespace gridlark
