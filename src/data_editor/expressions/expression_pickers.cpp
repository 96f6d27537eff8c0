#include "data_editor/expressions/expression_pickers.h"

#include "filters/expression_action.h"
#include "filters/expression_catalogue.h"

#include <QFontDatabase>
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

constexpr int kListWidth = 220;
constexpr int kDetailsWidth = 360;
constexpr int kPickerHeight = 420;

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

// A full-width flat row that reads as a list entry.
QPushButton* rowButton(const QString& text, const QFont& font, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; }"));
    return b;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

std::unique_ptr<AppLocalizations> catalogueOf(const QWidget* screen) {
    const AppLocalizations* l = screen ? AppLocalizations::of(screen) : nullptr;
    return lookupAppLocalizations(l ? l->localeName() : QStringLiteral("en"));
}

// Shows the dialog above the screen's window without making it its child: were the screen to
// delete it, the awaiting task would never resume. Going with the screen closes it instead.
Task<void> openOver(QWidget* screen, QPointer<QDialog> dialog) {
    if (screen) {
        if (QWidget* window = screen->window(); window && window->windowHandle()) {
            dialog->winId();
            dialog->windowHandle()->setTransientParent(window->windowHandle());
        }
        const QMetaObject::Connection goneWithScreen =
            QObject::connect(screen, &QObject::destroyed, dialog.data(), &QDialog::reject);
        // Closed once is enough: a second finished (the screen going before the awaiting task
        // resumes) would resume the task a second time, after its frame is gone.
        QObject::connect(dialog.data(), &QDialog::finished, dialog.data(),
                         [goneWithScreen] { QObject::disconnect(goneWithScreen); });
    }
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
}

}  // namespace

FunctionPickerDialog::FunctionPickerDialog(OrderedMap<QString, FunctionDef> functions, QStringList names,
                                           const AppLocalizations& localizations, QWidget* parent)
    : QDialog(parent), functions_(std::move(functions)),
      localizations_(lookupAppLocalizations(localizations.localeName())) {
    setWindowTitle(localizations_->exprEditorFunction());
    setObjectName(QStringLiteral("functionPicker"));
    auto* layout = new QHBoxLayout(this);

    auto* listScroll = new QScrollArea(this);
    listScroll->setWidgetResizable(true);
    listScroll->setFrameShape(QFrame::NoFrame);
    listScroll->setFixedWidth(kListWidth);
    auto* list = new QWidget(listScroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    const QIcon help = style()->standardIcon(QStyle::SP_MessageBoxQuestion);
    for (const QString& name : names) {
        auto* row = new QWidget(list);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* pick = rowButton(name, boldFont(this), row);
        pick->setObjectName(QStringLiteral("functionRow:") + name);
        connect(pick, &QPushButton::clicked, this, [this, name] { choose(name); });
        auto* info = new QToolButton(row);
        info->setObjectName(QStringLiteral("functionHelp:") + name);
        info->setIcon(help);
        info->setAutoRaise(true);
        info->setCheckable(false);
        connect(info, &QToolButton::clicked, this, [this, name] { toggleDetails(name); });
        rowLayout->addWidget(pick, 1);
        rowLayout->addWidget(info);
        listLayout->addWidget(row);
    }
    listLayout->addStretch(1);
    listScroll->setWidget(list);
    layout->addWidget(listScroll);

    divider_ = divider(this, QFrame::VLine);
    layout->addWidget(divider_);
    details_ = new QScrollArea(this);
    details_->setObjectName(QStringLiteral("functionDetails"));
    details_->setWidgetResizable(true);
    details_->setFrameShape(QFrame::NoFrame);
    details_->setFixedWidth(kDetailsWidth);
    layout->addWidget(details_);
    divider_->hide();
    details_->hide();
    resize(kListWidth + 24, kPickerHeight);
}

void FunctionPickerDialog::toggleDetails(const QString& name) {
    if (openDetails_ == name) openDetails_.reset();
    else openDetails_ = name;
    rebuildDetails();
}

void FunctionPickerDialog::choose(const QString& text) {
    chosen_ = text;
    accept();
}

void FunctionPickerDialog::rebuildDetails() {
    const bool open = openDetails_ && functions_.contains(*openDetails_);
    divider_->setVisible(open);
    details_->setVisible(open);
    delete details_->takeWidget();
    if (!open) {
        resize(kListWidth + 24, height());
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
        const QIcon copy = glyphIcon(QStringLiteral("\u29C9"));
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
            const QString expression = s.expression;
            connect(copyButton, &QToolButton::clicked, this, [this, expression] { choose(expression); });
            h->addWidget(line, 1);
            h->addWidget(copyButton);
            v->addWidget(row);
        }
    }
    v->addStretch(1);
    details_->setWidget(pane);
    resize(kListWidth + kDetailsWidth + 40, height());
}

OperatorPickerDialog::OperatorPickerDialog(const AppLocalizations& localizations, QWidget* parent) : QDialog(parent) {
    setWindowTitle(localizations.exprEditorOperator());
    setObjectName(QStringLiteral("operatorPicker"));
    auto* v = new QVBoxLayout(this);
    v->setSpacing(0);
    bool first = true;
    for (const OperatorSection& section : operatorSections()) {
        if (!first) v->addWidget(divider(this, QFrame::HLine));
        first = false;
        auto* heading = new QLabel(localizations.text(section.title), this);
        heading->setObjectName(QStringLiteral("operatorSection"));
        heading->setFont(boldFont(this));
        heading->setContentsMargins(8, 8, 8, 4);
        v->addWidget(heading);
        for (const QString& op : section.operators) {
            auto* row = rowButton(op, monospaceFont(), this);
            row->setObjectName(QStringLiteral("operatorRow:") + op);
            connect(row, &QPushButton::clicked, this, [this, op] { choose(op); });
            v->addWidget(row);
        }
    }
    setMinimumWidth(kListWidth);
}

void OperatorPickerDialog::choose(const QString& op) {
    chosen_ = op;
    accept();
}

Task<std::optional<QString>> showFunctionPickerDialog(QWidget* screen, OrderedMap<QString, FunctionDef> functions,
                                                      QStringList names) {
    QPointer<FunctionPickerDialog> dialog = new FunctionPickerDialog(std::move(functions), names, *catalogueOf(screen));
    co_await openOver(screen, dialog.data());
    if (!dialog) co_return std::nullopt;
    std::optional<QString> chosen = dialog->chosen();
    dialog->deleteLater();
    co_return chosen;
}

Task<std::optional<QString>> showOperatorPickerDialog(QWidget* screen) {
    QPointer<OperatorPickerDialog> dialog = new OperatorPickerDialog(*catalogueOf(screen));
    co_await openOver(screen, dialog.data());
    if (!dialog) co_return std::nullopt;
    std::optional<QString> chosen = dialog->chosen();
    dialog->deleteLater();
    co_return chosen;
}

}  // namespace gridlark
