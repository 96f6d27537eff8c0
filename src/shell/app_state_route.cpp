/*
 * Draws the synchronisation state of a spreadsheet from figures read out of the store. Each redraw
 * goes through rebuild(), which builds the whole content again from the members, so the coroutines
 * change members first and redraw afterwards. load() makes the first read and starts the
 * one-second timer, whose ticks repeat readStats() and the redraw; retry() stops that timer, shows
 * the progress bar while the store works, then hands over to load(). The widget can be destroyed
 * while a coroutine waits, so each one keeps a copy of alive_ and tests it before it touches a
 * member again.
 */
#include "shell/app_state_route.h"

#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "model/sheet.h"
#include "session/session.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "platform/async.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace gridlark {

namespace {

// The plain format matters because names and store messages pass through here: a QLabel left to
// detect the format would render a text with markup in it instead of showing it as written.
QLabel* text(const QString& t, QWidget* parent, bool bold = false) {
    auto* l = new QLabel(t, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

}  // namespace

// When this returns the page has no figures yet: rebuild() draws the progress bar because loaded_
// is false, and the first load() waits in the event queue. The timer is only set up here; load()
// starts it after a successful read.
AppStateRoute::AppStateRoute(std::shared_ptr<FrontStore> store, std::shared_ptr<CloudAccount> account,
                             const Session* session)
    : store_(std::move(store)), account_(std::move(account)), session_(session), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("appStateRoute"));
    const CentredColumn centred = centredScrollColumn(this, 820);
    column_ = centred.column;
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] {
        // A tick that falls into a retry stops the timer, so the progress bar is not redrawn each
        // second; the load() that ends the retry starts it again.
        if (busy_) {
            timer_->stop();
            return;
        }
        // The lambda captures nothing on purpose. Captures live in the lambda object, which is
        // gone after the first suspension, whereas parameters are copied into the coroutine's
        // frame and last until it ends.
        spawn([](QPointer<AppStateRoute> self, std::shared_ptr<bool> alive) -> Task<void> {
            co_await self->readStats();
            if (*alive && self) self->rebuild();
        }(this, alive_));
    });
    QMetaObject::invokeMethod(
        this, [this] { spawn(load()); }, Qt::QueuedConnection);
    rebuild();
}

// Coroutines that still wait share this flag through their own pointer; they read false when they
// resume and end without touching the destroyed widget.
AppStateRoute::~AppStateRoute() { *alive_ = false; }

QString AppStateRoute::sizeText(double bytes) {
    if (bytes < 1) return QString();
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    // The logarithm to base 1024 gives the unit's index, capped at 8 for YB. The number is rounded
    // after the unit is chosen, so 1048575 bytes stay in KB and read "( 1024KB )", while 1048576
    // bytes read "( 1MB )".
    const int i = std::min(8, int(std::floor(std::log(bytes) / std::log(1024.0))));
    return QStringLiteral("( ") + QString::number(std::llround(bytes / std::pow(1024.0, i))) +
           QString::fromLatin1(units[i]) + QStringLiteral(" )");
}

// Refreshes files_ and datas_ without redrawing; callers call rebuild() themselves. With no store
// or a closed one it returns at once and the previous figures stay.
Task<void> AppStateRoute::readStats() {
    auto alive = alive_;
    if (!store_ || !store_->isOpen()) co_return;
    std::optional<FilesStats> files = co_await store_->readMediaStats();
    if (!*alive) co_return;
    // An empty answer keeps the media figures of the last read rather than blanking that part of
    // the page.
    if (files) {
        files_ = std::move(*files);
        filesKnown_ = true;
    }
    DatasStats datas = co_await store_->readDatasStats();
    if (*alive) datas_ = std::move(datas);
}

// The reference is taken by value because the coroutine outlives the click that started it. An
// unknown reference, or a store that is closed, changes nothing.
Task<void> AppStateRoute::setIgnored(QString reference, bool ignored) {
    auto alive = alive_;
    auto it = files_.infos.files.find(reference);
    if (!store_ || !store_->isOpen() || it == files_.infos.files.end()) co_return;
    // A copy, taken before the first wait: a timer tick may replace files_ in the meantime, and
    // the iterator would then point into a map that no longer exists.
    FileSyncInfos infos = it->second;
    infos.ignored = ignored;
    co_await store_->setMediaState(reference, infos);
    if (!*alive) co_return;
    // The new state is read back from the store, so the file moves between the two groups only as
    // the store reports it.
    co_await readStats();
    if (*alive) rebuild();
}

Task<void> AppStateRoute::load() {
    auto alive = alive_;
    try {
        co_await readStats();
    } catch (...) {
        Logger::error(std::current_exception());
        co_return;
    }
    if (!*alive) co_return;
    // A spreadsheet whose schema never came must not keep the page waiting: labels then fall
    // back to codes.
    if (store_ && store_->isOpen()) metadatas_ = store_->cachedMetadatas();
    loaded_ = true;
    rebuild();
    timer_->stop();
    // A retry may have begun while this read was waiting. The timer then stays off, and the load()
    // at the end of that retry starts it.
    if (loaded_ && !busy_) timer_->start();
}

// Runs one retry or skip at a time: a second click while busy_ is set does nothing. The flag is
// raised and the page redrawn before the store is called, which removes the buttons for as long as
// the call lasts.
Task<void> AppStateRoute::retry(bool skip) {
    if (busy_) co_return;
    auto alive = alive_;
    timer_->stop();
    skip_ = skip;
    busy_ = true;
    // The message of the previous attempt goes first, so one that is shown afterwards belongs to
    // this call.
    retryError_.clear();
    rebuild();
    try {
        co_await store_->retry(skip);
    } catch (...) {
        // The call itself failed: the page comes back with the failure's message.
        const QString message = UserError::getAndLogErrorMsg(std::current_exception());
        if (*alive) retryError_ = message;
    }
    if (!*alive) co_return;
    busy_ = false;
    skip_ = false;
    // Figures read before the call no longer describe the store. The progress bar stays until
    // load() has read them again and set loaded_.
    loaded_ = false;
    co_await load();
}

// Replaces the page's content with one drawn from the current members. It starts no read, so it
// can be called at any time; what must survive a redraw, such as the open groups and the retry
// message, is kept in members and not in widgets.
void AppStateRoute::rebuild() {
    const AppLocalizations* found = AppLocalizations::of(this);
    if (!found) {
        // Without localizations there is no text to show yet, so the redraw is queued again and
        // tries on a later turn of the event loop.
        QMetaObject::invokeMethod(this, &AppStateRoute::rebuild, Qt::QueuedConnection);
        return;
    }
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.syncStateTitle());
    // From here content_ is the new widget and the parent of what follows. The local object lives
    // until the function returns, by the early exit below as well.
    const ShowWhenFilled shown{replaceContent(content_, column_)};
    auto* v = new QVBoxLayout(content_);
    v->setSpacing(8);
    if (busy_ || !loaded_) {
        auto* bar = new QProgressBar(content_);
        bar->setObjectName(QStringLiteral("syncStateProgress"));
        // A range from 0 to 0 makes Qt show a moving bar with no percentage, as the length of the
        // wait is unknown.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        v->addStretch();
        v->addWidget(bar);
        v->addStretch();
        return;
    }
    // The name stays empty when no spreadsheet is open, no session was given or the session does
    // not remember the identifier; the heading is drawn all the same.
    QString name;
    if (const std::optional<QString> id = store_ ? store_->openSpreadsheetId() : std::nullopt)
        if (const auto record = session_ ? session_->remembered(*id) : std::nullopt) name = record->spreadSheetName;
    v->addWidget(text(loc.syncStateOf(name), content_, true));
    if (!retryError_.isEmpty()) {
        auto* box = new MessageBox(IconRole::error, theme::failureColor(), content_);
        box->setObjectName(QStringLiteral("retryError"));
        box->setText(retryError_);
        v->addWidget(box);
    }
    const Session* home = session_.data();
    const bool online = home && home->onlineMode;
    const StoreState state = store_->getState();
    auto* engine = text(QString(), content_);
    engine->setObjectName(QStringLiteral("engineState"));
    v->addWidget(engine);
    // Turned off only when a record is refused: the page then shows that record and its buttons,
    // and leaves out the data and file sections.
    bool sections = true;
    // The order of the tests sets what the user is told. Being offline hides a needed sign-in, and
    // both hide a refused record, so Retry and Skip appear only online and signed in.
    if (!online) {
        engine->setText(loc.syncStateOffline());
    } else if (home->signinRequired) {
        engine->setText(loc.syncStateReconnect());
    } else if (state.error) {
        sections = false;
        engine->setText(loc.syncStatePending());
        auto* message = text(state.message.value_or(QString()), content_);
        message->setObjectName(QStringLiteral("pendingMessage"));
        QPalette p = message->palette();
        p.setColor(QPalette::WindowText, theme::errorTextColor());
        message->setPalette(p);
        v->addWidget(message);
        if (state.update) {
            v->addWidget(text(loc.syncStateRecord(), content_));
            auto* table = new QWidget(content_);
            table->setObjectName(QStringLiteral("recordTable"));
            auto* grid = new QGridLayout(table);
            grid->setColumnStretch(1, 1);
            const FileUpdate& update = *state.update;
            // Stays null when the schema is not cached or lacks this sheet; the table below then
            // shows the sheet's and columns' codes in place of their labels.
            const SheetDescriptor* sheet = nullptr;
            if (metadatas_)
                if (auto it = metadatas_->descriptors.find(update.sheetName); it != metadatas_->descriptors.end())
                    sheet = &it->second;
            int r = 0;
            auto add = [&](const QString& label, const QString& value) {
                auto* l = text(label, table, true);
                auto* val = new QLabel(value, table);
                val->setTextInteractionFlags(Qt::TextSelectableByMouse);
                val->setTextFormat(Qt::PlainText);
                grid->addWidget(l, r, 0, Qt::AlignTop);
                grid->addWidget(val, r, 1);
                ++r;
            };
            add(loc.syncStateSheetName(), sheet ? sheet->label : update.sheetName);
            add(loc.syncStateOperation(), update.action);
            for (const auto& [column, value] : update.datas) {
                // Columns without a value are left out, so the table lists only what the record
                // would write.
                if (value.isEmpty()) continue;
                QString label = column;
                if (sheet)
                    if (auto c = sheet->columns.find(column); c != sheet->columns.end()) label = c->second.label;
                add(label, value);
            }
            v->addWidget(table);
        }
        auto* buttons = new QHBoxLayout;
        // Skip needs a record to pass over, so an error that carries no update offers Retry alone.
        if (state.update) {
            auto* skip = new BusyButton(loc.syncStateSkip(), content_);
            skip->setObjectName(QStringLiteral("skipRecord"));
            skip->setDestructive();
            connect(skip, &QPushButton::clicked, this, [this] { spawn(retry(true)); });
            buttons->addWidget(skip);
        }
        auto* retryButton = new QPushButton(loc.syncStateRetry(), content_);
        retryButton->setObjectName(QStringLiteral("retryRecord"));
        retryButton->setStyleSheet(
            QStringLiteral("QPushButton{background:#B04E00;color:white;padding:6px 16px;border-radius:4px;}"));
        connect(retryButton, &QPushButton::clicked, this, [this] { spawn(retry(false)); });
        buttons->addWidget(retryButton);
        buttons->addStretch();
        v->addLayout(buttons);
    } else {
        engine->setText(loc.syncStateRunning());
    }
    if (sections) {
        // The clock the loops stamp their runs with; one set back since a run says "0 seconds ago",
        // never a negative count.
        const qint64 nowSeconds = nowMs() / 1000;
        // Adds up to two lines for one loop: under way or seconds to the next run, then the age of
        // the last run. A negative secondsToNext means no run is planned and gives no line, and
        // offline neither line is drawn.
        auto loopLines = [&](bool running, int secondsToNext, const std::optional<QDateTime>& lastRun,
                             const char* name) {
            if (!online) return;
            if (running) {
                v->addWidget(text(loc.syncStateInProcess(), content_));
            } else if (secondsToNext >= 0) {
                auto* next = text(loc.syncStateNext(secondsToNext), content_);
                next->setObjectName(QString::fromLatin1(name) + QStringLiteral("Next"));
                v->addWidget(next);
            }
            if (lastRun) {
                auto* last =
                    text(loc.syncStateLast(std::max<qint64>(0, nowSeconds - lastRun->toSecsSinceEpoch())), content_);
                last->setObjectName(QString::fromLatin1(name) + QStringLiteral("Last"));
                v->addWidget(last);
            }
        };
        v->addWidget(text(loc.syncStateDatas(), content_, true));
        auto* count = text(loc.syncStateUpdatesToUpload(datas_.pendingCount), content_);
        count->setObjectName(QStringLiteral("pendingCount"));
        v->addWidget(count);
        loopLines(datas_.running, datas_.secondsToNext, datas_.lastRun, "datas");

        v->addWidget(text(loc.syncStateFiles(), content_, true));
        qint64 total = 0;
        for (const FileInfo& file : std::as_const(files_.syncFiles)) total += file.size;
        auto* files = text(loc.syncStateFilesStored(int(files_.syncFiles.size()), sizeText(double(total))), content_);
        files->setObjectName(QStringLiteral("filesStored"));
        v->addWidget(files);
        loopLines(files_.running, files_.secondsToNext, files_.lastRun, "files");

        QList<QPair<QString, FileSyncInfos>> failed;
        QList<QPair<QString, FileSyncInfos>> ignored;
        for (const auto& [reference, infos] : files_.infos.files) {
            // An entry with neither an HTTP code nor a message has no failure to report and
            // belongs to neither group.
            if (!infos.httpCode && !infos.errorMessage) continue;
            (infos.ignored ? ignored : failed).append({reference, infos});
        }
        // Draws one collapsible group, or nothing when it has no entries. The header always shows
        // the count; the rows are created only while the group is open.
        auto group = [&](const QList<QPair<QString, FileSyncInfos>>& entries, bool isIgnored) {
            if (entries.isEmpty()) return;
            bool& open = isIgnored ? ignoredOpen_ : errorsOpen_;
            auto* header = new QPushButton(content_);
            header->setObjectName(isIgnored ? QStringLiteral("ignoredGroup") : QStringLiteral("errorGroup"));
            header->setFlat(true);
            header->setStyleSheet(QStringLiteral("text-align:left;"));
            header->setIcon(isIgnored ? Icons::icon(IconRole::info)
                                      : Icons::icon(IconRole::error, theme::warningColor()));
            header->setText(isIgnored ? loc.syncStateFilesIgnored(int(entries.size()))
                                      : loc.syncStateFilesInError(int(entries.size())));
            connect(header, &QPushButton::clicked, this, [this, isIgnored] {
                (isIgnored ? ignoredOpen_ : errorsOpen_) = !(isIgnored ? ignoredOpen_ : errorsOpen_);
                // The redraw replaces the content that holds this very button, so it is queued
                // until the click has been handled.
                QMetaObject::invokeMethod(this, &AppStateRoute::rebuild, Qt::QueuedConnection);
            });
            v->addWidget(header);
            if (!open) return;
            for (const auto& [reference, infos] : entries) {
                auto* row = new QWidget(content_);
                auto* h = new QHBoxLayout(row);
                auto* texts = new QVBoxLayout;
                auto* ref = new QLabel(reference, row);
                ref->setTextInteractionFlags(Qt::TextSelectableByMouse);
                texts->addWidget(ref);
                if (infos.errorMessage) {
                    auto* message = new QLabel(*infos.errorMessage, row);
                    QFont italic = message->font();
                    italic.setItalic(true);
                    message->setFont(italic);
                    message->setWordWrap(true);
                    texts->addWidget(message);
                }
                h->addLayout(texts, 1);
                auto* button =
                    new QPushButton(isIgnored ? loc.syncStateRemoveIgnored() : loc.syncStateAddIgnored(), row);
                button->setObjectName(isIgnored ? QStringLiteral("removeIgnored") : QStringLiteral("addIgnored"));
                h->addWidget(button);
                // The reference is copied into the handler because the lists built above end with
                // this function, long before a click. Passing !isIgnored moves the file to the
                // other group.
                connect(button, &QPushButton::clicked, this,
                        [this, reference = reference, isIgnored] { spawn(setIgnored(reference, !isIgnored)); });
                v->addWidget(row);
            }
        };
        group(failed, false);
        group(ignored, true);
    }
    v->addStretch();
}

}  // namespace gridlark
