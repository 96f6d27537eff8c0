/*
 * Runs a five-step wizard that imports a CSV file as a new sheet. The page is a thin route;
 * CreateSheetWithDatasState holds the user's choices, and redraw() builds the steps anew from
 * them. next() checks the current step and moves on, back() returns by one, and the column labels
 * are derived when step 2 is drawn. The first step reads the file on a worker and the last runs
 * the importer, with busy set meanwhile. Each coroutine of the state keeps a QPointer to it, since
 * the page may close during a wait.
 */
#include "structure/create_sheet_with_datas_page.h"

#include "data_editor/data_route.h"
#include "l10n/app_localizations.h"
#include "platform/worker.h"
#include "errors/back_store_exceptions.h"
#include "store/front/front_store.h"
#include "store/files/sheet_rows_json.h"
#include "model/sheet.h"
#include "structure/create_sheet_with_datas_importer.h"
#include "structure/structure_form_widget.h"
#include "ui/error_page.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "utils/csv_sheet_reader.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// Steps are numbered 0 to 4 and the last is recognised as kStepCount - 1. next(), countDropped()
// and update() use the literal 4 for the same step, so a change in the number of steps has to
// reach them too.
constexpr int kStepCount = 5;
constexpr int kMaxWidth = 760;

// A label that toggles its check box when clicked, so that a long check box text can wrap.
class CheckText : public QLabel {
public:
    CheckText(const QString& text, QCheckBox* box, QWidget* parent) : QLabel(text, parent), box_(box) {
        setWordWrap(true);
        setCursor(Qt::PointingHandCursor);
        setBuddy(box);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // click() acts like a press on the box itself, so its toggled signal reaches the step's
        // handler. A disabled box ignores its text as well.
        if (event->button() == Qt::LeftButton && box_->isEnabled()) box_->click();
    }

private:
    QCheckBox* box_;
};

// A check box with a text that wraps.
QWidget* wrappedCheck(const QString& text, bool checked, const QString& name, QWidget* parent, QCheckBox** out) {
    // The caller gets the row to lay out and, through `out`, the box to connect to. The row owns
    // the box and its text.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* box = new QCheckBox(row);
    box->setObjectName(name);
    // Set before the caller connects to toggled, so building a step does not write the choice
    // back.
    box->setChecked(checked);
    box->setAccessibleName(text);
    box->setToolTip(text);
    layout->addWidget(box, 0, Qt::AlignTop);
    layout->addWidget(new CheckText(text, box, row), 1);
    *out = box;
    return row;
}

QLabel* wrappedText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QString stepTitle(const AppLocalizations& l, int step) {
    switch (step) {
    case 0: return l.csvWizardSheetStepTitle();
    case 1: return l.csvWizardStructureTitle();
    case 2: return l.csvWizardColumnNamesTitle();
    case 3: return l.csvWizardNormalizationTitle();
    default: return l.csvWizardConfirmTitle();
    }
}

// Labels are compared in this form, so " Name" and "name" count as the same.
QString trimmedLower(const QString& text) { return text.trimmed().toLower(); }

// The catalogue of the window that shows `widget`; English outside any.
const AppLocalizations& wizardCatalogueOf(const QWidget* widget) {
    if (const AppLocalizations* found = widget ? AppLocalizations::of(widget) : nullptr) return *found;
    // Static, because callers hold on to the returned reference.
    static const AppLocalizationsEn english;
    return english;
}

}  // namespace

// Fills the page slot through which the data route opens the wizard, so it has to run before that
// slot is used.
void registerCreateSheetWithDatasPage() {
    dataRoutePages().createSheetWithDatas = [](QWidget* from, std::shared_ptr<FrontStore> store) {
        return CreateSheetWithDatas::open(from, std::move(store));
    };
}

// ---- the page --------------------------------------------------------------------------------

CreateSheetWithDatas::CreateSheetWithDatas(std::shared_ptr<FrontStore> store, QWidget* parent)
    : RoutePage(parent), state_(nullptr) {
    setObjectName(QStringLiteral("createSheetWithDatas"));
    const AppLocalizations& l = wizardCatalogueOf(parent);
    setWindowTitle(l.csvWizardTitle());
    // The window's bar shows the title and the back arrow, which closes the page with false.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget(this);
    outer->addWidget(body, 1);
    // Comes last, because the state's constructor takes the body widget out of this page's layout.
    // The page is the state's parent and deletes it.
    state_ = new CreateSheetWithDatasState(this, std::move(store));
}

CreateSheetWithDatas::~CreateSheetWithDatas() = default;

void CreateSheetWithDatas::requestBack() {
    // A running read is told to stop right away rather than when the page is destroyed.
    if (state_) state_->cancelReading();
    pop(false);
}

Task<bool> CreateSheetWithDatas::open(QWidget* from, std::shared_ptr<FrontStore> store) {
    auto* page = new CreateSheetWithDatas(std::move(store), from);
    // Resumes once the page has been popped. The wizard pops true only after a finished import; an
    // empty result reads as false too.
    const QVariant result = co_await pushRoute(from, page);
    co_return result.toBool();
}

// ---- the state -------------------------------------------------------------------------------

CreateSheetWithDatasState::CreateSheetWithDatasState(CreateSheetWithDatas* page, std::shared_ptr<FrontStore> store)
    : QObject(page), page_(page), store_(std::move(store)) {
    // Relies on the page having put its body into the layout as the first item.
    QWidget* body = page->layout()->itemAt(0)->widget();
    column_ = centredScrollColumn(body, kMaxWidth).column;
    progressTimer_ = new QTimer(this);
    // The worker only stores its progress as numbers; this timer brings them to the screen ten
    // times a second while a read runs.
    progressTimer_->setInterval(100);
    connect(progressTimer_, &QTimer::timeout, this, [this] { updateReadProgress(); });
    redraw();
}

namespace {

// A large file's rows take longer to free than the window may wait: a worker thread frees them.
void freeOnWorker(QList<QStringList>& rows) {
    // A short list is freed on the spot. On both paths the caller's list is empty afterwards.
    if (rows.size() < kSheetRowsBuiltInPlace) {
        rows = {};
        return;
    }
    workerPool()->start([rows = std::move(rows)]() mutable { rows = {}; });
    // A moved-from list has no promised content, so it is emptied explicitly.
    rows = {};
}

}  // namespace

CreateSheetWithDatasState::~CreateSheetWithDatasState() {
    // The worker shares ownership of the progress data and may outlive this object; the flag ends
    // its work at the next progress report.
    cancelReading();
    freeOnWorker(stepDatas.rows);
}

// Only the later of two equal labels counts as the duplicate: for Name, Age, name it is index 2,
// not index 0. Empty labels do not clash with each other.
bool CreateSheetWithDatasState::_isDuplicateColumnLabelAt(int index) const {
    if (!columnLabels || index < 0 || index >= columnLabels->size()) return false;
    const QString label = trimmedLower(columnLabels->at(index));
    if (label.isEmpty()) return false;
    for (int i = 0; i < index; ++i)
        if (trimmedLower(columnLabels->at(i)) == label) return true;
    return false;
}

// Called on each redraw but acts at step 2 only. The labels are derived just when columnLabels is
// unset, so the user's edits survive further redraws; back() unsets it when the user leaves this
// step for the one before.
void CreateSheetWithDatasState::stepDatasUpdate() {
    if (currentStep != 2) return;
    if (!columnLabels) {
        QStringList labels;
        const QList<QStringList>& rows = stepDatas.rows;
        if (hasLabels && !rows.isEmpty()) {
            const QStringList& first = rows.first();
            // With a header row, its cells give the labels and an empty cell is named after its
            // place: "Name", "", "Age" become Name, col_1, Age.
            for (int i = 0; i < first.size(); ++i)
                labels << (first[i].isEmpty() ? QStringLiteral("col_%1").arg(i) : first[i]);
        } else {
            // Without a header the longest row sets the number of columns: rows of 2 and 4 cells
            // give col_0 to col_3.
            qsizetype longest = 0;
            for (const QStringList& row : rows) longest = std::max(longest, row.size());
            if (longest == 0) {
                labels << QStringLiteral("col_name");
            } else {
                for (qsizetype i = 0; i < longest; ++i) labels << QStringLiteral("col_%1").arg(i);
            }
        }
        // Runs parallel to columnLabels: entry i is the file column from which label i takes its
        // cells, or -1 for none. Both lists have to grow and shrink together.
        labelSources.clear();
        for (int i = 0; i < labels.size(); ++i) labelSources << i;
        // A file without rows has no column for its default label.
        if (rows.isEmpty()) labelSources = {-1};
        columnLabels = labels;
    }
    // Adding or removing a label shifts the positions, so an identifier chosen earlier could point
    // at another column. Each redraw at this step starts again from the first label.
    identifierColumnIndex = 0;
}

void CreateSheetWithDatasState::redraw() {
    if (!page_) return;
    const AppLocalizations& l = wizardCatalogueOf(page_);
    // The marks and the progress row belong to the content that is about to be replaced, so the
    // pointers to them are dropped first.
    labelMarks_.clear();
    readingRow_ = nullptr;
    QWidget* holder = replaceContent(content_, column_);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(4);
    // A failure while the steps are built shows an error page in their place, instead of leaving
    // redraw() and its many callers with an exception.
    try {
        stepDatasUpdate();
        for (int step = 0; step < kStepCount; ++step) layout->addWidget(buildStep(step, l));
        layout->addStretch(1);
    } catch (...) {
        layout->addWidget(buildErrorPage(std::current_exception(), std::nullopt, holder));
    }
    holder->show();
    if (currentStep == 0) {
        if (auto* edit = holder->findChild<QLineEdit*>(QStringLiteral("csvSheetLabel"))) edit->setFocus();
    }
}

QWidget* CreateSheetWithDatasState::buildStep(int step, const AppLocalizations& l) {
    auto* box = new QWidget();
    box->setObjectName(QStringLiteral("csvStep%1").arg(step));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);

    // The header: the step's state, then its title.
    auto* header = new QWidget(box);
    header->setObjectName(QStringLiteral("csvStepHeader%1").arg(step));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    auto* badge = new QLabel(header);
    badge->setFixedSize(28, 28);
    badge->setAlignment(Qt::AlignCenter);
    const bool current = step == currentStep;
    QString stateName;
    // One state applies to each step: with currentStep 2, steps 0 and 1 are complete, step 2 is
    // editing or in error, and steps 3 and 4 are ahead, showing the numbers 4 and 5.
    if (step < currentStep) {
        stateName = QStringLiteral("complete");
        badge->setPixmap(Icons::pixmap(IconRole::checkCircle, 28, theme::hightLightColor()));
    } else if (current && error) {
        stateName = QStringLiteral("error");
        badge->setPixmap(Icons::pixmap(IconRole::error, 28, theme::failureColor()));
    } else if (current) {
        stateName = QStringLiteral("editing");
        badge->setPixmap(Icons::pixmap(IconRole::edit, 20, theme::appbarTextColor()));
        badge->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 14px;").arg(theme::hightLightColor().name()));
    } else {
        stateName = QStringLiteral("ahead");
        badge->setText(QString::number(step + 1));
        badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 14px; font-weight: bold;")
                                 .arg(theme::mutedTextColor().name()));
    }
    header->setProperty("stepState", stateName);
    header->setAccessibleName(stepTitle(l, step));
    headerRow->addWidget(badge);
    auto* title = new QLabel(stepTitle(l, step), header);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.15);
    font.setBold(current);
    title->setFont(font);
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText,
                     current && error ? theme::failureColor()
                                      : (step > currentStep ? theme::mutedTextColor() : theme::headingColor()));
    title->setPalette(palette);
    title->setWordWrap(true);
    headerRow->addWidget(title, 1);
    layout->addWidget(header);

    // The current step's body sits beside the line that joins the headers.
    auto* bodyRow = new QHBoxLayout();
    // 13 pixels plus half of the 2-pixel line make 14, the middle of the 28-pixel badge above.
    bodyRow->setContentsMargins(13, 0, 0, 0);
    bodyRow->setSpacing(0);
    auto* line = new QFrame(box);
    line->setFixedWidth(2);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(theme::topSeparatorColor().name()));
    bodyRow->addWidget(line);
    if (current) {
        auto* content = new QWidget(box);
        auto* contentLayout = new QVBoxLayout(content);
        contentLayout->setContentsMargins(26, 4, 0, 12);
        contentLayout->setSpacing(12);
        QWidget* inner = nullptr;
        // The numbering here has to match that of stepTitle() and next().
        switch (step) {
        case 0: inner = buildChoseSheetStep(l); break;
        case 1: inner = buildDataStructureStep(l); break;
        case 2: inner = buildLabelsStep(l); break;
        case 3: inner = buildNormalizationStep(l); break;
        default: inner = buildConfirmStep(l); break;
        }
        inner->setParent(content);
        contentLayout->addWidget(inner);
        contentLayout->addWidget(buildControls(step, l));
        bodyRow->addWidget(content, 1);
    } else {
        // A collapsed step keeps a short piece of the line leading to the next header; after the
        // last step there is nothing to lead to.
        line->setFixedHeight(step == kStepCount - 1 ? 0 : 16);
        bodyRow->addStretch(1);
    }
    layout->addLayout(bodyRow);
    return box;
}

QWidget* CreateSheetWithDatasState::getErrorWidget(QWidget* parent) {
    // Without an error the line is kept empty: the step's fields and buttons stay where they are
    // when a message comes or goes.
    auto* label = wrappedText(error.value_or(QString()), parent);
    // The object name tells a line with a message from an empty one. buildChoseSheetStep()
    // switches the name when it clears a message in place.
    label->setObjectName(error ? QStringLiteral("csvError") : QStringLiteral("csvErrorRoom"));
    label->setMinimumHeight(label->fontMetrics().lineSpacing());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme::errorTextColor());
    label->setPalette(palette);
    return label;
}

QWidget* CreateSheetWithDatasState::buildControls(int step, const AppLocalizations& l) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 0);
    auto* next = new BusyButton(step == kStepCount - 1 ? l.csvWizardImport() : l.csvWizardNext(), row);
    next->setObjectName(QStringLiteral("csvNext"));
    next->setDefault(true);
    giveTextRoom(next, 120);
    next->setBusy(busy);
    // The this-> is needed: inside this function a plain next names the button.
    connect(next, &QPushButton::clicked, this, [this] { spawn(this->next()); });
    auto* backButton = new QPushButton(l.csvWizardBack(), row);
    backButton->setObjectName(QStringLiteral("csvBack"));
    backButton->setFlat(true);
    // Back stays enabled while busy: it is the way to cancel a read, or to give up an import whose
    // rows have not been sent yet.
    connect(backButton, &QPushButton::clicked, this, [this] { back(); });
    layout->addWidget(next);
    layout->addWidget(backButton);
    layout->addStretch(1);
    return row;
}

QWidget* CreateSheetWithDatasState::buildChoseSheetStep(const AppLocalizations& l) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The text handler below changes this label in place, so it holds a guarded pointer and tests
    // it first.
    QPointer<QLabel> errorLine = qobject_cast<QLabel*>(getErrorWidget(box));
    layout->addWidget(errorLine);
    layout->addWidget(wrappedText(l.csvWizardSheetStepHint(), box));

    auto* field = new LabeledField(l.csvWizardSheetLabel(), QString(), box);
    field->edit()->setObjectName(QStringLiteral("csvSheetLabel"));
    field->setText(labelText);
    // Connected after the field is filled, so building the step does not run it. It edits the
    // error line directly, because a redraw on each keystroke would replace the field and lose its
    // cursor.
    connect(field->edit(), &QLineEdit::textChanged, this, [this, errorLine](const QString& text) {
        labelText = text;
        // A message about the label follows it: gone once a label is typed (a label already taken
        // is checked again on Next).
        const AppLocalizations& loc = wizardCatalogueOf(page_);
        // The message is recognised by its text, so an error about something else, such as the
        // file, stays while the user types.
        const bool aboutLabel =
            error && (*error == loc.csvWizardSheetLabelRequired() || *error == loc.csvWizardSheetExists());
        if (!aboutLabel || text.isEmpty() || !errorLine) return;
        error.reset();
        errorLine->clear();
        errorLine->setObjectName(QStringLiteral("csvErrorRoom"));
    });
    connect(field->edit(), &QLineEdit::returnPressed, this, [this] {
        // Enter in the field does what the Next button does, unless a read is running.
        if (!busy) spawn(next());
    });
    layout->addWidget(field);

    // The file box: its title, the chosen file's name, and the buttons to choose or forget it.
    auto* fileBox = new QFrame(box);
    fileBox->setObjectName(QStringLiteral("csvFileBox"));
    fileBox->setStyleSheet(
        QStringLiteral("#csvFileBox { border: 1px solid %1; border-radius: 4px; background: white; }")
            .arg(theme::topSeparatorColor().name()));
    auto* fileRow = new QHBoxLayout(fileBox);
    fileRow->setContentsMargins(12, 6, 6, 6);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* caption = new QLabel(l.csvWizardCsvFile(), fileBox);
    QPalette muted = caption->palette();
    muted.setColor(QPalette::WindowText, theme::mutedTextColor());
    caption->setPalette(muted);
    texts->addWidget(caption);
    auto* name = new QLabel(fileBox);
    name->setObjectName(QStringLiteral("csvFileName"));
    const QString shown = file ? file->name : l.csvWizardNoSource();
    name->setText(shown);
    name->setToolTip(shown);
    name->setMinimumWidth(60);
    // With its width hint ignored, a long file name is clipped instead of widening the page; the
    // tooltip shows all of it.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name);
    fileRow->addLayout(texts, 1);
    auto* upload = new QToolButton(fileBox);
    upload->setObjectName(QStringLiteral("csvChooseFile"));
    upload->setIcon(Icons::icon(IconRole::uploadFile));
    upload->setIconSize(QSize(24, 24));
    upload->setAutoRaise(true);
    upload->setToolTip(l.csvWizardChooseFile());
    // The file cannot be exchanged or forgotten while it is being read.
    upload->setEnabled(!busy);
    connect(upload, &QToolButton::clicked, this, [this] { spawn(chooseFile()); });
    fileRow->addWidget(upload);
    auto* clear = new QToolButton(fileBox);
    clear->setObjectName(QStringLiteral("csvClearFile"));
    clear->setIcon(Icons::icon(IconRole::clear));
    clear->setIconSize(QSize(24, 24));
    clear->setAutoRaise(true);
    clear->setToolTip(l.csvWizardClearFile());
    clear->setEnabled(!busy && file.has_value());
    connect(clear, &QToolButton::clicked, this, [this] { clearFile(); });
    fileRow->addWidget(clear);
    layout->addWidget(fileBox);

    // readFile() sets reading_ before it redraws, which is what makes this row appear.
    if (reading_) layout->addWidget(buildReadingRow(box, l));
    return box;
}

QWidget* CreateSheetWithDatasState::buildReadingRow(QWidget* parent, const AppLocalizations& l) {
    auto* progressRow = new QWidget(parent);
    progressRow->setObjectName(QStringLiteral("csvReading"));
    auto* progressLayout = new QHBoxLayout(progressRow);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(progressRow);
    bar->setObjectName(QStringLiteral("csvReadingBar"));
    bar->setRange(0, 100);
    bar->setTextVisible(false);
    bar->setMaximumHeight(8);
    auto* text = new QLabel(progressRow);
    text->setObjectName(QStringLiteral("csvReadingText"));
    auto* cancel = new QPushButton(l.csvWizardCancelReading(), progressRow);
    cancel->setObjectName(QStringLiteral("csvCancelReading"));
    connect(cancel, &QPushButton::clicked, this, [this] { cancelReading(); });
    progressLayout->addWidget(text);
    progressLayout->addWidget(bar, 1);
    progressLayout->addWidget(cancel);
    // Has to be set before updateReadProgress(), which returns early without it. That call fills
    // in the figures at once rather than at the next timer tick.
    readingRow_ = progressRow;
    updateReadProgress();
    return progressRow;
}

QWidget* CreateSheetWithDatasState::buildSeparatorRow(QWidget* parent, const AppLocalizations& l) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(l.csvWizardSeparator(), row);
    auto* combo = new QComboBox(row);
    combo->setObjectName(QStringLiteral("csvSeparator"));
    combo->setAccessibleName(l.csvWizardSeparator());
    caption->setBuddy(combo);
    const QStringList names = {l.csvWizardSeparatorComma(), l.csvWizardSeparatorSemicolon(), l.csvWizardSeparatorTab()};
    const QList<QChar> separators = CsvSheetReader::separators();
    // Names and separators are paired by position, so the names above have to follow the order of
    // CsvSheetReader::separators(). The loop ends with the shorter list.
    for (qsizetype i = 0; i < separators.size() && i < names.size(); ++i)
        combo->addItem(names[i], QVariant::fromValue(separators[i]));
    // A separator that is not in the list gives -1, which is raised to 0 and shows the first
    // entry.
    combo->setCurrentIndex(std::max<int>(0, int(separators.indexOf(separator))));
    combo->setEnabled(!busy);
    connect(combo, &QComboBox::activated, this, [this, combo](int index) {
        const QChar chosen = combo->itemData(index).value<QChar>();
        // activated also fires when the current entry is picked again; reading the file once more
        // would give the same rows.
        if (chosen == separator) return;
        spawn(changeSeparator(chosen));
    });
    layout->addWidget(caption);
    layout->addWidget(combo);
    layout->addStretch(1);
    return row;
}

QWidget* CreateSheetWithDatasState::buildDataStructureStep(const AppLocalizations& l) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // next() passes over this step when the file has no rows, but back() from the labels still
    // leads here.
    if (stepDatas.rows.isEmpty()) {
        auto* empty = new QLabel(l.csvWizardEmptyData(), box);
        empty->setObjectName(QStringLiteral("csvEmptyData"));
        layout->addWidget(empty);
        return box;
    }
    layout->addWidget(getErrorWidget(box));
    // The cells below are split with this separator; another choice reads the file again.
    layout->addWidget(buildSeparatorRow(box, l));
    if (reading_) layout->addWidget(buildReadingRow(box, l));
    layout->addWidget(wrappedText(l.csvWizardFirstRowHint(), box));

    // The first row's cells side by side; a long row scrolls sideways.
    auto* scroll = new QScrollArea(box);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* cells = new QWidget(scroll);
    auto* cellsRow = new QHBoxLayout(cells);
    cellsRow->setContentsMargins(0, 0, 0, 0);
    cellsRow->setSpacing(6);
    const QStringList& first = stepDatas.rows.first();
    for (const QString& text : first) {
        auto* cell = new QLabel(cells);
        cell->setObjectName(QStringLiteral("csvFirstRowCell"));
        cell->setStyleSheet(
            QStringLiteral("border: 1px solid %1; border-radius: 3px; padding: 4px 8px; background: white;")
                .arg(theme::topSeparatorColor().name()));
        // A quoted cell may hold line breaks, which would make its box taller than the others. The
        // tooltip keeps the original text.
        const QString oneLine =
            QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
        // Long texts are cut at 160 pixels, so one cell cannot push the others far out of sight.
        cell->setText(cell->fontMetrics().elidedText(oneLine, Qt::ElideRight, 160));
        cell->setToolTip(text);
        cell->setAccessibleName(text);
        cellsRow->addWidget(cell);
    }
    cellsRow->addStretch(1);
    scroll->setWidget(cells);
    // One line of cells plus room for the horizontal scroll bar, so that the bar does not cover
    // the cells when a long row needs it.
    scroll->setFixedHeight(cells->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height() + 4);
    layout->addWidget(scroll);
    layout->addWidget(wrappedText(l.csvWizardHasLabelsQuestion(), box));
    QCheckBox* check = nullptr;
    layout->addWidget(wrappedCheck(l.csvWizardHasLabels(), hasLabels, QStringLiteral("csvHasLabels"), box, &check));
    // Only stored here. stepDatasUpdate() reads it when the labels are derived, and the importer
    // reads it to skip the first row.
    connect(check, &QCheckBox::toggled, this, [this](bool on) { hasLabels = on; });
    return box;
}

QWidget* CreateSheetWithDatasState::buildLabelsStep(const AppLocalizations& l) {
    Logger::debug(QStringLiteral("buildLabelsStep"));
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(getErrorWidget(box));
    layout->addWidget(wrappedText(l.csvWizardColumnNamesHint(), box));
    const QStringList labels = columnLabels.value_or(QStringList());
    for (int i = 0; i < labels.size(); ++i) {
        auto* entry = new QWidget(box);
        auto* entryLayout = new QGridLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setVerticalSpacing(2);
        auto* edit = new QLineEdit(labels[i], entry);
        edit->setObjectName(QStringLiteral("csvLabel%1").arg(i));
        edit->setAccessibleName(l.csvWizardColumnNamesTitle() + QStringLiteral(" %1").arg(i + 1));
        // textEdited fires for the user's typing only. The captured index stays right because
        // adding or removing a label rebuilds all the entries.
        connect(edit, &QLineEdit::textEdited, this, [this, i](const QString& text) { setLabel(i, text); });
        entryLayout->addWidget(edit, 0, 0);
        auto* remove = new QToolButton(entry);
        remove->setObjectName(QStringLiteral("csvRemoveLabel%1").arg(i));
        remove->setIcon(Icons::icon(IconRole::clear));
        remove->setAutoRaise(true);
        remove->setToolTip(l.csvWizardRemoveColumn());
        connect(remove, &QToolButton::clicked, this, [this, i] { removeLabel(i); });
        entryLayout->addWidget(remove, 0, 1);
        auto* mark = new QLabel(l.csvWizardColumnExists(), entry);
        mark->setObjectName(QStringLiteral("csvLabelMark%1").arg(i));
        QPalette palette = mark->palette();
        palette.setColor(QPalette::WindowText, theme::errorTextColor());
        mark->setPalette(palette);
        entryLayout->addWidget(mark, 1, 0);
        // Kept in label order, since updateLabelMarks() takes the position in this list as the
        // label's index.
        labelMarks_ << mark;
        layout->addWidget(entry);
    }
    auto* addRow = new QHBoxLayout();
    addRow->addStretch(1);
    auto* add = new QPushButton(Icons::icon(IconRole::add), l.csvWizardAddColumn(), box);
    add->setObjectName(QStringLiteral("csvAddColumn"));
    connect(add, &QPushButton::clicked, this, [this] { addLabel(); });
    addRow->addWidget(add);
    layout->addLayout(addRow);
    // Each mark was created with the same text; this hides those whose label is not a duplicate.
    updateLabelMarks();
    return box;
}

QWidget* CreateSheetWithDatasState::buildNormalizationStep(const AppLocalizations& l) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (QWidget* e = getErrorWidget(box)) layout->addWidget(e);
    layout->addWidget(wrappedText(l.csvWizardIdentifierHint(), box));
    auto* combo = new QComboBox(box);
    combo->setObjectName(QStringLiteral("csvIdentifier"));
    combo->setAccessibleName(l.csvWizardNormalizationTitle());
    const QStringList labels = columnLabels.value_or(QStringList());
    for (int i = 0; i < labels.size(); ++i) combo->addItem(labels[i], i);
    // std::clamp needs an upper bound of at least 0. next() ensures it by not leaving step 2
    // unless some label is filled in.
    combo->setCurrentIndex(std::clamp(identifierColumnIndex, 0, int(labels.size()) - 1));
    // Colours the chosen entry in the list and takes the colour off the others, so it has to run
    // again after each change.
    auto paintChosen = [combo] {
        for (int i = 0; i < combo->count(); ++i)
            combo->setItemData(i, i == combo->currentIndex() ? QVariant(theme::hightLightColor()) : QVariant(),
                               Qt::ForegroundRole);
    };
    paintChosen();
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, paintChosen](int index) {
        identifierColumnIndex = combo->itemData(index).toInt();
        paintChosen();
    });
    layout->addWidget(combo);
    auto* card = new QFrame(box);
    card->setObjectName(QStringLiteral("csvKeyCard"));
    card->setStyleSheet(
        QStringLiteral("#csvKeyCard { background: %1; border-radius: 4px; }").arg(theme::topBackgroundColor().name()));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(12, 12, 12, 12);
    QCheckBox* check = nullptr;
    cardLayout->addWidget(
        wrappedCheck(l.csvWizardCreateKey(), createPrimaryKey, QStringLiteral("csvCreateKey"), card, &check));
    // With a generated key the identifier chosen above no longer decides which rows are kept.
    connect(check, &QCheckBox::toggled, this, [this](bool on) { createPrimaryKey = on; });
    layout->addWidget(card);
    return box;
}

QWidget* CreateSheetWithDatasState::buildConfirmStep(const AppLocalizations& l) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (QWidget* e = getErrorWidget(box)) layout->addWidget(e);
    layout->addWidget(wrappedText(l.csvWizardConfirmHint(), box));
    // droppedRows stays unset until the worker's count arrives, so the warning may appear only
    // with a later redraw.
    if (!createPrimaryKey && droppedRows && *droppedRows > 0) {
        auto* dropped = new MessageBox(IconRole::warning, theme::warningColor(), box);
        dropped->setObjectName(QStringLiteral("csvDropped"));
        dropped->setText(*droppedRows == 1 ? l.csvWizardDroppedOneRow() : l.csvWizardDroppedRows(*droppedRows));
        layout->addWidget(dropped);
    }
    if (busy) {
        // The rows really sent: 101 rows with a header and 3 dropped give 101 - 1 - 3 = 97. A
        // generated key drops none, and a count that has not arrived is taken as 0.
        const qsizetype count = stepDatas.rows.size() - (hasLabels && !stepDatas.rows.isEmpty() ? 1 : 0) -
                                (createPrimaryKey ? 0 : droppedRows.value_or(0));
        auto* sending = wrappedText(
            l.csvWizardSending(QLocale(wizardCatalogueOf(page_).localeName()).toString(qlonglong(count))), box);
        sending->setObjectName(QStringLiteral("csvSending"));
        layout->addWidget(sending);
    }
    return box;
}

// ---- changes -----------------------------------------------------------------------------------

void CreateSheetWithDatasState::updateLabelMarks() {
    for (int i = 0; i < labelMarks_.size(); ++i) labelMarks_[i]->setVisible(_isDuplicateColumnLabelAt(i));
}

void CreateSheetWithDatasState::setLabel(int index, const QString& text) {
    if (!columnLabels || index < 0 || index >= columnLabels->size()) return;
    (*columnLabels)[index] = text;
    // Only the marks change: the fields keep their focus and cursor.
    Logger::debug(QStringLiteral("buildLabelsStep"));
    updateLabelMarks();
}

void CreateSheetWithDatasState::addLabel() {
    if (!columnLabels) columnLabels = QStringList();
    columnLabels->append(QString());
    // -1 marks a column that the file does not have; its cells stay empty in each row.
    labelSources.append(-1);
    redraw();
    // The redraw replaced the fields, so the new last one has to be found by its name before it
    // can take the focus.
    if (content_) {
        if (auto* edit = content_->findChild<QLineEdit*>(QStringLiteral("csvLabel%1").arg(columnLabels->size() - 1)))
            edit->setFocus();
    }
}

void CreateSheetWithDatasState::removeLabel(int index) {
    if (!columnLabels || index < 0 || index >= columnLabels->size()) return;
    columnLabels->removeAt(index);
    // Removed at the same place, or the later labels would take their neighbours' cells: taking
    // label 1 out of the sources {0, 1, 2} has to leave {0, 2}.
    if (index < labelSources.size()) labelSources.removeAt(index);
    redraw();
}

Task<void> CreateSheetWithDatasState::chooseFile() {
    QPointer<CreateSheetWithDatasState> self(this);
    auto dialogs = fileDialogs();
    if (!dialogs) co_return;
    const AppLocalizations& l = wizardCatalogueOf(page_);
    // Any file may be chosen; the files a CSV is usually named as are offered first.
    const QString title = l.csvWizardChooseFile();
    const QString filterName = l.csvWizardFileFilter();
    const QString allFilesName = l.csvWizardAllFiles();
    const QStringList extensions{QStringLiteral("csv"), QStringLiteral("tsv"), QStringLiteral("txt")};
    // The texts were copied out of the catalogue beforehand, so this wait does not depend on the
    // page staying open.
    auto picked = co_await dialogs->openFileOfType(title, filterName, extensions, allFilesName);
    // A dialog closed without a choice leaves the earlier file in place.
    if (!self || !picked) co_return;
    file = std::move(picked);
    separatorChosen = false;
    redraw();
}

void CreateSheetWithDatasState::clearFile() {
    file.reset();
    separatorChosen = false;
    redraw();
}

// Only raises a flag. The worker sees it at its next progress report, and the coroutine awaiting
// the read then ends it through CsvReadCancelled.
void CreateSheetWithDatasState::cancelReading() {
    if (reading_) reading_->cancelled = true;
}

void CreateSheetWithDatasState::updateReadProgress() {
    if (!reading_ || !readingRow_) return;
    const qint64 total = reading_->total.load();
    // The total is 0 until the first report, so the division is guarded. A report of 50 out of 200
    // shows as 25.
    const int percent = total > 0 ? int(reading_->done.load() * 100 / total) : 0;
    if (auto* bar = readingRow_->findChild<QProgressBar*>()) bar->setValue(percent);
    if (auto* text = readingRow_->findChild<QLabel*>(QStringLiteral("csvReadingText")))
        text->setText(wizardCatalogueOf(page_).csvWizardReading(percent));
}

// Replaces stepDatas.rows on success and throws otherwise, leaving the earlier rows as they were.
// Callers set busy beforehand, so that the redraw in here shows the locked controls, and clear it
// themselves afterwards.
Task<void> CreateSheetWithDatasState::readFile() {
    QPointer<CreateSheetWithDatasState> self(this);
    // Shared between this object and the worker, so the worker can go on reporting even after the
    // state is gone.
    auto progress = std::make_shared<ReadProgress>();
    reading_ = progress;
    progressTimer_->start();
    redraw();
    // The worker gets its own copy of this value, so clearing `file` during the read does not
    // affect it.
    const std::optional<QByteArray> bytes = file ? file->bytes : std::nullopt;
    // The separator is found again for each new file, until the user picks one for it (the
    // look at the first lines takes well under a millisecond).
    if (!separatorChosen) separator = CsvSheetReader::detectSeparator(bytes);
    auto work = [bytes, progress, separator = separator]() {
        return CsvSheetReader::read(
            bytes,
            [progress](qint64 done, qint64 total) {
                progress->done = done;
                progress->total = total;
                // Answering false tells the reader to stop; this is where a cancel takes effect.
                return !progress->cancelled.load();
            },
            separator);
    };
    std::exception_ptr failure;
    QList<QStringList> rows;
    try {
        rows = co_await runOnWorker(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    // When the state is gone, even a failure is dropped here without a throw, so callers have to
    // test their own pointer after the wait too.
    if (!self) co_return;
    // The timer and reading_ are cleared before a failure is thrown on, so the caller's redraw no
    // longer shows the progress row.
    progressTimer_->stop();
    reading_.reset();
    if (failure) std::rethrow_exception(failure);
    // The old rows are let go only now that the new ones are complete.
    freeOnWorker(stepDatas.rows);
    stepDatas.rows = std::move(rows);
}

Task<void> CreateSheetWithDatasState::changeSeparator(QChar chosen) {
    QPointer<CreateSheetWithDatasState> self(this);
    if (busy || !file) co_return;
    // The rows still held were split with this separator, so a cancelled or failed read puts it
    // back and the two stay in step.
    const QChar before = separator;
    separator = chosen;
    // Keeps readFile() from detecting a separator and overriding the user's choice.
    separatorChosen = true;
    error.reset();
    busy = true;
    try {
        co_await readFile();
    } catch (const CsvReadCancelled&) {
        if (!self) co_return;
        separator = before;
    } catch (...) {
        if (!self) co_return;
        Logger::debug(QStringLiteral("CSV file not read: ") + UserError::getAndLogErrorMsg(std::current_exception()));
        separator = before;
        error = wizardCatalogueOf(page_).csvWizardFileNotParsable();
    }
    if (!self) co_return;
    busy = false;
    redraw();
}

Task<void> CreateSheetWithDatasState::next() {
    QPointer<CreateSheetWithDatasState> self(this);
    if (busy) co_return;
    error.reset();
    const AppLocalizations& l = wizardCatalogueOf(page_);
    try {
        // Awaited before the checks of each step, so a failing store stops the wizard at that step
        // with its message.
        auto metadatas = co_await store_->getMetadatas();
        if (!self) co_return;
        switch (currentStep) {
        case 0: {
            if (labelText.isEmpty()) {
                error = l.csvWizardSheetLabelRequired();
                break;
            }
            if (!file) {
                error = l.csvWizardNoSource();
                break;
            }
            const QString typed = labelText;
            QStringList codes;
            bool taken = false;
            for (const auto& [code, sheet] : metadatas->descriptors) {
                codes << code;
                // Taken means the typed text equals an existing code exactly, or an existing label
                // without regard to case and outer spaces.
                if (code == typed || trimmedLower(sheet.label) == trimmedLower(typed)) taken = true;
            }
            if (taken) {
                error = l.csvWizardSheetExists();
                break;
            }
            // Tested before the read, so a file over the limit is refused without being parsed.
            if (file->bytes && file->bytes->size() > kMaxFileBytes) {
                error = l.csvWizardTooLarge();
                break;
            }
            busy = true;
            try {
                co_await readFile();
            } catch (const CsvReadCancelled&) {
                // Cancelling is not an error: the wizard stays on this step and shows no message.
                if (!self) co_return;
                busy = false;
                break;
            } catch (...) {
                if (!self) co_return;
                Logger::debug(QStringLiteral("CSV file not read: ") +
                              UserError::getAndLogErrorMsg(std::current_exception()));
                busy = false;
                error = l.csvWizardFileNotParsable();
                break;
            }
            if (!self) co_return;
            busy = false;
            // Stored only after the read has succeeded. The label is the one that was checked
            // above, even if the field's text changed during the read.
            sheetLabel = typed;
            sheetCode = SheetUtils::generateSheetName(typed, codes);
            // A label made only of signs has no letter to make a code of.
            if (sheetCode.isEmpty()) sheetCode = SheetUtils::generateSheetName(QStringLiteral("SHEET"), codes);
            // A file without rows has no first row to ask about, so the wizard goes straight to
            // the labels.
            currentStep = stepDatas.rows.isEmpty() ? 2 : 1;
            break;
        }
        case 1:
        case 3:
            ++currentStep;
            // The count uses the choices as they stand on entering the confirm step; coming back
            // here later counts again.
            if (currentStep == 4) countDroppedRows();
            break;
        case 2: {
            const QStringList labels = columnLabels.value_or(QStringList());
            bool anySet = false;
            // One filled label is enough; the importer names blank ones after their place.
            for (const QString& label : labels) anySet = anySet || !label.isEmpty();
            if (!anySet) {
                error = l.csvWizardAtLeastOneLabel();
                break;
            }
            bool duplicate = false;
            for (int i = 0; i < labels.size(); ++i) duplicate = duplicate || _isDuplicateColumnLabelAt(i);
            if (duplicate) {
                error = l.csvWizardColumnExists();
                break;
            }
            currentStep = 3;
            break;
        }
        default:
            busy = true;
            redraw();
            // update() itself redraws or closes the page, and the state may be gone when it ends,
            // so nothing after it touches a member.
            co_await update();
            co_return;
        }
    } catch (...) {
        if (!self) co_return;
        busy = false;
        error = UserError::getAndLogErrorMsg(std::current_exception());
    }
    if (self) redraw();
}

void CreateSheetWithDatasState::countDroppedRows() {
    // Cleared first, so that a number counted with other choices is not shown.
    droppedRows.reset();
    if (createPrimaryKey) return;
    // Each count gets its own number, by which countDropped() recognises an outdated answer.
    const int generation = ++countGeneration_;
    // No store is needed, because droppedRowCount() works on the rows alone.
    CreateSheetWithDatasImporter importer(nullptr, sheetCode, sheetLabel, createPrimaryKey,
                                          columnLabels.value_or(QStringList()), hasLabels, stepDatas.rows,
                                          identifierColumnIndex, labelSources);
    spawn(countDropped(generation, std::move(importer)));
}

Task<void> CreateSheetWithDatasState::countDropped(int generation, CreateSheetWithDatasImporter importer) {
    QPointer<CreateSheetWithDatasState> self(this);
    auto work = [importer] { return importer.droppedRowCount(); };
    const int dropped = co_await runOnWorker(std::move(work));
    // The answer is ignored when a newer count has started or the user has left the confirm step
    // in the meantime.
    if (!self || countGeneration_ != generation || currentStep != 4) co_return;
    droppedRows = dropped;
    // Without dropped rows there is no warning to add, so the page is left as it is.
    if (dropped > 0) redraw();
}

Task<void> CreateSheetWithDatasState::update() {
    QPointer<CreateSheetWithDatasState> self(this);
    // Takes the choices as they are now, so going back during the import does not alter what is
    // sent. It lives in this coroutine's frame, which stays suspended until run() has ended.
    CreateSheetWithDatasImporter importer(store_, sheetCode, sheetLabel, createPrimaryKey,
                                          columnLabels.value_or(QStringList()), hasLabels, stepDatas.rows,
                                          identifierColumnIndex, labelSources);
    const int generation = ++importGeneration_;
    // Leaving the last step before the rows are sent gives the import up.
    std::function<bool()> stillWanted = [self, generation]() {
        // Asked by run() once the rows are ready. self is tested first, because the page may be
        // closed by then; the number keeps an earlier import from passing as the current one.
        return self && self->currentStep == 4 && self->importGeneration_ == generation;
    };
    bool done = false;
    try {
        done = co_await importer.run(stillWanted);
    } catch (const BackStoreHttpException& e) {
        if (!self) co_return;
        busy = false;
        // The service takes a request of limited size; saying so beats a bare status code.
        error = e.statusCode == 413 ? wizardCatalogueOf(page_).csvWizardTooLarge()
                                    : UserError::getAndLogErrorMsg(std::current_exception());
        redraw();
        co_return;
    } catch (...) {
        if (!self) co_return;
        busy = false;
        error = UserError::getAndLogErrorMsg(std::current_exception());
        redraw();
        co_return;
    }
    if (!self) co_return;
    busy = false;
    // The import was given up because the user went back, so the step now current is drawn again
    // with its buttons released.
    if (!done) {
        redraw();
        co_return;
    }
    // This true is what open() returns to its caller: the sheet exists.
    if (page_) page_->pop(true);
}

void CreateSheetWithDatasState::back() {
    error.reset();
    // Stops a read started from the first step or by another separator; it does nothing when no
    // read is running.
    cancelReading();
    if (currentStep == 0) {
        if (page_) page_->pop(false);
        return;
    }
    if (currentStep == 2) {
        // Unset so that the labels are derived again on the next visit, since the answer about the
        // first row or the separator may change at step 1. Edits made to the labels are lost with
        // this.
        columnLabels.reset();
        labelSources.clear();
    }
    --currentStep;
    redraw();
}

}  // namespace gridlark
