/*
 * Shows the lines of one view as a table with a count, a search box, a round button and, in a form
 * view, a badge for the parent filter. Loaded data passes from loadAndShow() through show() into
 * sheet_, and present() hands it to the table; a search replaces only shownRows_, the positions of
 * the lines found. Taps and row buttons come back through the callbacks set in the constructor,
 * and edits of the store end in reload(). The work runs in coroutines, so counters drop late
 * answers and a QPointer tells after a wait whether the list still exists.
 */
#include "views/my_custom_list.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "errors/store_exceptions.h"
#include "forms/form_field_frame.h"
#include "forms/form_route.h"
#include "forms/forms_support.h"
#include "forms/location_seams.h"
#include "forms/reference_dialog.h"
#include "errors/app_exception.h"
#include "l10n/app_localizations.h"
#include "locations/annotation_reference_actions.h"
#include "platform/wait.h"
#include "store/front/front_store.h"
#include "store/view_lists/list_search.h"
#include "forms/image_drop_zone.h"
#include "ui/cancel_remove_controller.h"
#include "ui/snack_bar_host.h"
#include "ui/error_page.h"
#include "ui/theme.h"
#include "utils/action_launcher.h"
#include "platform/logger.h"
#include "utils/user_error.h"
#include "store/front/virtual_column_evaluation.h"
#include "views/layouts/table_layout.h"

#include <QAction>
#include <QDate>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The value after the switch serves an action type that none of the cases names.
QString listActionIcon(ActionType type) {
    switch (type) {
    case ActionType::phoneCall: return QStringLiteral("phone");
    case ActionType::email: return QStringLiteral("mail_outline");
    case ActionType::sms: return QStringLiteral("sms");
    case ActionType::mapAddress: return QStringLiteral("place");
    }
    return QStringLiteral("help");
}

// Escape in a search box that holds text clears the search (the list shows all its rows again);
// only on an empty box does it go on to the page, which then goes back.
class ClearSearchOnEscape : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (!field || key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || field->text().isEmpty())
            return false;
        // Claimed before any window shortcut for Escape, then handled as the key press.
        event->accept();
        // Only the press clears the field. Cleared at the ShortcutOverride, the field would be
        // empty when the press arrives, the test above would let that press through, and one
        // Escape would both clear the search and leave the page.
        if (type == QEvent::KeyPress) field->clear();
        return type == QEvent::KeyPress;
    }
};

// The badge is at most 220 px wide: its icon, padding and border take the rest.
constexpr int kBadgeTextWidth = 170;

// A column the line has no value for reads as an empty string, so callers treat a missing cell and
// a blank one alike.
QString rawOf(const FilteredLine& line, const QString& column) {
    auto it = line.values.find(column);
    return it == line.values.end() ? QString() : it->second.rawValue();
}

}  // namespace

// A thin shell: the state widget it creates owns the data, the controls and the coroutines, and
// fills it without margins.
MyCustomList::MyCustomList(std::shared_ptr<FrontStore> store, Context parentContext, std::optional<QString> ownerSheet,
                           int viewIndex, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("myCustomList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    state_ = new MyCustomListState(std::move(store), std::move(parentContext), std::move(ownerSheet), viewIndex, this);
    layout->addWidget(state_);
}

// Builds the controls, gives the table its callbacks, sets up the search delay and starts the
// first load last. The members are moved in before the body runs, so the body must use store_ and
// parentContext_, not the emptied parameters.
MyCustomListState::MyCustomListState(std::shared_ptr<FrontStore> store, Context parentContext,
                                     std::optional<QString> ownerSheet, int viewIndex, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      parentContext_(std::move(parentContext)),
      ownerSheet_(std::move(ownerSheet)),
      viewIndex_(viewIndex) {
    canEdit = hasUserRole(QStringLiteral("EDIT"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(pal);
    const AppLocalizations& l = catalogueOf(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("listSearchRow"));
    bar->setFixedHeight(48);
    bar->setStyleSheet(QStringLiteral("#listSearchRow { background: %1; border-bottom: 1px solid %2; }")
                           .arg(theme::topBackgroundColor().name(), theme::topSeparatorColor().name()));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    count_ = new QLabel(bar);
    count_->setObjectName(QStringLiteral("listCount"));
    count_->setStyleSheet(
        QStringLiteral("font-size: 12px; font-weight: 500; color: %1;").arg(theme::topTextColor().name()));
    row->addWidget(count_);
    badge_ = new QToolButton(bar);
    badge_->setObjectName(QStringLiteral("parentFilterBadge"));
    badge_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    badge_->setFixedHeight(28);
    badge_->setMaximumWidth(220);
    // The badge is there only in a form view, where there is a parent row to filter by;
    // updateHeader() fills in its text and icon.
    badge_->setVisible(_isFormView());
    connect(badge_, &QToolButton::clicked, this, [this] { spawn(_toggleParentFilter()); });
    row->addWidget(badge_);
    row->addStretch(1);
    search_ = new QLineEdit(bar);
    search_->setObjectName(QStringLiteral("listSearch"));
    search_->setPlaceholderText(l.formSearch());
    // The placeholder is no name for assistive tools, and no label stands beside the field.
    search_->setAccessibleName(l.formSearch());
    search_->setMaximumWidth(150);
    search_->setFixedHeight(32);
    search_->addAction(materialIcon(QStringLiteral("search"), theme::topTextColor(), 18), QLineEdit::LeadingPosition);
    search_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 4px; background: white; }"
                                          "QLineEdit:focus { border: 1.5px solid %2; }")
                               .arg(theme::topSeparatorColor().name(), theme::topTextColor().name()));
    // The filter is a child of the field it watches and is deleted with it.
    search_->installEventFilter(new ClearSearchOnEscape(search_));
    row->addWidget(search_);
    column->addWidget(bar);

    // Three pages: progress, table and empty state. A stacked widget shows the first page added,
    // so the progress bar stays until updateHeader() chooses one of the other two or a failed
    // first load adds an error page.
    body_ = new QStackedWidget(this);
    auto* progressHolder = new QWidget(body_);
    auto* ph = new QVBoxLayout(progressHolder);
    auto* progress = new QProgressBar(progressHolder);
    // An equal minimum and maximum make the bar a busy indicator, as the length of a load is not
    // known.
    progress->setRange(0, 0);
    progress->setMaximumWidth(160);
    ph->addWidget(progress, 0, Qt::AlignCenter);
    body_->addWidget(progressHolder);
    table_ = new TableLayoutView(body_);
    body_->addWidget(table_);
    emptyState_ = new QWidget(body_);
    auto* empty = new QVBoxLayout(emptyState_);
    // Stretch 1 above and 2 below share out the free height: of 300 spare pixels, 100 go above the
    // icon and 200 below the text.
    empty->addStretch(1);
    emptyIcon_ = new QLabel(emptyState_);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    empty->addWidget(emptyIcon_);
    empty->addSpacing(16);
    emptyText_ = new QLabel(emptyState_);
    emptyText_->setObjectName(QStringLiteral("listEmptyText"));
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setWordWrap(true);
    emptyText_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 500; color: #757575;"));
    empty->addWidget(emptyText_);
    empty->addStretch(2);
    body_->addWidget(emptyState_);
    column->addWidget(body_, 1);

    // The button lies in no layout, so that it can float over the table: placeFab() positions it.
    // It stays hidden until updateHeader() knows what it should do.
    fab_ = new QToolButton(this);
    fab_->setObjectName(QStringLiteral("listFab"));
    fab_->setFixedSize(56, 56);
    fab_->setIconSize(QSize(30, 30));
    fab_->hide();

    // Decides a row's strip each time the table asks, so the buttons follow the present data. The
    // order is done, the sheet's actions, edit, then delete or unlink. An index outside the lines
    // shown gives no buttons.
    table_->buttonsOf = [this](int index) {
        QList<TileButton> out;
        if (index < 0 || index >= lineCount()) return out;
        const AppLocalizations& loc = catalogueOf(this);
        const QColor primary = theme::hightLightColor();
        if (canEdit && !sheet_.doneColumn.isEmpty()) {
            const bool done = isDone(index);
            // Named as the row form names its done button: by the done column's label.
            const auto doneDescriptor = ListColDescriptor::getDescriptor(sheet_, sheet_.doneColumn);
            const QString doneLabel =
                doneDescriptor && !doneDescriptor->label.isEmpty() ? doneDescriptor->label : sheet_.doneColumn;
            out.append({QStringLiteral("done"), QStringLiteral("check"),
                        done ? QColor::fromRgba(0xFF4CAF50) : QColor(Qt::white), done ? QColor(Qt::white) : primary,
                        doneLabel, true});
        }
        for (int a = 0; a < sheet_.actions.size(); ++a) {
            const ActionDescriptor& action = sheet_.actions[a];
            // An action whose cell is blank keeps its place in the strip but is grey and disabled;
            // runAction() makes the same test again.
            const bool has = !rawOf(lineAt(index), action.column).trimmed().isEmpty();
            out.append({QStringLiteral("action%1").arg(a), listActionIcon(action.type), QColor(Qt::white),
                        has ? primary : QColor::fromRgba(0xFFBDBDBD), ActionLauncher::labelFor(action.type, loc), has});
        }
        if (canEdit) {
            out.append(
                {QStringLiteral("edit"), QStringLiteral("edit"), QColor(Qt::white), primary, loc.formEdit(), true});
            if (_linkColumn().isEmpty())
                out.append({QStringLiteral("delete"), QStringLiteral("delete_outline"), QColor::fromRgba(0xFFF44336),
                            QColor(Qt::white), loc.formDelete(), true});
            else
                out.append({QStringLiteral("unlink"), QStringLiteral("link_off"), QColor(Qt::white), primary,
                            loc.formUnlink(), true});
        }
        return out;
    };
    // The names are the ones buttonsOf gives. For an action the six letters of the word are cut
    // off, so "action2" becomes 2, an index into sheet_.actions whose range runAction() checks.
    table_->onButton = [this](int index, const QString& name) {
        if (name == QLatin1String("done"))
            spawn(toggleDone(index));
        else if (name == QLatin1String("edit")) {
            // The strip closes before the form opens; the other buttons close it themselves once
            // their work has ended.
            table_->closeAll();
            spawn(openRow(index, true));
        } else if (name == QLatin1String("delete"))
            spawn(deleteRow(index));
        else if (name == QLatin1String("unlink"))
            spawn(unlinkRow(index));
        else if (name.startsWith(QLatin1String("action")))
            spawn(runAction(index, name.mid(6).toInt()));
    };
    // A plain tap opens the row with edit mode off. An offer to cancel an earlier removal is
    // finalized first, as addRow() does too.
    table_->onTap = [this](int index) {
        _finalizeCancelRemove();
        spawn(openRow(index, false));
    };
    table_->onTitleTap = [this](std::optional<QString> column) { sortBy(column); };
    // The cell's raw value is read at once, while the index still fits the lines shown; the viewer
    // then works with that value only.
    table_->onDocumentTap = [this](int index, const QString& column) {
        spawn(CustomFileViewerState::loadPage(QPointer<QWidget>(this),
                                              CustomFileState(false, rawOf(lineAt(index), column)), store_));
    };
    table_->thumbnail = [this](const QString& value) { return thumbnail(value); };
    table_->isDone = [this](int index) { return isDone(index); };
    table_->referenceDot = [this](const QString& sheet, const QString& key) { return referenceDot(sheet, key); };

    QPointer<MyCustomListState> self(this);
    // The controller is a child of the list: its callback never outlives `this`, and reload
    // guards itself across its waits.
    _cancelRemove = new CancelRemoveController(
        store_, [this]() { return reload(); }, this);
    if (_isFormView()) spawn(_loadParentLabel());
    // Each change of the text starts the single-shot timer anew. Three letters typed 100 ms apart
    // therefore cause one search, 300 ms after the last of them.
    searchDebounce_ = new QTimer(this);
    searchDebounce_->setSingleShot(true);
    searchDebounce_->setInterval(300);
    connect(search_, &QLineEdit::textChanged, searchDebounce_, qOverload<>(&QTimer::start));
    connect(searchDebounce_, &QTimer::timeout, this, [this] {
        // Waiters for the list to settle look again once the search that waited has started.
        idleChanged_.notifyAll();
        const QString text = search_->text();
        // Text typed and taken back within the delay equals the last search, so nothing runs and
        // the scroll position stays.
        if (text == searchText) return;
        searchText = text;
        savedOffset = 0;
        spawn(reload(text));
    });
    // Ctrl+F reaches the search from anywhere on the list, its text selected to be typed over.
    auto* find = new QAction(this);
    find->setObjectName(QStringLiteral("listFind"));
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(find);
    connect(find, &QAction::triggered, this, [this] {
        if (!search_ || !search_->isVisible()) return;
        search_->setFocus(Qt::ShortcutFocusReason);
        search_->selectAll();
    });
    // Deferred because the constructor's caller has not yet put this widget into its layout. With
    // the list as the timer's context, the call is dropped if the list is destroyed first.
    QTimer::singleShot(0, this, [this] { _cancelRemove->attach(this); });
    // Comes last, because showing the result uses the table, the pages, the button and the
    // callbacks set up above.
    spawn(firstLoad());
}

// The controller is finalized here, while the members its callback works with still exist; as a
// child object it is deleted only later, by the base class.
MyCustomListState::~MyCustomListState() {
    if (_cancelRemove) _cancelRemove->finalize();
    // A long list closed with its screen is let go away from the window.
    FrontStore::releaseLines(std::move(sheet_.lines));
}

// The column of this sheet that ties a row to the parent row, or an empty string where rows may
// not be linked and unlinked. It takes a loaded form view and a reference path of exactly one
// column, which must allow linking and not be mandatory, since unlinkRow() empties that cell. The
// answer decides between unlink and delete in the strip and between linking and creating on the
// round button.
QString MyCustomListState::_linkColumn() const {
    if (!_isFormView() || !loaded) return {};
    const QStringList path = sheet_.form.refColPath();
    if (path.size() != 1) return {};
    auto it = sheet_.columns.find(path.first());
    if (it == sheet_.columns.end() || it->second.mandatory || !it->second.allowLinkExisting) return {};
    return it->first;
}

// Asks the store for the whole view with the present filter and sort. No search text is passed:
// loadAndShow() and searchShown() look for it among the loaded lines.
Task<ListDatas> MyCustomListState::load() {
    LoadListOptions options;
    options.applyParentFilter = applyParentFilter;
    options.sort = true;
    options.sortColumnName = sortColumn;
    options.sortAscending = sortAscending;
    // A search keeps lines of the loaded view: its texts are built on a worker from the load on.
    options.prepareSearch = true;
    // The copy in the coroutine's frame keeps the store alive until the load has ended, even when
    // the list and its own pointer are gone. The other coroutines here do the same.
    std::shared_ptr<FrontStore> store = store_;
    const QString noSearch;
    co_return co_await store->loadList(ownerSheet_, viewIndex_, noSearch, parentContext_, options);
}

// Not counted as a reload, so a failure shows the error page instead of a message over the lines.
Task<void> MyCustomListState::firstLoad() { co_await loadAndShow(false, false); }

// Without a search text the view is read from the store again and the table goes back to
// savedOffset. Callers therefore set savedOffset first: the present scroll value to stay, 0 for
// the top, kEndOfList for the last row.
Task<void> MyCustomListState::reload(std::optional<QString> search) {
    // A search keeps lines of the view already loaded; a load still running shows its lines
    // with the newest search text.
    if (search && loaded) {
        searchText = *search;
        co_await searchShown();
        co_return;
    }
    if (search) searchText = *search;
    co_await loadAndShow(true, search.has_value());
}

// Loads the view, searches it if there is a search text, and shows both together. `fromReload`
// restores the scroll position and turns a failure into a message; `toTop` scrolls to the first
// row for a new search.
Task<void> MyCustomListState::loadAndShow(bool fromReload, bool toTop) {
    // The list can be destroyed during any wait below. After each co_await this pointer must be
    // tested before a member is touched.
    QPointer<MyCustomListState> self(this);
    // Only the newest load shows its rows: a slower earlier one never overwrites it.
    const quint64 generation = ++loadGeneration_;
    // The search belonging to an earlier load is told to stop, since its generation is already out
    // of date. Each load has a flag of its own, so stopping one does not touch the next.
    if (loadSearchStop_) loadSearchStop_->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    loadSearchStop_ = stop;
    // Counts the work idle() waits for. Every way out with the list still alive must lower it
    // exactly once, or idle() would never return.
    ++running_;
    try {
        ListDatas data = co_await load();
        if (!self) co_return;
        // If load 1 is slow and load 2 has started meanwhile, the counter is 2 when load 1 arrives
        // with 1, and its data is dropped.
        if (generation == loadGeneration_) {
            // The lines the search keeps are found before the new lines are shown (never every
            // line for a moment), away from the window: a long list's texts may still be being
            // built on a worker thread.
            const QString text = searchText;
            std::optional<std::vector<int>> rows;
            // No positions can mean two things: there were no words to search for, and every line
            // is shown, or the search was stopped, and nothing may be shown. This flag tells them
            // apart.
            bool stopped = false;
            if (!ListSearch::words(text).isEmpty()) {
                Task<std::optional<std::vector<int>>> finding = FrontStore::searchLinesAway(data, text, stop);
                rows = co_await std::move(finding);
                if (!self) co_return;
                stopped = !rows;
            }
            // Tested again, because another load can have started while the lines were searched.
            if (generation == loadGeneration_ && !stopped) {
                show(std::move(data), std::move(rows), fromReload);
                if (toTop) table_->verticalScrollBar()->setValue(0);
                // A text typed while these lines were searched is searched in them now.
                if (searchText != text) spawn(searchShown());
            }
        }
        --running_;
        idleChanged_.notifyAll();
    } catch (...) {
        if (!self) co_return;
        --running_;
        idleChanged_.notifyAll();
        // A failed reload leaves the lines on screen and reports the reason. When the first load
        // fails there is nothing to keep, so an error page takes the body, unless a newer load has
        // begun.
        if (fromReload) {
            showFailure(this, UserError::getAndLogErrorMsg(std::current_exception()));
        } else if (generation == loadGeneration_) {
            QWidget* error = buildErrorPage(std::current_exception(), std::nullopt, body_);
            body_->addWidget(error);
            body_->setCurrentWidget(error);
        }
    }
}

// Searches the lines already loaded, without asking the store, and shows the result from the top.
// Text without words gives no positions, which stands for all lines.
Task<void> MyCustomListState::searchShown() {
    QPointer<MyCustomListState> self(this);
    // A new keystroke stops the search of the one before: its answer would only be dropped.
    const quint64 generation = ++searchGeneration_;
    if (searchStop_) searchStop_->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    searchStop_ = stop;
    // The positions found count only within the lines that were searched. If show() puts in other
    // lines meanwhile, this number no longer matches and the positions are dropped, as they would
    // point at the wrong rows.
    const quint64 lines = linesGeneration_;
    const QString text = searchText;
    ++running_;
    std::optional<std::vector<int>> rows;
    bool stopped = false;
    // The error is kept rather than handled in the catch block, so that success and failure share
    // the bookkeeping below and an outdated search fails silently.
    std::exception_ptr failure;
    try {
        if (!ListSearch::words(text).isEmpty()) {
            Task<std::optional<std::vector<int>>> finding = FrontStore::searchLinesAway(sheet_, text, stop);
            rows = co_await std::move(finding);
            stopped = !rows;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    --running_;
    idleChanged_.notifyAll();
    // A later keystroke, or lines loaded since (searched as they were shown), took its place.
    if (stopped || generation != searchGeneration_ || lines != linesGeneration_) co_return;
    if (failure) {
        // A search that fails leaves what is shown as it was.
        showFailure(this, UserError::getAndLogErrorMsg(failure));
        co_return;
    }
    // The table shows the lines found where they are among every line (present() hands it their
    // positions): nothing is copied.
    shownRows_ = std::move(rows);
    present(false);
    table_->verticalScrollBar()->setValue(0);
}

// Returns once no load or search runs and no typed text waits for its delay. It tests again after
// each notice, since one piece of work can start the next.
Task<void> MyCustomListState::idle() {
    QPointer<MyCustomListState> self(this);
    while (self && (self->running_ > 0 || self->searchDebounce_->isActive())) co_await self->idleChanged_.next();
}

// Replaces the lines and the positions into them together. The new count of linesGeneration_ makes
// searches of the old lines void, and present() must follow because the table still works with
// what it was given before.
void MyCustomListState::show(ListDatas data, std::optional<std::vector<int>> shown, bool fromReload) {
    // The lines shown until now, when a reload replaces them, are let go away from the window.
    FrontStore::releaseLines(std::move(sheet_.lines));
    sheet_ = std::move(data);
    ++linesGeneration_;
    shownRows_ = std::move(shown);
    // Locations may have moved since: the dots are asked again for the rows shown.
    dots_.clear();
    present(fromReload);
}

void MyCustomListState::present(bool fromReload) {
    loaded = true;
    // Without a chosen column the form's own sort is taken, or else its first column. Storing it
    // in sortColumn lets the header mark it, and lets a first tap on that title reverse the
    // direction in sortBy() instead of choosing the column anew.
    if (!sortColumn) {
        if (!sheet_.form.sortColumn.isEmpty()) {
            sortColumn = sheet_.form.sortColumn;
            sortAscending = sheet_.form.sortAscending;
        } else if (!sheet_.form.columns.isEmpty()) {
            sortColumn = sheet_.form.columns.first();
        }
    }
    bool hasPicture = false;
    for (const QString& code : sheet_.form.columns) {
        if (auto d = ListColDescriptor::getDescriptor(sheet_, code); d && d->type == ColumnType::Picture)
            hasPicture = true;
    }
    // With neither the right to edit nor any action, buttonsOf has nothing to offer, so there is
    // no strip to drag open.
    table_->setSwipeable(canEdit || !sheet_.actions.isEmpty());
    // The table keeps these addresses and copies nothing. Both must stay members, and this call
    // must be repeated whenever either changes. A picture column raises the rows to 110 px, which
    // leaves room for the 80 px thumbnails.
    table_->setData(&sheet_, hasPicture ? 110 : 45, shownRows_ ? &*shownRows_ : nullptr);
    table_->setSort(sortColumn, sortAscending);
    updateHeader();
    // Left to the next turn of the event loop, after the table has its new rows and is the current
    // page. An offset of 0 needs no restoring.
    if (fromReload && savedOffset > 0) QTimer::singleShot(0, this, [this] { restoreOffset(); });
}

// Keeps the position within the present range. With a maximum of 500, a saved 300 is restored as
// it is, while a saved 900 from a longer list ends at 500, as kEndOfList does.
void MyCustomListState::restoreOffset() {
    QScrollBar* bar = table_->verticalScrollBar();
    if (savedOffset == kEndOfList || savedOffset > bar->maximum())
        bar->setValue(bar->maximum());
    else
        bar->setValue(int(savedOffset));
}

bool MyCustomListState::showsEmptyState() const { return body_->currentWidget() == emptyState_; }

// Brings everything around the table in line with the data: count, badge, visible page and round
// button. It runs after each load, search and filter change, so each step must bear being
// repeated.
void MyCustomListState::updateHeader() {
    const AppLocalizations& l = catalogueOf(this);
    count_->setText(l.totalItems(lineCount()));
    if (_isFormView()) {
        QString text =
            parentLabel && !parentLabel->isEmpty() ? *parentLabel : parentContext_.rowKey.value_or(QString());
        // The same size and weight as in the style sheet below; measured in another font, the text
        // would be cut at the wrong place.
        QFont badgeFont = badge_->font();
        badgeFont.setPixelSize(12);
        badgeFont.setWeight(QFont::Medium);
        // One line: a long parent label ends with "…", the whole label in the tooltip.
        const QString shown = QFontMetrics(badgeFont).elidedText(text, Qt::ElideRight, kBadgeTextWidth);
        badge_->setText(shown);
        badge_->setToolTip(text);
        const QColor ink = theme::topTextColor();
        badge_->setIcon(
            materialIcon(applyParentFilter ? QStringLiteral("filter_alt") : QStringLiteral("filter_alt_off"), ink, 14));
        QColor fill = ink;
        fill.setAlphaF(0.18f);
        // On focus the border grows from 1 to 2 px and the side padding shrinks from 10 to 9 px,
        // so the text does not move sideways.
        badge_->setStyleSheet(
            applyParentFilter
                ? QStringLiteral(
                      "QToolButton { font-size: 12px; font-weight: 500; color: %1; background: rgba(%2,%3,%4,46);"
                      " border: 1px solid %1; border-radius: 14px; padding: 0 10px; }"
                      "QToolButton:focus { border: 2px solid %1; padding: 0 9px; }")
                      .arg(ink.name())
                      .arg(ink.red())
                      .arg(ink.green())
                      .arg(ink.blue())
                : QStringLiteral(
                      "QToolButton { font-size: 12px; font-weight: 500; color: %1; text-decoration: line-through;"
                      " border: 1px solid %2; border-radius: 14px; padding: 0 10px; }"
                      "QToolButton:focus { border: 2px solid %1; padding: 0 9px; }")
                      .arg(ink.name(), theme::topSeparatorColor().name()));
        QFont font = badge_->font();
        font.setStrikeOut(!applyParentFilter);
        badge_->setFont(font);
    }
    // An empty view and a search without results share one page; the search text decides which
    // icon and message it shows.
    if (lineCount() == 0) {
        emptyIcon_->setPixmap(
            materialIcon(searchText.isEmpty() ? QStringLiteral("inbox") : QStringLiteral("search_off"),
                         QColor::fromRgba(0xFFBDBDBD), 64)
                .pixmap(64, 64));
        emptyText_->setText(searchText.isEmpty() ? l.formNoItemsAvailable() : l.formNoResultsFound());
        body_->setCurrentWidget(emptyState_);
    } else {
        body_->setCurrentWidget(table_);
    }
    // The floating button.
    const QString link = _linkColumn();
    fab_->setVisible(canEdit);
    // The button's 56 px and a margin of 20 px above and below it make 96 px, enough to scroll the
    // last row clear of it. Without the button no room is kept.
    table_->setBottomRoom(canEdit ? fab_->height() + 2 * 20 : 0);
    // The earlier click handler must go before one is connected below. Otherwise every refresh
    // would add another, and one click would open several forms.
    fab_->disconnect();
    const QColor accent = theme::hightLightColor();
    if (!link.isEmpty()) {
        fab_->setIcon(materialIcon(QStringLiteral("add_link"), accent, 30));
        fab_->setToolTip(l.formLinkExisting());
        fab_->setStyleSheet(
            QStringLiteral("QToolButton { background: white; border: 2px solid %1; border-radius: 28px; }"
                           "QToolButton:focus { border: 3px solid %2; }")
                .arg(accent.name(), theme::topTextColor().name()));
        connect(fab_, &QToolButton::clicked, this, [this] { spawn(_addExisting()); });
    } else {
        fab_->setIcon(materialIcon(QStringLiteral("add"), QColor(Qt::white), 30));
        fab_->setToolTip(l.formCreateItem(sheet_.form.sheetName));
        fab_->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 28px; }"
                                           "QToolButton:focus { border: 3px solid %2; }")
                                .arg(accent.name(), theme::topTextColor().name()));
        connect(fab_, &QToolButton::clicked, this, [this] { spawn(addRow()); });
    }
    placeFab();
}

// Puts the button 20 px from the right and bottom edges: in a list of 800 by 600 its corner is at
// 724, 524. Raising it keeps it above the pages. It must be called again whenever the list's size
// changes.
void MyCustomListState::placeFab() {
    fab_->move(width() - fab_->width() - 20, height() - fab_->height() - 20);
    fab_->raise();
}

void MyCustomListState::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFab();
}

// Needs a parent context with both a sheet name and a row key, as both are read without a test;
// the constructor starts it only in a form view.
Task<void> MyCustomListState::_loadParentLabel() {
    QPointer<MyCustomListState> self(this);
    try {
        std::shared_ptr<FrontStore> store = store_;
        const QString sheet = *parentContext_.sheetName;
        const QString key = *parentContext_.rowKey;
        const QString label = co_await store->getReferenceLabel(sheet, key);
        if (!self) co_return;
        parentLabel = label;
        // Before the first load there are no lines, and updateHeader() would replace the progress
        // bar with the empty page. The label is not lost: present() calls updateHeader() later.
        if (loaded) updateHeader();
    } catch (...) {
        // The badge keeps the row key; the reason goes to the log.
        Logger::debug(QStringLiteral("parent label not read: ") + errorText(std::current_exception()));
    }
}

// A row is done when its done cell holds a value that passes its check. A cell whose check throws
// counts as not done, so toggleDone() writes today's date over it instead of emptying it.
bool MyCustomListState::isDone(int index) const {
    if (sheet_.doneColumn.isEmpty() || index < 0 || index >= lineCount()) return false;
    const SheetRow& values = lineAt(index).values;
    auto it = values.find(sheet_.doneColumn);
    if (it == values.end() || it->second.rawValue().isEmpty()) return false;
    try {
        it->second.check();
        return true;
    } catch (...) {
        return false;
    }
}

void MyCustomListState::_finalizeCancelRemove() { _cancelRemove->finalize(); }
void MyCustomListState::_showCancelRemoveSnackbar() { _cancelRemove->show(this); }

// Loads the form's data, shows the form and waits until it is closed, then reloads, since the row
// may have changed. If loading fails, a message appears and no page opens.
Task<void> MyCustomListState::openRow(int index, bool editMode) {
    QPointer<MyCustomListState> self(this);
    if (index < 0 || index >= lineCount()) co_return;
    savedOffset = table_->verticalScrollBar()->value();
    // Key and sheet name are copied before the first wait, because a reload can replace the lines
    // and give the index another row.
    const QString key = lineAt(index).id;
    const QString sheet = sheet_.form.sheetName;
    std::shared_ptr<FrontStore> store = store_;
    try {
        const Context context = parentContext_;
        // These arguments are named for the reason given in deleteRow().
        const std::optional<QString> rowKey = key;
        const std::optional<RowValues> noInitialValues;
        co_await store->loadForm(sheet, rowKey, context, noInitialValues, true);
        if (!self) co_return;
        RoutePage* page;
        if (locationSeams().formRoute) {
            QPointer<CancelRemoveController> cancel(_cancelRemove);
            page = co_await locationSeams().formRoute(store, sheet, key, context, editMode, cancel);
        } else {
            page = new FormRoute(
                FormRoute::Fields{store, parentContext_, sheet, key, editMode, _cancelRemove, std::nullopt, false});
        }
        // The page has not been pushed yet and so has no other owner. If the list went away while
        // it was being made, it must be deleted here.
        if (!self) {
            delete page;
            co_return;
        }
        co_await pushRoute(this, page);
        if (!self) co_return;
        search_->clearFocus();
        // Puts the old lines back in place at once; the reload then restores the same offset for
        // the new ones.
        table_->verticalScrollBar()->setValue(int(savedOffset));
        co_await reload();
    } catch (...) {
        if (self) showFailure(this, UserError::getAndLogErrorMsg(std::current_exception()));
    }
}

// Opens an empty form in edit mode. Afterwards the list scrolls to its end, whether or not a row
// was saved.
Task<void> MyCustomListState::addRow() {
    QPointer<MyCustomListState> self(this);
    _finalizeCancelRemove();
    auto* page = new FormRoute(FormRoute::Fields{store_, parentContext_, sheet_.form.sheetName, std::nullopt, true,
                                                 _cancelRemove, std::nullopt, false});
    co_await pushRoute(this, page);
    if (!self) co_return;
    search_->clearFocus();
    savedOffset = kEndOfList;
    co_await reload();
}

// Lets the user pick an existing row of this sheet and ties it to the parent by writing the
// parent's key into its link column. It does nothing where linking is not allowed or the parent
// has no key.
Task<void> MyCustomListState::_addExisting() {
    QPointer<MyCustomListState> self(this);
    const QString link = _linkColumn();
    const QString parentKey = parentContext_.rowKey.value_or(QString());
    if (link.isEmpty() || parentKey.isEmpty()) co_return;
    const QString sheet = sheet_.form.sheetName;
    std::shared_ptr<FrontStore> store = store_;
    ReferenceSuggestionField::Fields fields;
    fields.store = store;
    fields.targetSheet = sheet;
    fields.linkColumn = link;
    fields.parentRowKey = parentKey;
    fields.onSelected = [self, store, sheet, link, parentKey](FormSuggestionItem item) {
        // This lambda captures nothing and takes all it needs as parameters. Parameters are copied
        // into the coroutine's frame, while captures would vanish with the temporary lambda at the
        // first wait.
        spawn([](QPointer<MyCustomListState> self, std::shared_ptr<FrontStore> store, QString sheet, QString link,
                 QString parentKey, QString id) -> Task<void> {
            try {
                const RowEdit linked = RowEdit::ofCell(sheet, id, link, parentKey);
                co_await store->modifyDatas(linked);
                if (!self) co_return;
                self->savedOffset = kEndOfList;
                co_await self->reload();
            } catch (...) {
                if (self) showFailure(self, UserError::getAndLogErrorMsg(std::current_exception()));
            }
        }(self, store, sheet, link, parentKey, item.id));
    };
    co_await ReferenceDialog::show(fields, this);
}

// A tap on the title already sorted by reverses the direction; another title starts ascending.
// With no column given, present() falls back to the form's own sort after the reload.
void MyCustomListState::sortBy(std::optional<QString> column) {
    if (column == sortColumn)
        sortAscending = !sortAscending;
    else {
        sortColumn = column;
        sortAscending = true;
    }
    savedOffset = 0;
    // The header shows the new sort at once, before the sorted lines arrive.
    table_->setSort(sortColumn, sortAscending);
    QPointer<MyCustomListState> self(this);
    spawn([](QPointer<MyCustomListState> self) -> Task<void> {
        if (!self) co_return;
        co_await self->reload();
        if (self) self->table_->verticalScrollBar()->setValue(0);
    }(self));
}

Task<void> MyCustomListState::_toggleParentFilter() {
    applyParentFilter = !applyParentFilter;
    // The badge changes before the reload, so the click is answered even when the store is slow.
    updateHeader();
    co_await reload();
}

Task<void> MyCustomListState::toggleDone(int index) {
    QPointer<MyCustomListState> self(this);
    savedOffset = table_->verticalScrollBar()->value();
    try {
        // Only a reference into the loaded lines: it must not be used after a co_await, when a
        // reload may have replaced them.
        const FilteredLine& line = lineAt(index);
        const QString key = rawOf(line, sheet_.primaryKeyColumn);
        if (key.isEmpty()) throw StoreRecordException(sheet_.form.sheetName, QString());
        // The new value is the opposite of the present state: an empty cell for a done row,
        // otherwise today's date in the sheets' format.
        const QString next = isDone(index) ? QString() : QDate::currentDate().toString(sheetDateFormat());
        std::shared_ptr<FrontStore> store = store_;
        const RowEdit done = RowEdit::ofCell(sheet_.form.sheetName, key, sheet_.doneColumn, next);
        co_await store->modifyDatas(done);
        if (!self) co_return;
        co_await reload();
    } catch (...) {
        if (self) showFailure(this, UserError::getAndLogErrorMsg(std::current_exception()));
    }
    if (self) table_->closeAll();
}

// Removes the row from the store by its primary key and reloads. A row without a key raises an
// error, which is shown as a message like any other failure.
Task<void> MyCustomListState::deleteRow(int index) {
    QPointer<MyCustomListState> self(this);
    savedOffset = table_->verticalScrollBar()->value();
    try {
        const QString key = rawOf(lineAt(index), sheet_.primaryKeyColumn);
        if (key.isEmpty()) throw StoreRecordException(sheet_.form.sheetName, QString());
        std::shared_ptr<FrontStore> store = store_;
        // Named first: a temporary inside co_await is destroyed twice by this compiler.
        std::function<void()> onCancelable = [self] {
            if (self) self->_showCancelRemoveSnackbar();
        };
        const QString sheet = sheet_.form.sheetName;
        co_await store->removeData(sheet, key, false, false, onCancelable);
        if (!self) co_return;
        co_await reload();
    } catch (...) {
        if (self) showFailure(this, UserError::getAndLogErrorMsg(std::current_exception()));
    }
    if (self) {
        table_->closeAll();
        // Read again after the reload, so that a later one, such as the reload the cancel
        // controller can ask for, returns to the place now on screen.
        savedOffset = table_->verticalScrollBar()->value();
    }
}

Task<void> MyCustomListState::unlinkRow(int index) {
    QPointer<MyCustomListState> self(this);
    savedOffset = table_->verticalScrollBar()->value();
    try {
        const QString key = rawOf(lineAt(index), sheet_.primaryKeyColumn);
        if (key.isEmpty()) throw StoreRecordException(sheet_.form.sheetName, QString());
        std::shared_ptr<FrontStore> store = store_;
        // Only the link cell is emptied; the row itself stays in its sheet.
        const RowEdit unlinked = RowEdit::ofCell(sheet_.form.sheetName, key, _linkColumn(), QString());
        co_await store->modifyDatas(unlinked);
        if (!self) co_return;
        co_await reload();
    } catch (...) {
        if (self) showFailure(this, UserError::getAndLogErrorMsg(std::current_exception()));
    }
    if (self) table_->closeAll();
}

Task<void> MyCustomListState::runAction(int index, int actionIndex) {
    QPointer<MyCustomListState> self(this);
    if (index < 0 || index >= lineCount() || actionIndex < 0 || actionIndex >= sheet_.actions.size()) co_return;
    // Action and line are copies, not references, because evaluating a virtual column waits and a
    // reload can replace sheet_ meanwhile.
    const ActionDescriptor action = sheet_.actions[actionIndex];
    const FilteredLine line = lineAt(index);
    if (rawOf(line, action.column).trimmed().isEmpty()) co_return;
    QString value;
    std::optional<QString> label;
    // A virtual column is evaluated afresh for this row, so the action gets the computed value and
    // not the one in the loaded line.
    if (auto v = sheet_.virtualColumns.find(action.column); v != sheet_.virtualColumns.end()) {
        const VirtualColumnDescriptor column = v->second;
        const QString sheet = sheet_.form.sheetName;
        const RowValues noOverrides;
        value = co_await evaluateVirtualColumn(parentContext_, column, line.id, sheet, store_, noOverrides);
        label = column.label;
    } else {
        value = rawOf(line, action.column);
    }
    if (!self) co_return;
    // A label from the sheet's own columns takes precedence over that of the virtual column.
    if (auto c = sheet_.columns.find(action.column); c != sheet_.columns.end()) label = c->second.label;
    QPointer<QObject> context(this);
    const std::optional<QString> message = co_await ActionLauncher::launch(action, label, context, value);
    if (!self) co_return;
    if (message) showFailure(this, *message);
    table_->closeAll();
}

// Called while the table paints, so it never waits: it returns the stored picture or starts
// loading it and returns nothing. The set of values asked for keeps repaints from loading the same
// file twice.
std::optional<QPixmap> MyCustomListState::thumbnail(const QString& value) {
    if (auto it = thumbnails_.constFind(value); it != thumbnails_.constEnd()) return *it;
    if (!thumbnailsLoading_.contains(value)) {
        thumbnailsLoading_.insert(value);
        spawn(loadThumbnail(value));
    }
    return std::nullopt;
}

Task<void> MyCustomListState::loadThumbnail(QString value) {
    QPointer<MyCustomListState> self(this);
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await loadStoredFile(store_, value, true, true);
    } catch (...) {
        // The cell keeps its placeholder; the reason goes to the log.
        Logger::debug(QStringLiteral("thumbnail not read: ") + errorText(std::current_exception()));
    }
    if (!self) co_return;
    QImage image;
    if (bytes) image.loadFromData(*bytes);
    // A file that could not be read or decoded gets the "not found" picture. It is stored like any
    // other, so the file is not asked for again.
    if (image.isNull()) image.loadFromData(imageNotFoundBytes());
    // Scaled to a height of 80 with its proportions kept: 1200 by 800 becomes 120 by 80. The
    // repaint below makes the table ask again and find it.
    thumbnails_.insert(value, QPixmap::fromImage(image.scaledToHeight(80, Qt::SmoothTransformation)));
    table_->viewport()->update();
}

std::optional<QColor> MyCustomListState::referenceDot(const QString& sheet, const QString& key) {
    // The separator keeps pairs apart that would otherwise run together, such as "ab" with "c" and
    // "a" with "bc".
    const QString id = sheet + QChar(0x1F) + key;
    if (auto it = dots_.constFind(id); it != dots_.constEnd()) return *it;
    // Asked once per referenced row: nothing is drawn until the marker is known.
    dots_.insert(id, std::nullopt);
    spawn(loadReferenceDot(sheet, key));
    return std::nullopt;
}

// Without a point the stored entry stays empty, so the row has no dot and is not asked about again
// until show() clears the dots.
Task<void> MyCustomListState::loadReferenceDot(QString sheet, QString key) {
    QPointer<MyCustomListState> self(this);
    std::shared_ptr<FrontStore> store = store_;
    const std::optional<AnnotationPoint> point = co_await AnnotationReferenceActions::pointOf(store, sheet, key);
    if (!self || !point) co_return;
    dots_.insert(sheet + QChar(0x1F) + key, AnnotationReferenceActions::dotColor(point));
    table_->viewport()->update();
}

}  // namespace gridlark
