/*
 * Shows a modal chooser in which the user searches for a spreadsheet, among their own or among the
 * public ones of one language, and picks one. Typing, a mode or a language starts a load; its
 * answer is stored beside a list of row numbers that gives the filter and the order, and one
 * redraw then shows progress, a message or the list. Loads may overlap, so a counter decides which
 * answer counts. A pick goes through the opener's resolver, and the dialog closes only when that
 * yields an entry. Code resuming after an await checks that the dialog still exists before it
 * touches any field. A separate question box asks how to open a public spreadsheet.
 */
#include "shell/choose_file_dialog.h"

#include "shell/choose_file_list.h"

#include "l10n/app_localizations.h"
#include "platform/environment.h"
#include "store/front/front_store.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

namespace gridlark {

namespace {

// Falls back to English when no localizations are found for the widget. The fallback is static
// because a reference to it is handed out.
const AppLocalizations& chooserLocOf(const QWidget* w) {
    static const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(QStringLiteral("en"));
    const AppLocalizations* loc = AppLocalizations::of(w);
    return loc ? *loc : *en;
}

QHash<QString, QString> roleLabels(const AppLocalizations& loc) {
    return {{QStringLiteral("OWNER"), loc.roleOwner()},
            {QStringLiteral("ADMIN"), loc.roleAdmin()},
            {QStringLiteral("EDIT"), loc.roleEditor()},
            {QStringLiteral("VIEW"), loc.roleViewer()}};
}

// Qt does not keep these buttons exclusive, so a click flips only the clicked one, even one that
// was already checked. refresh() sets the checks of each pair from the dialog's state, so a click
// handler has to reach it in every case.
QPushButton* choice(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(true);
    b->setAutoExclusive(false);
    // Longer labels would otherwise touch the frame.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(text) + 24);
    return b;
}

// Hands the key and focus events of one widget to a function; the function says whether it
// took the event.
class KeyHook : public QObject {
public:
    // The watched widget is the parent and so owns the hook, which is why callers drop the pointer
    // from `new`. What the function captures must live as long as that widget.
    KeyHook(QWidget* watched, std::function<bool(QEvent*)> handle) : QObject(watched), handle_(std::move(handle)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::FocusIn:
        case QEvent::FocusOut: return handle_(event);
        default: return false;
        }
    }

private:
    std::function<bool(QEvent*)> handle_;
};

}  // namespace

ChooseFileDialog::ChooseFileDialog(std::shared_ptr<FrontStore> frontStore, Resolver resolveSpreadsheet, bool showPublic,
                                   QWidget* parent)
    : QDialog(parent),
      frontStore_(std::move(frontStore)),
      resolve_(std::move(resolveSpreadsheet)),
      publicMode_(showPublic) {
    setObjectName(QStringLiteral("chooseFileDialog"));
    const AppLocalizations& loc = chooserLocOf(parent);
    setWindowTitle(loc.chooserSearchSpreadsheet());
    auto* layout = new QVBoxLayout(this);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("chooserSearch"));
    search_->setPlaceholderText(loc.chooserSearchHint());
    search_->addAction(Icons::icon(IconRole::search), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    layout->addWidget(search_);
    connect(search_, &QLineEdit::textChanged, this, &ChooseFileDialog::onTextChanged);

    auto* modes = new QHBoxLayout;
    own_ = choice(loc.chooserMine(), this);
    own_->setObjectName(QStringLiteral("chooserMine"));
    public_ = choice(loc.chooserPublic(), this);
    public_->setObjectName(QStringLiteral("chooserPublic"));
    public_->setIcon(Icons::icon(IconRole::globe));
    modes->addWidget(own_);
    modes->addWidget(public_);
    modes->addStretch();
    layout->addLayout(modes);
    connect(own_, &QPushButton::clicked, this, [this] { setPublicMode(false); });
    connect(public_, &QPushButton::clicked, this, [this] { setPublicMode(true); });

    languages_ = new QWidget(this);
    auto* langs = new QHBoxLayout(languages_);
    langs->setContentsMargins(0, 0, 0, 0);
    english_ = choice(loc.languageEnglish(), languages_);
    english_->setObjectName(QStringLiteral("chooserEnglish"));
    french_ = choice(loc.languageFrench(), languages_);
    french_->setObjectName(QStringLiteral("chooserFrench"));
    langs->addWidget(english_);
    langs->addWidget(french_);
    langs->addStretch();
    layout->addWidget(languages_);
    connect(english_, &QPushButton::clicked, this, [this] { setLanguage(QStringLiteral("en")); });
    connect(french_, &QPushButton::clicked, this, [this] { setLanguage(QStringLiteral("fr")); });

    body_ = new QStackedWidget(this);
    progress_ = new QProgressBar(body_);
    // An empty range makes Qt draw a busy indicator, as the length of a load is unknown.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    auto* progressPage = new QWidget(body_);
    auto* pl = new QVBoxLayout(progressPage);
    pl->addStretch();
    pl->addWidget(progress_);
    pl->addStretch();
    message_ = new QLabel(body_);
    message_->setObjectName(QStringLiteral("chooserMessage"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    list_ = new ChooseFileView(body_);
    list_->setObjectName(QStringLiteral("chooserList"));
    model_ = new ChooseFileModel(list_);
    list_->setModel(model_);
    list_->setItemDelegate(new ChooseFileDelegate(list_, roleLabels(loc)));
    // refresh() selects the pages by number: 0 progress, 1 message, 2 list. The order of these
    // three calls must match it.
    body_->addWidget(progressPage);
    body_->addWidget(message_);
    body_->addWidget(list_);
    layout->addWidget(body_, 1);
    auto choose = [this](const QModelIndex& index) {
        const int row = index.row();
        if (index.isValid() && row < model_->rowCount()) spawn(selectFile(model_->entryAt(row)));
    };
    // One gesture can send both signals, for example a double click. selectFile() drops the second
    // while the first is still being resolved.
    connect(list_, &QAbstractItemView::activated, this, choose);
    connect(list_, &QAbstractItemView::clicked, this, choose);
    new KeyHook(list_, [this](QEvent* event) {
        if (event->type() != QEvent::KeyPress) return false;
        // Up from the first result goes back to the search text.
        auto* key = static_cast<QKeyEvent*>(event);
        // From row 1 on, Up moves within the list as usual; on row 0, or with no current row, it
        // leaves the list.
        if (key->key() != Qt::Key_Up || list_->currentRow() > 0) return false;
        search_->setFocus(Qt::OtherFocusReason);
        return true;
    });
    // From the search text, Down reaches the results and Enter opens the chosen one (the first
    // when none is chosen yet).
    new KeyHook(search_, [this](QEvent* event) {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool shown = body_->currentWidget() == list_ && model_->rowCount() > 0;
        // While a load runs or a message is shown there is no result to reach, so the key goes on
        // to the search field.
        if (!shown) return false;
        const int row = std::max(0, list_->currentRow());
        if (key == Qt::Key_Down) {
            list_->setCurrentRow(row);
            list_->setFocus(Qt::TabFocusReason);
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            spawn(selectFile(model_->entryAt(row)));
            return true;
        }
        return false;
    });

    const QWidget* window = parent ? parent->window() : nullptr;
    // Nine tenths of the window's width, kept within 320 to 1000, and eight tenths of its height,
    // at least 400. A window of 800 by 450 gives 720 by 400, as 360 would be too low; one 1400
    // wide gives 1000 rather than 1260.
    const int width = std::clamp(window ? int(window->width() * 0.9) : 600, 320, 1000);
    resize(width, window ? std::max(400, int(window->height() * 0.8)) : 560);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::dialogBackgroundColor());
    setPalette(p);
    refresh();
}

// Only the exact code "fr" is kept. Anything else, "de" or "fr_CA" alike, becomes "en", so the
// result matches one of the two language buttons.
QString ChooseFileDialog::supportedLanguage(const QString& code) {
    return code == QLatin1String("fr") ? code : QStringLiteral("en");
}

void ChooseFileDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Set before the first load, which filters public entries by it. A later show finds it filled
    // and keeps the user's choice.
    if (language_.isEmpty()) language_ = supportedLanguage(chooserLocOf(this).localeName());
    // A dialog can be shown more than once; only the first time may take the focus and start the
    // unfiltered load.
    if (!initialized_) {
        initialized_ = true;
        search_->setFocus();
        refresh();
        spawn(loadSuggestions(QString()));
    }
}

void ChooseFileDialog::onTextChanged() {
    const QString query = search_->text().trimmed();
    // Compares trimmed texts, so going from "tax" to "tax " asks nothing new. Other changes load
    // at once without a delay, and loadSuggestions() sorts out the overlap.
    if (query == lastQuery_) return;
    lastQuery_ = query;
    spawn(loadSuggestions(query));
}

void ChooseFileDialog::setPublicMode(bool publicMode) {
    if (publicMode == publicMode_) {
        // The click has already unchecked the button of the current mode; the redraw checks it
        // again without a new load.
        refresh();
        return;
    }
    publicMode_ = publicMode;
    refresh();
    spawn(loadSuggestions(search_->text().trimmed()));
}

void ChooseFileDialog::setLanguage(const QString& code) {
    if (code == language_) {
        refresh();
        return;
    }
    // Must change before the load starts, as the load takes its language from here. The store is
    // asked again, since the filter runs only on a fresh answer.
    language_ = code;
    refresh();
    spawn(loadSuggestions(search_->text().trimmed()));
}

// Returns the given row numbers, which may be a part of the list, in the order to show them. With
// times 5, none and 9 in rows 0, 1 and 2 the result is 2, 0, 1.
std::vector<qsizetype> ChooseFileDialog::newestFirst(const QList<SpreadsheetInfos>& list,
                                                     const std::vector<qsizetype>& rows) {
    // The times are read once and the entries stay where they are: comparing two times converts
    // both, and an entry is costly to move, which made sorting ten thousand entries take several
    // milliseconds. An entry without a time comes after every dated one, as such a time compares
    // lowest.
    std::vector<std::pair<qint64, qsizetype>> keyed;
    keyed.reserve(rows.size());
    for (const qsizetype row : rows) {
        const QDateTime& time = list.at(row).revisionTime;
        keyed.emplace_back(time.isValid() ? time.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(), row);
    }
    // Stable, so entries with equal times, and those without one, keep the order in which `rows`
    // gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<qsizetype> order;
    order.reserve(keyed.size());
    for (const auto& [time, row] : keyed) order.push_back(row);
    return order;
}

void ChooseFileDialog::sortNewestFirst(QList<SpreadsheetInfos>& list) {
    std::vector<qsizetype> rows(size_t(list.size()));
    std::iota(rows.begin(), rows.end(), qsizetype(0));
    QList<SpreadsheetInfos> sorted;
    sorted.reserve(list.size());
    for (const qsizetype row : newestFirst(list, rows)) sorted.append(list.at(row));
    list = std::move(sorted);
}

// Copies the shown entries out of the answer on first use and keeps them until the next load is
// taken over. That load destroys the list, so a caller must not hold the reference across it.
const QList<SpreadsheetInfos>& ChooseFileDialog::entries() const {
    if (!entries_) {
        QList<SpreadsheetInfos> shown;
        shown.reserve(qsizetype(order_.size()));
        for (const qsizetype row : order_) shown.append(answer_.at(row));
        entries_ = std::move(shown);
    }
    return *entries_;
}

// Each call takes a new number before it first waits, and only the call still holding the latest
// number may store its answer. If "ta" is load 2 and "tax" load 3, a late answer to "ta" finds 3
// and is dropped, whether it succeeded or failed. The liveness flag is held by copy and tested
// before the number, because the number is a field of the dialog.
Task<void> ChooseFileDialog::loadSuggestions(QString query) {
    auto alive = alive_;
    const quint64 generation = ++generation_;
    loading_ = true;
    error_.clear();
    refresh();
    // Mode, language and store are copied before the wait, so the answer is filtered by what was
    // asked for and the waiting code needs no field of the dialog.
    const bool publicMode = publicMode_;
    const QString language = language_.isEmpty() ? supportedLanguage(chooserLocOf(this).localeName()) : language_;
    auto store = frontStore_;
    QList<SpreadsheetInfos> answer;
    std::vector<qsizetype> order;
    QString error;
    try {
        const std::optional<QString> filter = query.isEmpty() ? std::nullopt : std::optional<QString>(query);
        std::vector<qsizetype> kept;
        if (publicMode) {
            answer = co_await store->getPublicSpreadsheets(filter);
            // Only the entry's code is lowered, so `language` has to be lower case already: "FR"
            // matches "fr", "fr-ca" does not. Entries that fail stay in the answer, but their rows
            // are left out.
            for (qsizetype row = 0; row < answer.size(); ++row)
                if (answer.at(row).language.toLower() == language) kept.push_back(row);
        } else {
            answer = co_await store->allFileList(filter);
            kept.resize(size_t(answer.size()));
            std::iota(kept.begin(), kept.end(), qsizetype(0));
        }
        order = newestFirst(answer, kept);
    } catch (...) {
        error = UserError::getAndLogErrorMsg(std::current_exception());
        answer.clear();
        order.clear();
    }
    // A load that a later one overtook leaves the list to the later one.
    if (!*alive || generation != generation_) co_return;
    // The order holds positions in the answer, so both are replaced together. The copied entries
    // are dropped and the version raised before refresh(), which otherwise would leave the old
    // rows in the list.
    answer_ = std::move(answer);
    order_ = std::move(order);
    entries_.reset();
    ++entriesVersion_;
    error_ = error;
    loading_ = false;
    refresh();
}

// Derives the whole display from the fields and starts no load, so it can be called at any time
// after the widgets exist.
void ChooseFileDialog::refresh() {
    const AppLocalizations& loc = chooserLocOf(this);
    own_->setChecked(!publicMode_);
    public_->setChecked(publicMode_);
    languages_->setVisible(publicMode_);
    english_->setChecked(language_ == QLatin1String("en"));
    french_->setChecked(language_ == QLatin1String("fr"));
    // Returns before the model is touched: the old rows stay in it, hidden, until the new answer
    // arrives.
    if (loading_) {
        body_->setCurrentIndex(0);
        return;
    }
    // Only a new answer resets the list: a redraw for a mode or a language keeps the place in it.
    if (shownVersion_ != entriesVersion_) {
        shownVersion_ = entriesVersion_;
        // The mode reaches the model only together with an answer. That suffices because a change
        // of mode starts a load, which raises the version when it ends.
        model_->setEntries(answer_, order_, !publicMode_);
    }
    // Tested before the empty case, since a failed load also leaves no rows and would read as
    // nothing found.
    if (!error_.isEmpty()) {
        message_->setText(error_);
        // Errors and the empty result share this label, so each branch has to set its own colour.
        QPalette p = message_->palette();
        p.setColor(QPalette::WindowText, theme::errorTextColor());
        message_->setPalette(p);
        body_->setCurrentIndex(1);
        return;
    }
    if (order_.empty()) {
        message_->setText(loc.chooserNothingFound());
        QPalette p = message_->palette();
        p.setColor(QPalette::WindowText, theme::mutedTextColor());
        message_->setPalette(p);
        body_->setCurrentIndex(1);
        return;
    }
    body_->setCurrentIndex(2);
}

// Takes the entry by value, because the model may get new rows while the resolver is awaited. The
// flag lets one pick run at a time; each path that leaves the dialog open must clear it, or no
// later pick would work.
Task<void> ChooseFileDialog::selectFile(SpreadsheetInfos infos) {
    if (selecting_) co_return;
    selecting_ = true;
    auto alive = alive_;
    std::optional<SpreadsheetInfos> resolved;
    try {
        resolved = co_await resolve_(infos);
    } catch (...) {
        // The chooser stays as it was, so that a tap asks again; the user learns why nothing
        // opened, on the window beneath.
        const QString message = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        selecting_ = false;
        if (auto* host = SnackBarHost::of(this)) host->showFailure(message);
        co_return;
    }
    if (!*alive) co_return;
    selecting_ = false;
    // An empty reply without an exception leaves the chooser open and shows no message.
    if (resolved) {
        // Stored before accept(), as show() reads it once the dialog has closed.
        result_ = resolved;
        accept();
    }
}

Task<std::optional<SpreadsheetInfos>> ChooseFileDialog::show(QWidget* parent, std::shared_ptr<FrontStore> frontStore,
                                                             Resolver resolveSpreadsheet, bool showPublic) {
    auto* dialog = new ChooseFileDialog(std::move(frontStore), std::move(resolveSpreadsheet), showPublic,
                                        parent ? parent->window() : nullptr);
    // The dialog may be destroyed while it is open, for instance with its parent window; the
    // guarded pointer then turns null and the caller gets no entry, as after a cancel.
    QPointer<ChooseFileDialog> alive(dialog);
    const int code = co_await openDialog(dialog);
    if (code != QDialog::Accepted || !alive) co_return std::nullopt;
    co_return alive->result();
}

// Replies true for opening a copy, false for opening read-only, and nothing when the user leaves
// the box without choosing.
Task<std::optional<bool>> askPublicSpreadsheet(QWidget* parent) {
    const AppLocalizations& loc = chooserLocOf(parent);
    auto* box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("publicSpreadsheetDialog"));
    box->setWindowTitle(loc.publicSpreadsheetTitle());
    box->setIconPixmap(Icons::pixmap(IconRole::globe, 32, theme::topTextColor()));
    box->setText(loc.publicSpreadsheetMessage());
    QPushButton* readOnly = box->addButton(loc.publicOpenReadOnly(), QMessageBox::RejectRole);
    readOnly->setObjectName(QStringLiteral("publicOpenReadOnly"));
    QPushButton* copy = box->addButton(loc.publicOpenCopy(), QMessageBox::AcceptRole);
    copy->setObjectName(QStringLiteral("publicOpenCopy"));
    box->setDefaultButton(copy);
    // Read-only has the reject role, so Qt would take it as the answer to Escape. The hidden
    // Cancel button takes that part, and clicking it matches neither test below.
    auto* cancel = box->addButton(QMessageBox::Cancel);
    cancel->hide();
    box->setEscapeButton(cancel);
    QPointer<QMessageBox> alive(box);
    co_await openDialog(box);
    if (!alive) co_return std::nullopt;
    if (alive->clickedButton() == copy) co_return true;
    if (alive->clickedButton() == readOnly) co_return false;
    co_return std::nullopt;
}

}  // namespace gridlark
