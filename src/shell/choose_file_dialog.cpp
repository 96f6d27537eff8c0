#include "shell/choose_file_dialog.h"

#include "l10n/app_localizations.h"
#include "platform/environment.h"
#include "store/front/front_store.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "utils/date_formatter.h"
#include "utils/list_item_widget.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QFrame>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

namespace gridlark {

namespace {

const AppLocalizations& chooserLocOf(const QWidget* w) {
    static const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(QStringLiteral("en"));
    const AppLocalizations* loc = AppLocalizations::of(w);
    return loc ? *loc : *en;
}

QString roleLabel(const AppLocalizations& loc, const QString& role) {
    if (role == QLatin1String("OWNER")) return loc.roleOwner();
    if (role == QLatin1String("ADMIN")) return loc.roleAdmin();
    if (role == QLatin1String("EDIT")) return loc.roleEditor();
    if (role == QLatin1String("VIEW")) return loc.roleViewer();
    return role;
}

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

// The list draws its own focus under the cards, where it hardly shows: the card that has the
// keyboard focus gets a strong border of its own.
void frameFocusedCard(QListWidget* list) {
    const int current = list->hasFocus() ? list->currentRow() : -1;
    for (int row = 0; row < list->count(); ++row) {
        QWidget* card = list->itemWidget(list->item(row));
        auto* box = card ? card->findChild<QFrame*>(QStringLiteral("listItemBox")) : nullptr;
        if (!box) continue;
        const bool focused = row == current;
        box->setStyleSheet(QStringLiteral("#listItemBox { background: white; border: %1px solid %2; "
                                          "border-top-right-radius: 6px; border-bottom-right-radius: 6px; }")
                               .arg(focused ? 2 : 1)
                               .arg(focused ? theme::topTextColor().name() : QStringLiteral("#E0E0E0")));
    }
}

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
    list_ = new QListWidget(body_);
    list_->setObjectName(QStringLiteral("chooserList"));
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSpacing(2);
    body_->addWidget(progressPage);
    body_->addWidget(message_);
    body_->addWidget(list_);
    layout->addWidget(body_, 1);
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (row >= 0 && row < entries_.size()) spawn(selectFile(entries_[row]));
    });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (row >= 0 && row < entries_.size()) spawn(selectFile(entries_[row]));
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { frameFocusedCard(list_); });
    new KeyHook(list_, [this](QEvent* event) {
        if (event->type() != QEvent::KeyPress) {
            frameFocusedCard(list_);
            return false;
        }
        // Up from the first result goes back to the search text.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Up || list_->currentRow() > 0) return false;
        search_->setFocus(Qt::OtherFocusReason);
        return true;
    });
    // From the search text, Down reaches the results and Enter opens the chosen one (the first
    // when none is chosen yet).
    new KeyHook(search_, [this](QEvent* event) {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool shown = body_->currentWidget() == list_ && list_->count() > 0 && list_->count() == entries_.size();
        if (!shown) return false;
        const int row = std::max(0, list_->currentRow());
        if (key == Qt::Key_Down) {
            list_->setCurrentRow(row);
            list_->setFocus(Qt::TabFocusReason);
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            spawn(selectFile(entries_[row]));
            return true;
        }
        return false;
    });

    const QWidget* window = parent ? parent->window() : nullptr;
    const int width = std::clamp(window ? int(window->width() * 0.9) : 600, 320, 1000);
    resize(width, window ? std::max(400, int(window->height() * 0.8)) : 560);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::dialogBackgroundColor());
    setPalette(p);
    refresh();
}

QString ChooseFileDialog::supportedLanguage(const QString& code) {
    return code == QLatin1String("fr") ? code : QStringLiteral("en");
}

void ChooseFileDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (language_.isEmpty()) language_ = supportedLanguage(chooserLocOf(this).localeName());
    if (!initialized_) {
        initialized_ = true;
        search_->setFocus();
        refresh();
        spawn(loadSuggestions(QString()));
    }
}

void ChooseFileDialog::onTextChanged() {
    const QString query = search_->text().trimmed();
    if (query == lastQuery_) return;
    lastQuery_ = query;
    spawn(loadSuggestions(query));
}

void ChooseFileDialog::setPublicMode(bool publicMode) {
    if (publicMode == publicMode_) {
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
    language_ = code;
    refresh();
    spawn(loadSuggestions(search_->text().trimmed()));
}

void ChooseFileDialog::sortNewestFirst(QList<SpreadsheetInfos>& list) {
    std::stable_sort(list.begin(), list.end(), [](const SpreadsheetInfos& a, const SpreadsheetInfos& b) {
        return a.revisionTime > b.revisionTime;
    });
}

Task<void> ChooseFileDialog::loadSuggestions(QString query) {
    auto alive = alive_;
    const quint64 generation = ++generation_;
    loading_ = true;
    error_.clear();
    refresh();
    const bool publicMode = publicMode_;
    const QString language = language_.isEmpty() ? supportedLanguage(chooserLocOf(this).localeName()) : language_;
    auto store = frontStore_;
    QList<SpreadsheetInfos> list;
    QString error;
    try {
        const std::optional<QString> filter = query.isEmpty() ? std::nullopt : std::optional<QString>(query);
        if (publicMode) {
            const auto all = co_await store->getPublicSpreadsheets(filter);
            for (const auto& infos : all)
                if (infos.language.toLower() == language) list.append(infos);
        } else {
            list = co_await store->allFileList(filter);
        }
        sortNewestFirst(list);
    } catch (...) {
        error = UserError::getAndLogErrorMsg(std::current_exception());
        list.clear();
    }
    // A load that a later one overtook leaves the list to the later one.
    if (!*alive || generation != generation_) co_return;
    entries_ = list;
    error_ = error;
    loading_ = false;
    refresh();
}

QWidget* ChooseFileDialog::buildItem(const SpreadsheetInfos& infos) {
    const AppLocalizations& loc = chooserLocOf(this);
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(8, 4, 8, 4);
    auto* top = new QHBoxLayout;
    auto* name = new QLabel;
    name->setObjectName(QStringLiteral("chooserItemName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    name->setText(name->fontMetrics().elidedText(infos.name, Qt::ElideRight, std::max(120, width() - 200)));
    name->setToolTip(infos.name);
    top->addWidget(name, 1);
    if (!publicMode_ && !infos.userPermission.isEmpty()) {
        auto* badge = new QLabel(roleLabel(loc, infos.userPermission));
        badge->setObjectName(QStringLiteral("chooserBadge"));
        const bool owner = infos.userPermission == QLatin1String("OWNER");
        badge->setStyleSheet(
            owner ? QStringLiteral("background:#E1BEE7;color:#4A148C;border-radius:6px;padding:1px 8px;")
                  : QStringLiteral("background:#E0E0E0;color:#424242;border-radius:6px;padding:1px 8px;"));
        top->addWidget(badge);
    }
    v->addLayout(top);
    if (!infos.description.isEmpty()) {
        auto* description = new QLabel(infos.description);
        description->setWordWrap(true);
        description->setMaximumHeight(description->fontMetrics().lineSpacing() * 3 + 2);
        QPalette p = description->palette();
        p.setColor(QPalette::WindowText, theme::mutedTextColor());
        description->setPalette(p);
        v->addWidget(description);
    }
    auto* bottom = new QHBoxLayout;
    auto* date = new QLabel(DateFormatter::formatUtcDate(infos.revisionTime));
    auto* owner = new QLabel(infos.ownerUserMail);
    owner->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette muted = date->palette();
    muted.setColor(QPalette::WindowText, theme::mutedTextColor());
    date->setPalette(muted);
    owner->setPalette(muted);
    bottom->addWidget(date);
    bottom->addStretch();
    bottom->addWidget(owner);
    v->addLayout(bottom);
    return ListUtils::getItem(content);
}

void ChooseFileDialog::refresh() {
    const AppLocalizations& loc = chooserLocOf(this);
    own_->setChecked(!publicMode_);
    public_->setChecked(publicMode_);
    languages_->setVisible(publicMode_);
    english_->setChecked(language_ == QLatin1String("en"));
    french_->setChecked(language_ == QLatin1String("fr"));
    if (loading_) {
        body_->setCurrentIndex(0);
        return;
    }
    if (!error_.isEmpty()) {
        message_->setText(error_);
        QPalette p = message_->palette();
        p.setColor(QPalette::WindowText, theme::errorTextColor());
        message_->setPalette(p);
        body_->setCurrentIndex(1);
        return;
    }
    if (entries_.isEmpty()) {
        message_->setText(loc.chooserNothingFound());
        QPalette p = message_->palette();
        p.setColor(QPalette::WindowText, theme::mutedTextColor());
        message_->setPalette(p);
        body_->setCurrentIndex(1);
        return;
    }
    list_->clear();
    for (const auto& infos : std::as_const(entries_)) {
        auto* item = new QListWidgetItem(list_);
        QWidget* widget = buildItem(infos);
        item->setSizeHint(widget->sizeHint());
        item->setData(Qt::UserRole, infos.id);
        list_->setItemWidget(item, widget);
    }
    body_->setCurrentIndex(2);
}

Task<void> ChooseFileDialog::selectFile(SpreadsheetInfos infos) {
    if (selecting_) co_return;
    selecting_ = true;
    auto alive = alive_;
    std::optional<SpreadsheetInfos> resolved;
    try {
        resolved = co_await resolve_(infos);
    } catch (...) {
        if (*alive) selecting_ = false;
        throw;
    }
    if (!*alive) co_return;
    selecting_ = false;
    if (resolved) {
        result_ = resolved;
        accept();
    }
}

Task<std::optional<SpreadsheetInfos>> ChooseFileDialog::show(QWidget* parent, std::shared_ptr<FrontStore> frontStore,
                                                             Resolver resolveSpreadsheet, bool showPublic) {
    auto* dialog = new ChooseFileDialog(std::move(frontStore), std::move(resolveSpreadsheet), showPublic,
                                        parent ? parent->window() : nullptr);
    QPointer<ChooseFileDialog> alive(dialog);
    const int code = co_await openDialog(dialog);
    if (code != QDialog::Accepted || !alive) co_return std::nullopt;
    co_return alive->result();
}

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
