/*
 * Shows the service's users in a paged, filterable list and lets them be created, modified and
 * deleted. A load fetches one page through the stub, its answer goes into users_, and showLoaded
 * hands that list to the model, which works out what the view must insert, update or reset. No
 * user has a widget of its own: sizing, painting, hit tests and tool tips all borrow one tile,
 * refilled for the row in question. The view reports presses through a callback that starts
 * coroutines on the page. These can outlast the page, so they check a shared flag or a guarded
 * pointer after a wait, and a listing number tells an outdated answer from a current one.
 */
#include "admin/users_admin_page.h"

#include "l10n/app_localizations.h"
#include "platform/device_locale.h"
#include "platform/locale_format.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/service_list.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QToolTip>
#include <QAbstractListModel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

// Compared exactly with User::role: any other role, an empty one included, gets the plain user's
// badge and colour.
const QString kAdminRole = QStringLiteral("ROLE_ADMIN");

// QColor::name() gives the colour as #rrggbb without its alpha, so the colours passed here have to
// be opaque to come out as given.
QLabel* badge(const QString& text, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("roleBadge"));
    l->setStyleSheet(QStringLiteral("background:%1;color:white;border-radius:6px;padding:1px 8px;").arg(colour.name()));
    return l;
}

// A QLabel guesses by default whether its text is rich. With the format fixed, a value that looks
// like HTML appears with its tags.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// fromRgba reads the number as AARRGGBB, so the leading FF means fully opaque.
QColor adminColour() { return QColor::fromRgba(0xFFB04E00); }
QColor userColour() { return QColor::fromRgba(0xFF1565C0); }

}  // namespace

// One user's row as a tile of widgets: the address in bold, the name with the role's badge, the
// creation date, and the buttons that modify and delete the user. The list never shows one: its
// delegate fills a single tile with each row's user and renders it there, so that scrolling through
// thousands of users builds no widget.
class UserTile : public QWidget {
public:
    // A tool button drawn in the states the list gives it: under the mouse, pressed, focused.
    class Button : public QToolButton {
    public:
        using QToolButton::QToolButton;
        // Set by the delegate just before it renders a row and cleared right after, because the
        // next row is drawn with the same button.
        QStyle::State extra = {};
        // Whether the list's window is active: the tile's own window never is.
        bool active = true;

    protected:
        // Draws what QToolButton would, with the state corrected. initStyleOption fills the option
        // from the button itself, which never sees the mouse or the keyboard, so the list's states
        // have to be laid over it afterwards.
        void paintEvent(QPaintEvent*) override {
            QStylePainter p(this);
            QStyleOptionToolButton option;
            initStyleOption(&option);
            option.state.setFlag(QStyle::State_Active, active);
            option.palette.setCurrentColorGroup(active ? QPalette::Active : QPalette::Inactive);
            option.state |= extra;
            // The option starts out raised, as the button itself is not down. A style may look at
            // either flag, so a pressed button must not carry both.
            if (extra & QStyle::State_Sunken) option.state &= ~QStyle::State_Raised;
            p.drawComplexControl(QStyle::CC_ToolButton, option);
        }
    };

    // Sets up everything that is the same for all users; fill() only changes texts and visibility.
    // The badges and tool tips take their words from `loc` here, so another language needs a new
    // tile.
    explicit UserTile(const AppLocalizations& loc) {
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(8, 4, 8, 4);
        // Left alone, a layout of a window keeps the window at least as large as its content.
        h->setSizeConstraint(QLayout::SetNoConstraint);
        texts_ = new QVBoxLayout;
        // Names and addresses are whatever their users typed: shown as written, never as markup.
        email_ = plainLabel(QString(), this);
        // Only the weight is set on the copy, so a font given to the tile later still reaches the
        // address in its family and size.
        QFont bold = email_->font();
        bold.setBold(true);
        email_->setFont(bold);
        texts_->addWidget(email_);
        second_ = new QHBoxLayout;
        username_ = plainLabel(QString(), this);
        second_->addWidget(username_);
        // Both badges exist from the start and fill() shows exactly one of them, so going from one
        // user to the next creates nothing.
        adminBadge_ = badge(loc.roleAdmin(), adminColour(), this);
        userBadge_ = badge(loc.settingsUser(), userColour(), this);
        second_->addWidget(adminBadge_);
        second_->addWidget(userBadge_);
        second_->addStretch();
        texts_->addLayout(second_);
        created_ = new QLabel(this);
        texts_->addWidget(created_);
        // The stretch gives the spare width to the texts, which keeps the buttons at the right
        // edge in their own size.
        h->addLayout(texts_, 1);
        edit = new Button(this);
        edit->setIcon(Icons::icon(IconRole::edit));
        edit->setToolTip(loc.usersModifyTitle());
        remove = new Button(this);
        remove->setIcon(Icons::icon(IconRole::deleteBin, theme::failureColor()));
        remove->setToolTip(loc.deleteLabel());
        h->addWidget(edit);
        h->addWidget(remove);
    }

    // Shows `user` at `size`, or at the size the tile asks for when `size` is empty.
    void fill(const User& user, const AppLocalizations& loc, QSize size = {}) {
        // A label made without a text measures otherwise than one whose text was emptied: an
        // empty text clears the label, as a tile made for that user would have it.
        for (const auto& [label, text] : {std::pair{email_, &user.email}, std::pair{username_, &user.username}}) {
            if (text->isEmpty())
                label->clear();
            else
                label->setText(*text);
        }
        const bool admin = user.role == kAdminRole;
        adminBadge_->setVisible(admin);
        userBadge_->setVisible(!admin);
        // A hidden label takes no room in the layout, so a user without a date has a lower tile.
        // That is why Kind records whether there is one.
        created_->setVisible(user.createdAt.has_value());
        if (user.createdAt)
            created_->setText(loc.usersCreated() + QStringLiteral(": ") + UsersAdminPage::dateText(user.createdAt));
        // Widgets of a window never shown tell their layouts nothing of what changed.
        for (QLayout* changed : {static_cast<QLayout*>(second_), static_cast<QLayout*>(texts_), layout()})
            changed->invalidate();
        // A caller that only measures passes no size and needs just the invalidated layouts. A
        // caller that paints or tests a position needs the children placed now, since a window
        // that is never shown gets no layout pass of its own.
        if (size.isEmpty()) return;
        resize(size);
        layout()->setGeometry(QRect(QPoint(), size));
    }

    // The size a tile of `user` asks for, found from the widths of its texts with the spacings
    // measured once per kind of tile: filling the tile for each of thousands of rows would take
    // a layout each.
    QSize sizeOf(const User& user, const AppLocalizations& loc) {
        const bool admin = user.role == kAdminRole;
        const QString createdText =
            user.createdAt ? loc.usersCreated() + QStringLiteral(": ") + UsersAdminPage::dateText(user.createdAt)
                           : QString();
        // An empty text makes a label of its own size, not of a text's: it is a kind apart.
        const auto linesOf = [](const QString& text) {
            // Counts lines, with 0 kept for no text: "ann" gives 1, a text with one line break
            // gives 2.
            return text.isEmpty() ? 0 : int(text.count(QLatin1Char('\n'))) + 1;
        };
        // Packs both counts into one number. One line each gives 1 * 1024 + 1 = 1025, an address
        // without a name gives 1024. The two stay apart while a name has fewer than 1024 lines.
        const int lines = linesOf(user.email) * 1024 + linesOf(user.username);
        const Kind kind{admin, user.createdAt.has_value(), lines};
        auto found = kinds_.constFind(kind);
        if (found == kinds_.cend()) {
            // The first user of a kind serves as its sample: it goes through the real layout, and
            // what depends on its texts is subtracted again, leaving only what all users of the
            // kind share.
            fill(user, loc);
            const int textsWidth = texts_->sizeHint().width();
            const KindMeasures measures{sizeHint().height(), sizeHint().width() - textsWidth,
                                        second_->sizeHint().width() - username_->sizeHint().width(),
                                        email_->sizeHint().width(), username_->sizeHint().width()};
            found = kinds_.insert(kind, measures);
        }
        // Measures with the label's own font, so the address is measured in bold. The label serves
        // only for its font, alignment and margins; its current text plays no part.
        const auto widthOf = [&](QLabel* probe, const QString& text) {
            // As a label measures its text: its alignment without the centring, in a wide box.
            const int flags = int(probe->alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter));
            return probe->fontMetrics().boundingRect(0, 0, 2000, 2000, flags, text).width() +
                   probe->contentsMargins().left() + probe->contentsMargins().right();
        };
        // An empty text is a kind of its own, measured as the label found it.
        const int email = user.email.isEmpty() ? found->emptyEmail : widthOf(email_, user.email);
        const int name = user.username.isEmpty() ? found->emptyName : widthOf(username_, user.username);
        // The column is as wide as its widest line. With 70 for the badge and 100 around the
        // texts, an address of 180 and a name of 150 give max(180, 220) = 220, so the tile asks
        // for 320.
        int texts = std::max(email, name + found->badgeAndSpace);
        if (!createdText.isEmpty()) texts = std::max(texts, widthOf(created_, createdText));
        return {found->aroundTexts + texts, found->height};
    }

    Button* edit;
    Button* remove;

private:
    // Everything the height and the spacings depend on for a given font and language. Whatever
    // else fill() might one day show or hide has to be added here, to the equality and to the
    // hash, or rows would get the measures of a different layout.
    struct Kind {
        bool admin;
        bool created;
        int lines;
        friend bool operator==(const Kind&, const Kind&) = default;
        friend size_t qHash(const Kind& k, size_t seed = 0) { return qHashMulti(seed, k.admin, k.created, k.lines); }
    };
    struct KindMeasures {
        int height;
        // Everything beside the texts: margins, spacings, buttons.
        int aroundTexts;
        // The badge and the space before it, beside the name.
        int badgeAndSpace;
        // The labels' widths when their texts are empty.
        int emptyEmail;
        // For a sample whose texts were not empty these two hold that sample's widths. sizeOf
        // reads them only for an empty text, and since the line counts are part of the key, the
        // sample's text was empty as well.
        int emptyName;
    };

    QVBoxLayout* texts_;
    QHBoxLayout* second_;
    QLabel* email_;
    QLabel* username_;
    QLabel* adminBadge_;
    QLabel* userBadge_;
    QLabel* created_;
    // Valid for one font and one language only. Nothing here clears it: the list discards the
    // whole tile when either changes, and rowSizesOf sets the font before it measures.
    QHash<Kind, KindMeasures> kinds_;
};

// The loaded users, and a last row while a page is on its way.
class UsersModel : public QAbstractListModel {
public:
    // `spoken` supplies a row's text for screen readers, so the model needs no access to
    // translations.
    UsersModel(QObject* parent, std::function<QString(const User&)> spoken)
        : QAbstractListModel(parent), spoken_(std::move(spoken)) {}

    // Shows `users`: when they start with the users shown, only the newcomers are added, so that
    // the selection and the place in the list stay.
    void show(const QList<User>& users, bool loading, bool anew) {
        // Decides between adding and resetting. With ids 1, 2 shown, a list 1, 2, 3 extends them,
        // while 2, 3 resets the model. The size is compared first because std::equal reads as many
        // new users as are shown. An empty model counts as extended unless `anew` is set.
        const auto shown = users_.size();
        const bool extends = !anew && users.size() >= shown &&
                             std::equal(users_.cbegin(), users_.cend(), users.cbegin(),
                                        [](const User& a, const User& b) { return a.id == b.id; });
        if (!extends) {
            beginResetModel();
            users_ = users;
            loading_ = loading;
            // Has to match users_ before endResetModel, since the view may ask for sizes as soon
            // as the reset ends. A default QSize is invalid, which stands for not measured yet.
            sizes_.assign(size_t(users_.size()), QSize());
            endResetModel();
            return;
        }
        // The page's users and the loading row go in as one insertion: the list places its rows
        // once for them.
        if (loading_ && (!loading || users.size() > shown)) {
            // The loading row comes right after the last user, so its index is the number of users
            // shown. It goes when loading has ended or newcomers must take its place; otherwise it
            // stays and keeps its progress bar.
            beginRemoveRows({}, int(shown), int(shown));
            loading_ = false;
            endRemoveRows();
        }
        // The ids are known to match here, so a difference means that the user was changed in
        // place.
        for (qsizetype i = 0; i < shown; ++i)
            if (!(users_[i] == users[i])) {
                users_[i] = users[i];
                // Dropped before the signal goes out: a view that reacts by asking for the size
                // must not get that of the old texts.
                sizes_[size_t(i)] = QSize();
                emit dataChanged(index(int(i)), index(int(i)));
            }
        // From 50 users to 100 with loading finished adds 50 rows. The same 50 users with a load
        // just started add 1, the loading row. If the loading row is still there, nothing new has
        // come and the sum is 0.
        const auto added = users.size() - shown + (loading && !loading_ ? 1 : 0);
        if (added > 0) {
            // The range is worked out before the members change, as rowCount() still has to give
            // the old number: 50 rows shown and 50 added insert rows 50 to 99.
            beginInsertRows({}, rowCount(), rowCount() + int(added) - 1);
            users_ = users;
            loading_ = loading;
            sizes_.resize(size_t(users_.size()));
            endInsertRows();
        }
    }
    // Null for the loading row and for the row -1 of an invalid index, so callers can pass on what
    // they have and test the result. The pointer leads into users_ and must not be kept across
    // show().
    const User* userAt(int row) const { return row >= 0 && row < users_.size() ? &users_[row] : nullptr; }
    int loadingRow() const { return loading_ ? int(users_.size()) : -1; }
    // The size found for a user's row, kept until the user changes: the list asks for every row's
    // at each layout.
    QSize& sizeAt(int row) const { return sizes_[size_t(row)]; }
    void forgetSizes() const { std::fill(sizes_.begin(), sizes_.end(), QSize()); }

    // A row of a list has no children, so a valid parent gives 0.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(users_.size()) + (loading_ ? 1 : 0);
    }
    // Only the accessible text is served. The display text stays empty, so the base delegate
    // paints a row's background and selection but no text beneath the tile.
    QVariant data(const QModelIndex& index, int role) const override {
        const User* user = userAt(index.row());
        if (!user || role != Qt::AccessibleTextRole) return {};
        return spoken_(*user);
    }

private:
    QList<User> users_;
    // Entry i belongs to users_[i], so both must change length together. Mutable because it is a
    // cache that the const sizeAt hands out for writing.
    mutable std::vector<QSize> sizes_;
    bool loading_ = false;
    std::function<QString(const User&)> spoken_;
};

// The users' list: each row painted as its user's tile, its buttons answering the mouse and, after
// the row itself, the Tab key.
class UsersList : public QListView {
public:
    // The order is the order of the Tab key: focusNextPrevChild steps through these values by
    // adding or subtracting one.
    enum Part { Row, Edit, Remove };

    explicit UsersList(QWidget* parent) : QListView(parent) {
        // The page's onScroll compares the scroll bar's values with a distance in pixels, which
        // holds only in this mode; per item they would count rows.
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        // Rows differ in height: a user with a date has one line more than one without, and the
        // loading row has a height of its own.
        setUniformItemSizes(false);
        // Without tracking, move events come only while a mouse button is held, and the tile's
        // buttons would not light up under the mouse.
        viewport()->setMouseTracking(true);
    }
    ~UsersList() override = default;

    // An unchecked cast: the view must be given no model other than a UsersModel.
    UsersModel* users() const { return static_cast<UsersModel*>(model()); }
    const AppLocalizations* texts() const { return texts_; }
    // The texts of the page's language, looked up once a showing rather than for every row.
    void setTexts(const AppLocalizations* texts) { texts_ = texts; }
    // The tile filled with the user of `index` and placed as a widget in the row would be.
    UserTile* tileAt(const QModelIndex& index, const QRect& itemRect, QRect* placed) const;
    // Which button of the row at `pos` is there, if any.
    Part partAt(const QPoint& pos, QModelIndex* index = nullptr) const;
    QStyle::State stateOf(const QModelIndex& index, Part part) const;
    QSize sizeOf(const QModelIndex& index) const;
    // Forgets the tile and the sizes measured: the language or the font changed.
    void forgetTiles() {
        // The measures kept per kind of tile go with the tile.
        tile_.reset();
        sizes_.clear();
        // The model is set after the list is constructed, so a font change before that finds none.
        if (model()) users()->forgetSizes();
    }

    // Gets a reference into the model, good only until the model changes; a receiver that goes on
    // later has to copy the user. May be empty, so it is tested before each call.
    std::function<void(const User&, Part)> pressed;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void focusOutEvent(QFocusEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool viewportEvent(QEvent* event) override;
    // Another font changes every row's height, so the measured sizes go and the rows are laid out
    // again once control is back in the event loop.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange) {
            forgetTiles();
            scheduleDelayedItemsLayout();
        }
        QListView::changeEvent(event);
    }

private:
    UserTile& tile() const;
    void setHover(const QPoint& pos);
    void updateRow(const QModelIndex& index) {
        if (index.isValid()) viewport()->update(visualRect(index));
    }

    // Null until the page has found its texts. Until then sizeOf gives an invalid size for a
    // user's row and tileAt gives no tile.
    const AppLocalizations* texts_ = nullptr;
    mutable std::unique_ptr<UserTile> tile_;
    // The texts the tile was built with. They are compared by address: another object means that
    // the tile has to be built again.
    mutable const AppLocalizations* tileTexts_ = nullptr;
    // Stands behind the sizes kept in the model. It is keyed by what a user shows rather than by
    // row, so users with the same texts share an entry and a reset of the model alone does not
    // empty it.
    mutable QHash<QString, QSize> sizes_;
    // Persistent, so that it follows its row when rows are added or removed and turns invalid when
    // the model is reset.
    QPersistentModelIndex hoverRow_;
    Part hoverPart_ = Row;
    QPersistentModelIndex pressedRow_;
    Part pressedPart_ = Row;
    // Whether the mouse is still over the button that was pressed; the release acts only if it is.
    bool pressedInside_ = false;
    // The button of the current row that has the keyboard, Row when the row itself has it.
    Part focusPart_ = Row;
};

// Paints each row as the list paints a row holding a widget, then its user's tile over it.
class UsersDelegate : public QStyledItemDelegate {
public:
    explicit UsersDelegate(UsersList* list) : QStyledItemDelegate(list), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        return list_->sizeOf(index);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(p, option, index);
        QRect placed;
        UserTile* shown = list_->tileAt(index, option.rect, &placed);
        // The loading row has no user. Its progress bar is a real widget that the page places on
        // the row.
        if (!shown) return;
        // The states go in after tileAt, which may have replaced the tile by a new one.
        shown->edit->extra = list_->stateOf(index, UsersList::Edit);
        shown->remove->extra = list_->stateOf(index, UsersList::Remove);
        shown->edit->active = shown->remove->active = list_->window()->isActiveWindow();
        // Placed through the painter's own transform: a painter without one would lose the
        // list's offset in the window when it is handed to the tile's widgets.
        p->save();
        // `true` adds the shift to the transform already there instead of replacing it: a tile
        // placed at (0, 150) has its own origin drawn at that point of the viewport.
        p->setWorldTransform(QTransform::fromTranslate(placed.x(), placed.y()), true);
        // The tile's widgets paint as they would with painters of their own.
        p->setRenderHints(p->renderHints(), false);
        p->setRenderHint(QPainter::TextAntialiasing);
        // Only the children are drawn, without the tile's own background, so the selection painted
        // by the base delegate stays visible behind the texts.
        shown->render(p, QPoint(), QRegion(), QWidget::DrawChildren);
        p->restore();
        shown->edit->extra = {};
        shown->remove->extra = {};
    }

    // Opens the protected initStyleOption to the list, which needs the same option to find where a
    // tile goes.
    void optionOf(QStyleOptionViewItem* option, const QModelIndex& index) const { initStyleOption(option, index); }

private:
    UsersList* list_;
};

// Gives the shared tile, rebuilt or recoloured first if it is out of date. It reads *texts(), so
// callers have to check the texts before. The reference lasts only until the next rebuild.
UserTile& UsersList::tile() const {
    // A tile made for other texts or another font measures nothing that still holds.
    if (!tile_ || tileTexts_ != texts() || tile_->font() != viewport()->font()) {
        tile_ = std::make_unique<UserTile>(*texts());
        tile_->setFont(viewport()->font());
        tileTexts_ = texts();
        sizes_.clear();
        users()->forgetSizes();
    }
    // Every colour as the list has it: a window takes only a palette's own roles, and the list's
    // background colour is the main window's, inherited.
    QPalette colours = viewport()->palette();
    // A full mask marks every colour as set explicitly, so setPalette takes them all instead of
    // filling some in from the inherited palette.
    colours.setResolveMask(~QPalette::ResolveMask(0));
    // This runs for each row painted, while a palette set anew is passed on to every child widget;
    // hence the comparison.
    if (tile_->palette() != colours) tile_->setPalette(colours);
    return *tile_;
}

QSize UsersList::sizeOf(const QModelIndex& index) const {
    if (index.row() == users()->loadingRow()) return {10, 24};
    const User* user = users()->userAt(index.row());
    if (!user || !texts()) return {};
    // The reference stays good across the call to tile() below: that may reset every size in the
    // vector but never changes its length.
    QSize& known = users()->sizeAt(index.row());
    if (known.isValid()) return known;
    UserTile& shown = tile();
    // The separators keep fields from running together: "ab" with "c" and "a" with "bc" would
    // otherwise share a key. The role is included because the two badges differ in width.
    const QString key = user->email + QChar(0x1F) + user->username + QChar(0x1F) + user->role + QChar(0x1F) +
                        (user->createdAt ? user->createdAt->toString(Qt::ISODateWithMs) : QString());
    auto found = sizes_.constFind(key);
    if (found == sizes_.cend()) {
        // What is remembered stays within some megabytes, however many users come and go.
        if (sizes_.size() >= 100'000) sizes_.clear();
        found = sizes_.insert(key, shown.sizeOf(*user, *texts()));
    }
    known = *found;
    return known;
}

// `placed` is written only when a tile is returned. The tile keeps this user and this geometry
// until the next call that fills it, so callers use it at once.
UserTile* UsersList::tileAt(const QModelIndex& index, const QRect& itemRect, QRect* placed) const {
    const User* user = users()->userAt(index.row());
    if (!user || !texts()) return nullptr;
    // Where the list would put a widget of the row: the place its delegate gives an editor.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = itemRect;
    // The cast relies on the page having installed a UsersDelegate, the one delegate that offers
    // optionOf.
    static_cast<const UsersDelegate*>(itemDelegate())->optionOf(&option, index);
    // With this set, the style gives the text the whole room left in the item. Otherwise the
    // rectangle would shrink to the item's own text, which is empty.
    option.showDecorationSelected = true;
    *placed = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
    UserTile& shown = tile();
    shown.fill(*user, *texts(), placed->size());
    return &shown;
}

// Lays the tile out for the row under `pos` and compares with its buttons, so a hit agrees with
// what is painted. For a tile placed at (3, 120), the point (410, 140) becomes (407, 20) inside
// it. `at` is filled in even when the answer is Row, and is invalid when no row lies there.
UsersList::Part UsersList::partAt(const QPoint& pos, QModelIndex* at) const {
    const QModelIndex index = indexAt(pos);
    if (at) *at = index;
    QRect placed;
    UserTile* shown = index.isValid() ? tileAt(index, visualRect(index), &placed) : nullptr;
    if (!shown) return Row;
    const QPoint inTile = pos - placed.topLeft();
    if (shown->edit->geometry().contains(inTile)) return Edit;
    if (shown->remove->geometry().contains(inTile)) return Remove;
    return Row;
}

// Combines three independent sources: the mouse, a press in progress and the keyboard. A press
// shows only while the mouse is on the button, so sliding off raises it again.
QStyle::State UsersList::stateOf(const QModelIndex& index, Part part) const {
    QStyle::State state = {};
    if (index == hoverRow_ && part == hoverPart_) state |= QStyle::State_MouseOver;
    if (index == pressedRow_ && part == pressedPart_ && pressedInside_) state |= QStyle::State_Sunken;
    // Some styles draw the focus frame only when the keyboard flag is set as well.
    if (hasFocus() && index == currentIndex() && part == focusPart_)
        state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    return state;
}

// Repaints the row the mouse left and the one it reached, each while hoverRow_ names it. A row is
// remembered only when one of its buttons is under the mouse; for the rest the index is invalid,
// which updateRow ignores.
void UsersList::setHover(const QPoint& pos) {
    QModelIndex index;
    const Part part = partAt(pos, &index);
    if (index == hoverRow_ && part == hoverPart_) return;
    updateRow(hoverRow_);
    hoverRow_ = part == Row ? QModelIndex() : index;
    hoverPart_ = part;
    updateRow(hoverRow_);
}

bool UsersList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // A button says what it does; the rest of a row has no tip.
        auto* help = static_cast<QHelpEvent*>(event);
        QModelIndex index;
        const Part part = partAt(help->pos(), &index);
        QRect placed;
        // partAt has already filled the tile for this row, but it keeps the placement to itself,
        // so the tile is asked for again to learn where it lies.
        UserTile* shown = part == Row ? nullptr : tileAt(index, visualRect(index), &placed);
        if (shown) {
            QToolButton* button = part == Edit ? shown->edit : shown->remove;
            // The rectangle is in the viewport's coordinates. The tip disappears once the mouse
            // leaves it, so moving from one button to the other brings up the other's text.
            QToolTip::showText(help->globalPos(), button->toolTip(), viewport(),
                               button->geometry().translated(placed.topLeft()));
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QListView::viewportEvent(event);
}

// Only the left button can press a tile's button; the others go to the base class as if on the
// row. Nothing is triggered yet, as the action waits for the release.
void UsersList::mousePressEvent(QMouseEvent* event) {
    QModelIndex index;
    const Part part = event->button() == Qt::LeftButton ? partAt(event->position().toPoint(), &index) : Row;
    if (part == Row) {
        QListView::mousePressEvent(event);
        return;
    }
    // A button takes the press as a widget would: the row's selection stays as it was.
    pressedRow_ = index;
    pressedPart_ = part;
    pressedInside_ = true;
    updateRow(index);
    event->accept();
}

void UsersList::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // While a button is held, moves go neither to the hover nor to the base class, so no selection
    // is dragged. After a press on Edit, sliding to Remove in the same row makes `inside` false,
    // and sliding back makes it true again.
    if (pressedRow_.isValid()) {
        QModelIndex index;
        const bool inside = partAt(pos, &index) == pressedPart_ && index == pressedRow_;
        if (inside != pressedInside_) {
            pressedInside_ = inside;
            updateRow(pressedRow_);
        }
        event->accept();
        return;
    }
    setHover(pos);
    QListView::mouseMoveEvent(event);
}

void UsersList::mouseReleaseEvent(QMouseEvent* event) {
    // Also the way taken when the model was reset between press and release: the persistent index
    // is then invalid and the press comes to nothing.
    if (!pressedRow_.isValid()) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    const QModelIndex index = pressedRow_;
    const Part part = pressedPart_;
    const bool inside = pressedInside_;
    // The press is over before the callback runs, so whatever that opens or changes finds no
    // button still held.
    pressedRow_ = QModelIndex();
    pressedInside_ = false;
    updateRow(index);
    event->accept();
    // The user is looked up now rather than kept from the press, since the model's list may have
    // changed meanwhile.
    if (const User* user = users()->userAt(index.row()); user && inside && pressed) pressed(*user, part);
}

void UsersList::mouseDoubleClickEvent(QMouseEvent* event) {
    // On a button, the second click is one more press of it, not an activation of the row.
    if (event->button() == Qt::LeftButton && partAt(event->position().toPoint()) != Row) {
        mousePressEvent(event);
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

void UsersList::leaveEvent(QEvent* event) {
    updateRow(hoverRow_);
    hoverRow_ = QModelIndex();
    hoverPart_ = Row;
    QListView::leaveEvent(event);
}

// From Row, Tab gives 1, Edit, then 2, Remove; the next would be 3, past Remove, so the focus
// leaves the list. Shift+Tab on Row gives -1 and leaves it the other way. On the loading row, or
// with no current row, there are no buttons to visit.
bool UsersList::focusNextPrevChild(bool next) {
    // Tab goes from the current row to its buttons, then on out of the list; Shift+Tab back.
    if (hasFocus() && users()->userAt(currentIndex().row())) {
        const int moved = int(focusPart_) + (next ? 1 : -1);
        if (moved >= Row && moved <= Remove) {
            focusPart_ = Part(moved);
            updateRow(currentIndex());
            return true;
        }
    }
    return QListView::focusNextPrevChild(next);
}

void UsersList::keyPressEvent(QKeyEvent* event) {
    const User* user = users()->userAt(currentIndex().row());
    // These keys have to be taken before the base class sees them: it would select or activate the
    // row instead of pressing its button.
    if (focusPart_ != Row && user &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        if (pressed) pressed(*user, focusPart_);
        return;
    }
    QListView::keyPressEvent(event);
}

void UsersList::focusOutEvent(QFocusEvent* event) {
    // A dialog opened by a button gives the keyboard back to that button; anything else brings it
    // back to the row.
    const bool away = event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason;
    if (away) focusPart_ = Row;
    updateRow(currentIndex());
    QListView::focusOutEvent(event);
}

void UsersList::focusInEvent(QFocusEvent* event) {
    // The same test as in focusOutEvent, and the two have to agree. Returning by Tab or by a click
    // starts at the row, while getting the window back leaves the keyboard on the button that had
    // it.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) focusPart_ = Row;
    QListView::focusInEvent(event);
}

void UsersList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // Without this, going down from one row's Remove button would land on the next row's, and
    // Enter would then ask to delete a user nobody had tabbed to.
    focusPart_ = Row;
    QListView::currentChanged(current, previous);
}

// Gives the rows' sizes in one of two ways, so that they can be compared: worked out by a single
// tile through sizeOf, or, with `laidOut`, taken from the layout of a new tile for each user. The
// font is set before anything is measured, because the measures per kind hold for one font.
QList<QSize> UsersAdminPage::rowSizesOf(const QList<User>& users, const AppLocalizations& loc, const QFont& font,
                                        bool laidOut) {
    QList<QSize> sizes;
    UserTile measuring(loc);
    measuring.setFont(font);
    for (const User& user : users) {
        if (!laidOut) {
            sizes << measuring.sizeOf(user, loc);
            continue;
        }
        UserTile tile(loc);
        tile.setFont(font);
        tile.fill(user, loc);
        sizes << tile.sizeHint();
    }
    return sizes;
}

// Asks for one or more characters before the @, at least one dot in the host and a last part of
// two to four characters. The surrounding spaces have to be trimmed by the caller. The pattern is
// static so that it is compiled once.
bool UsersAdminPage::isValidEmail(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[\\w\\-.]+@([\\w-]+\\.)+[\\w-]{2,4}$"));
    return pattern.match(text).hasMatch();
}

QString UsersAdminPage::dateText(const std::optional<QDateTime>& time) {
    // The time as the service gave it, in the one date pattern of the device.
    return time ? DatePattern::get(deviceDatePattern()).format(wallClock(time->date())) : QString();
}

// Builds the widgets without their words: showLoaded puts in the texts, so the same code serves
// the first showing and every later one.
UsersAdminPage::UsersAdminPage(std::shared_ptr<CloudAccount> account)
    : account_(std::move(account)), stub_(std::make_shared<CloudStub>(account_)) {
    setObjectName(QStringLiteral("usersAdminPage"));
    auto* layout = new QVBoxLayout(this);
    auto* header = new QWidget(this);
    auto* h = new QVBoxLayout(header);
    auto* filterLabel = new QLabel(header);
    filterLabel->setObjectName(QStringLiteral("filterLabel"));
    search_ = new QLineEdit(header);
    search_->setObjectName(QStringLiteral("usersFilter"));
    search_->addAction(Icons::icon(IconRole::search), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    filterLabel->setBuddy(search_);
    h->addWidget(filterLabel);
    h->addWidget(search_);
    auto* totals = new QHBoxLayout;
    auto* people = new QLabel(header);
    people->setPixmap(Icons::pixmap(IconRole::people, 18, theme::topTextColor()));
    totalLabel_ = new QLabel(header);
    totalLabel_->setObjectName(QStringLiteral("usersTotal"));
    filteredTag_ = new QLabel(header);
    filteredTag_->setObjectName(QStringLiteral("usersFiltered"));
    filteredTag_->setStyleSheet(QStringLiteral("background:#FFE0B2;color:#5D2B00;border-radius:6px;padding:1px 8px;"));
    totals->addWidget(people);
    totals->addWidget(totalLabel_);
    totals->addWidget(filteredTag_);
    totals->addStretch();
    auto* add = new QPushButton(Icons::icon(IconRole::add), QString(), header);
    add->setObjectName(QStringLiteral("createUser"));
    auto* refresh = new QPushButton(Icons::icon(IconRole::refresh), QString(), header);
    refresh->setObjectName(QStringLiteral("refreshUsers"));
    totals->addWidget(refresh);
    totals->addWidget(add);
    h->addLayout(totals);
    layout->addWidget(header);
    body_ = new QStackedWidget(this);
    list_ = new UsersList(body_);
    list_->setObjectName(QStringLiteral("usersList"));
    model_ = new UsersModel(list_, [this](const User& user) { return spokenText(user); });
    list_->setModel(model_);
    // Must be a UsersDelegate, as the list casts its delegate to that.
    list_->setItemDelegate(new UsersDelegate(list_));
    // `user` is a reference into the model, which may change while a dialog is open. Both
    // coroutines take their User by value and so work on a copy.
    list_->pressed = [this](const User& user, UsersList::Part part) {
        if (part == UsersList::Edit)
            spawn(modifyUser(user));
        else if (part == UsersList::Remove)
            spawn(confirmDeleteUser(user));
    };
    empty_ = new QLabel(body_);
    empty_->setObjectName(QStringLiteral("usersEmpty"));
    empty_->setAlignment(Qt::AlignCenter);
    body_->addWidget(list_);
    body_->addWidget(empty_);
    layout->addWidget(body_, 1);
    filterPause_ = new QTimer(this);
    filterPause_->setSingleShot(true);
    // Counts from the last keystroke: with letters typed at 0, 200 and 400 ms, the filter is
    // applied once, at 900 ms.
    filterPause_->setInterval(500);
    connect(filterPause_, &QTimer::timeout, this, &UsersAdminPage::applyFilter);
    connect(search_, &QLineEdit::textChanged, this, &UsersAdminPage::onFilterChanged);
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &UsersAdminPage::onScroll);
    connect(add, &QPushButton::clicked, this, [this] { spawn(createUser()); });
    connect(refresh, &QPushButton::clicked, this, [this] { spawn(refreshUsers()); });
    connect(list_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        if (const User* user = model_->userAt(index.row())) showUserDetails(*user);
    });
    // Put off to the event loop, so that the constructor has returned and the page can have been
    // placed in its window before texts are looked up from it. With the page as context, the call
    // is dropped if the page is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            rebuild();
            spawn(loadUsers());
        },
        Qt::QueuedConnection);
}

// The running coroutines hold the flag through their own shared pointers, so they can still read
// it when the page is gone.
UsersAdminPage::~UsersAdminPage() { *alive_ = false; }

// Prepares everything about a load except `apply`, which the caller adds: a first page replaces
// the users, a later one is appended. `listing` is the number the load was started under.
ServiceListLoad<UserListResponse> UsersAdminPage::usersPage(int page, quint64 listing) {
    ServiceListLoad<UserListResponse> load;
    // Without a filter no search is passed at all, rather than an empty one.
    std::optional<QString> search;
    if (!filter_.isEmpty()) search = filter_;
    // Captures copies and the stub, not the page, so a request under way does not depend on the
    // page still being there.
    load.fetch = [stub = stub_, search, page]() -> Task<UserListResponse> {
        UserService users = stub->getUserService();
        // Every argument is named first: GCC 12 destroys temporaries built inside co_await twice.
        const QString sort = QString::fromLatin1(kSortKey);
        auto request = users.listUsers(search, page, sort);
        co_return co_await stub->callService(std::move(request));
    };
    // The flag is tested first, because listing_ belongs to the page and can be read only while
    // that exists.
    load.wanted = [this, alive = alive_, listing] { return *alive && listing == listing_; };
    load.progress = [this](bool running) {
        loading_ = running;
        showLoaded();
    };
    load.fail = [this](QString text) {
        if (auto* bar = SnackBarHost::of(this)) bar->showFailure(text);
    };
    return load;
}

Task<void> UsersAdminPage::loadUsers() {
    auto alive = alive_;
    // Raising the number makes every earlier load unwanted. If load 4 is still running when load 5
    // starts, 4 no longer equals listing_ and its `wanted` turns false.
    const quint64 listing = ++listing_;
    auto load = usersPage(0, listing);
    load.apply = [this](UserListResponse response) {
        users_ = response.users;
        // The answer starts a new listing, so the model has to be reset even if the first ids
        // happen to match those shown.
        retile_ = true;
        page_ = 0;
        more_ = response.hasNextPage();
        total_ = response.totalItems;
    };
    co_await loadServiceList(std::move(load));
    if (!*alive || listing != listing_) co_return;
    // The end of the list was reached while this load ran. onScroll checks the position again
    // instead of loading at once, since the new page may have moved the end away.
    if (moreWanted_) {
        moreWanted_ = false;
        onScroll();
    }
}

Task<void> UsersAdminPage::loadMoreUsers() {
    if (!more_) co_return;
    if (loading_) {
        // Asked again once the running request has answered.
        moreWanted_ = true;
        co_return;
    }
    const int next = page_ + 1;
    // Takes the current number without raising it: a further page belongs to the listing shown,
    // and a new listing started meanwhile makes it unwanted.
    auto load = usersPage(next, listing_);
    load.apply = [this, next](UserListResponse response) {
        // retile_ is left alone here, so the model adds rows at the end and the selection and
        // scroll position stay.
        users_.append(response.users);
        // Advanced only with an answer in hand, so after a failure the same page is the next one
        // asked for.
        page_ = next;
        more_ = response.hasNextPage();
    };
    co_await loadServiceList(std::move(load));
}

// Emptied before asking: while the load runs, showLoaded finds no users and shows the loading row
// alone.
Task<void> UsersAdminPage::refreshUsers() {
    users_.clear();
    page_ = 0;
    more_ = true;
    co_await loadUsers();
}

void UsersAdminPage::onFilterChanged() {
    // Each keystroke starts the pause again. The timer runs on the monotonic clock: a wall clock
    // set back or forward meanwhile neither holds the filter back nor applies it early.
    filterPause_->start();
}

void UsersAdminPage::applyFilter() {
    const QString text = search_->text().trimmed();
    // Compared after trimming, so a space typed at the end loads nothing again.
    if (text == filter_) return;
    // Set before the load starts, because usersPage copies the filter into its request.
    filter_ = text;
    users_.clear();
    page_ = 0;
    more_ = true;
    spawn(loadUsers());
}

void UsersAdminPage::onScroll() {
    QScrollBar* bar = list_->verticalScrollBar();
    // The next page is asked for shortly before the end: with a maximum of 3000, from 2800 on.
    if (bar->maximum() > 0 && bar->value() >= bar->maximum() - 200 && more_) spawn(loadMoreUsers());
}

// For changes the model cannot detect by comparing users, such as another language. It discards
// the tile and resets the model, where showLoaded alone adds only what is new.
void UsersAdminPage::rebuild() {
    retile_ = true;
    showLoaded();
}

// Brings everything visible in line with users_, loading_, total_ and filter_. It runs at each
// change of a load's progress as well, so it has to be repeatable and may not assume that
// something is new.
void UsersAdminPage::showLoaded() {
    const AppLocalizations* found = AppLocalizations::of(this);
    // Leaves retile_ as it is, so a rebuild asked for before there are texts is made up for later.
    if (!found) return;
    const AppLocalizations& loc = *found;
    setWindowTitle(loc.usersTitle());
    findChild<QLabel*>(QStringLiteral("filterLabel"))->setText(loc.usersFilter());
    search_->setPlaceholderText(loc.usersFilterHint());
    totalLabel_->setText(loc.usersTotal() + QString::number(total_));
    filteredTag_->setText(loc.usersFiltered());
    filteredTag_->setVisible(!filter_.isEmpty());
    findChild<QPushButton*>(QStringLiteral("createUser"))->setToolTip(loc.usersCreateTitle());
    findChild<QPushButton*>(QStringLiteral("refreshUsers"))->setToolTip(loc.usersRefresh());
    // An empty list counts as a result only once no load is running; until then the list is shown
    // with its loading row.
    if (users_.isEmpty() && !loading_) {
        empty_->setText(filter_.isEmpty() ? loc.usersNone() : loc.usersNoMatch());
        body_->setCurrentWidget(empty_);
        return;
    }
    body_->setCurrentWidget(list_);
    const int keep = list_->verticalScrollBar()->value();
    // The rows put in below can change the bar's range and value. With its signals blocked that
    // does not reach onScroll, which might otherwise start another load from inside this call.
    const QSignalBlocker blocker(list_->verticalScrollBar());
    // The texts and the cleared tile have to come before show(): the view asks for sizes because
    // of the new rows, and those are measured with both.
    list_->setTexts(&loc);
    if (retile_) list_->forgetTiles();
    model_->show(users_, loading_, retile_);
    retile_ = false;
    // Made only when the row has no bar yet, as this runs repeatedly during one load. The view
    // owns the bar and removes it together with the row.
    if (const int row = model_->loadingRow(); row >= 0 && !list_->indexWidget(model_->index(row))) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("usersLoading"));
        // An empty range turns the bar into a busy indicator, for work whose length is not known.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        list_->setIndexWidget(model_->index(row), bar);
    }
    list_->verticalScrollBar()->setValue(keep);
}

// Says what the tile shows, in the same order and with the same choice of role, so the two should
// be changed together. Without texts the address alone has to do.
QString UsersAdminPage::spokenText(const User& user) const {
    const AppLocalizations* loc = AppLocalizations::of(this);
    if (!loc) return user.email;
    QStringList texts{user.email, user.username, user.role == kAdminRole ? loc->roleAdmin() : loc->settingsUser()};
    if (user.createdAt) texts << loc->usersCreated() + QStringLiteral(": ") + dateText(user.createdAt);
    return texts.join(QStringLiteral(", "));
}

void UsersAdminPage::showUserDetails(const User& user) {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("userDetails"));
    dialog->setWindowTitle(user.email);
    auto* v = new QVBoxLayout(dialog);
    auto* title = new QHBoxLayout;
    auto* icon = new QLabel(dialog);
    const bool admin = user.role == kAdminRole;
    icon->setPixmap(
        Icons::pixmap(admin ? IconRole::administrator : IconRole::person, 24, admin ? adminColour() : userColour()));
    title->addWidget(icon);
    title->addWidget(plainLabel(user.email, dialog), 1);
    v->addLayout(title);
    auto* form = new QFormLayout;
    auto row = [&](const QString& label, const QString& value) {
        auto* l = new QLabel(label + QLatin1Char(':'), dialog);
        QFont bold = l->font();
        bold.setBold(true);
        l->setFont(bold);
        l->setMinimumWidth(110);
        form->addRow(l, plainLabel(value, dialog));
    };
    row(QStringLiteral("ID"), QString::number(user.id));
    row(loc.usersUsername(), user.username);
    row(loc.authEmail(), user.email);
    row(loc.usersRole(), user.role);
    if (user.createdAt) row(loc.usersCreated(), dateText(user.createdAt));
    v->addLayout(form);
    auto* close = new QPushButton(loc.menuClose(), dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    v->addWidget(close, 0, Qt::AlignRight);
    prepareDialog(dialog, 440);
    // The dialog is passed as a parameter, not captured: the lambda is a temporary that is gone
    // after this statement, while parameters are copied into the coroutine and last as long as it
    // does.
    spawn([](QDialog* d) -> Task<void> { co_await openDialog(d); }(dialog));
}

// Takes the user by value, because the caller's reference into the model need not last until the
// question is answered.
Task<void> UsersAdminPage::confirmDeleteUser(User user) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    QString message = loc.usersDeleteQuestion() + QStringLiteral("\n\n") + loc.usersUsername() + QStringLiteral(": ") +
                      user.username + QStringLiteral("\n") + loc.authEmail() + QStringLiteral(": ") + user.email;
    if (user.role == kAdminRole) message += QStringLiteral("\n\n") + loc.usersAdminWarning();
    ConfirmRequest request{loc.usersDeleteTitle(), message, loc.deleteLabel(), loc.cancelLabel(), true};
    const bool yes = co_await confirm(window(), std::move(request));
    if (!yes || !*alive) co_return;
    try {
        // A copy of its own keeps the stub alive during the request even if the page is closed.
        auto stub = stub_;
        UserService users = stub->getUserService();
        auto removal = users.deleteUser(user.id);
        co_await stub->callService(std::move(removal));
    } catch (...) {
        // Comes before the check, so the failure is passed to UserError even when there is no page
        // left to show it.
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        if (auto* bar = SnackBarHost::of(this)) bar->showFailure(text);
        co_return;
    }
    if (!*alive) co_return;
    if (auto* bar = SnackBarHost::of(this)) bar->showSuccess(AppLocalizations::of(this)->usersDeleted());
    // The user leaves the local list at once, and the refresh then fetches the first page and the
    // total anew. If a reload has already dropped the user, nothing matches and the list stays as
    // it is.
    users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == user.id; }),
                 users_.end());
    rebuild();
    spawn(refreshUsers());
}

Task<void> UsersAdminPage::createUser() {
    // Named instead of built inside the co_await, for the compiler's sake, as told in usersPage.
    const std::optional<User> none;
    co_await editUser(none);
}

Task<void> UsersAdminPage::modifyUser(User user) {
    const std::optional<User> chosen = std::move(user);
    co_await editUser(chosen);
}

// One dialog serves both cases: without a user it creates and asks for the password twice; with
// one it starts from the user's values and offers the role. It closes only after a success or a
// cancel, so a failed request leaves the entries in place to be corrected.
Task<void> UsersAdminPage::editUser(std::optional<User> user) {
    auto alive = alive_;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    const bool create = !user;
    auto* dialog = new QDialog(window());
    dialog->setObjectName(create ? QStringLiteral("createUserDialog") : QStringLiteral("modifyUserDialog"));
    dialog->setWindowTitle(create ? loc.usersCreateTitle() : loc.usersModifyTitle());
    auto* v = new QVBoxLayout(dialog);
    auto* error = new MessageBox(IconRole::error, theme::failureColor(), dialog);
    error->setObjectName(QStringLiteral("userDialogError"));
    error->hide();
    v->addWidget(error);
    auto field = [&](const QString& label, const char* name, IconRole icon, bool password) {
        auto* f = new LabeledField(label, QString(), dialog);
        f->edit()->setObjectName(QString::fromLatin1(name));
        f->setLeadingIcon(icon);
        if (password) f->makePassword(label, label);
        v->addWidget(f);
        return f;
    };
    LabeledField* username = field(loc.usersUsername(), "userName", IconRole::person, false);
    LabeledField* email = field(loc.authEmail(), "userEmailField", IconRole::mail, false);
    LabeledField* password =
        field(create ? loc.authPassword() : loc.usersNewPassword(), "userPassword", IconRole::lock, true);
    // Null when modifying, so setSaving tests it and the checks on submitting read it only when
    // creating.
    LabeledField* confirmation =
        create ? field(loc.authConfirmPassword(), "userConfirm", IconRole::lockOutline, true) : nullptr;
    QComboBox* role = nullptr;
    QString bareRole;
    if (user) {
        username->setText(user->username);
        email->setText(user->email);
        bareRole = user->role;
        // Brings the role to the form used as data in the box: "ROLE_ADMIN" becomes "ADMIN", and
        // "ADMIN" stays as it is.
        if (bareRole.startsWith(QStringLiteral("ROLE_"))) bareRole = bareRole.mid(5);
        v->addWidget(new QLabel(loc.usersRole(), dialog));
        role = new QComboBox(dialog);
        role->setObjectName(QStringLiteral("userRole"));
        role->addItem(loc.settingsUser(), QStringLiteral("USER"));
        role->addItem(loc.roleAdmin(), QStringLiteral("ADMIN"));
        // A role the box does not offer gives -1, which leaves nothing chosen. The role read on
        // submitting is then empty and is not sent, so saving other fields does not change it.
        role->setCurrentIndex(role->findData(bareRole));
        v->addWidget(role);
    }
    auto* progress = new QProgressBar(dialog);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumHeight(6);
    progress->hide();
    v->addWidget(progress);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(loc.cancelLabel(), dialog);
    auto* submit = new QPushButton(create ? loc.editSpreadsheetCreate() : loc.editSpreadsheetSave(), dialog);
    submit->setObjectName(QStringLiteral("userSubmit"));
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    v->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Shared, because setSaving and the submit coroutine each capture by value and a plain bool
    // would become two separate ones.
    auto saving = std::make_shared<bool>(false);
    auto setSaving = [=](bool on) {
        *saving = on;
        for (QWidget* w :
             {static_cast<QWidget*>(username), static_cast<QWidget*>(email), static_cast<QWidget*>(password),
              static_cast<QWidget*>(cancel), static_cast<QWidget*>(submit)})
            w->setEnabled(!on);
        if (confirmation) confirmation->setEnabled(!on);
        if (role) role->setEnabled(!on);
        progress->setVisible(on);
    };
    // Turns null when the page is destroyed, which can happen while the request is under way.
    QPointer<UsersAdminPage> self(this);
    const AppLocalizations* texts = &loc;
    std::function<Task<void>()> submitAction = [this, texts, create, user, bareRole, error, email, username, password,
                                                confirmation, role, saving, setSaving, dialog, self]() -> Task<void> {
        const AppLocalizations& loc = *texts;
        // A second submission while one is running is ignored, so a user is not created twice.
        if (*saving) co_return;
        error->showText(QString());
        const QString mail = email->text().trimmed();
        QString problem;
        // Only the first problem is shown. Creating with an empty password and a filled
        // confirmation says that the password is required, not that the two differ. When
        // modifying, an empty password passes, as it means no change.
        if (mail.isEmpty())
            problem = loc.usersEmailRequired();
        else if (!isValidEmail(mail))
            problem = loc.usersEmailInvalid();
        else if (create && password->text().isEmpty())
            problem = loc.usersPasswordRequired();
        else if (create && password->text() != confirmation->text())
            problem = loc.authPasswordsDiffer();
        if (!problem.isEmpty()) {
            error->showText(problem);
            co_return;
        }
        // Locks the fields before the request goes out, so the entries cannot change while it
        // runs.
        setSaving(true);
        QPointer<QDialog> open(dialog);
        try {
            auto stub = stub_;
            UserService service = stub->getUserService();
            if (create) {
                const QString name = username->text().trimmed();
                const QString secret = password->text();
                auto creation = service.createUser(name, mail, secret);
                co_await stub->callService(std::move(creation));
            } else {
                // Only what differs from the user as the dialog was opened is set: with just the
                // address edited, name, password and role stay unset.
                UserService::UserChanges changes;
                if (username->text().trimmed() != user->username) changes.username = username->text().trimmed();
                if (mail != user->email) changes.email = mail;
                if (!password->text().isEmpty()) changes.password = password->text();
                const QString chosen = role->currentData().toString();
                if (!chosen.isEmpty() && chosen != bareRole) changes.role = chosen;
                auto change = service.modifyUser(user->id, changes);
                // The service's answer, not the entries, goes into the list, and it is found by id
                // because the list may have been reloaded or filtered meanwhile.
                const User updated = co_await stub->callService(std::move(change));
                if (self)
                    for (User& u : self->users_)
                        if (u.id == updated.id) u = updated;
            }
        } catch (...) {
            const QString text = UserError::getAndLogErrorMsg(std::current_exception());
            // The widgets below belong to the dialog, so they may be touched only while it exists.
            if (!open) co_return;
            setSaving(false);
            error->showText(text);
            co_return;
        }
        if (!self) co_return;
        if (open) open->accept();
        if (auto* bar = SnackBarHost::of(self)) bar->showSuccess(create ? loc.usersCreatedDone() : loc.usersModified());
        // Where a new user belongs depends on the service's order and the filter, so the list is
        // loaded again. A modified user has already been replaced in place and only needs showing.
        if (create)
            spawn(self->refreshUsers());
        else
            self->rebuild();
    };
    connect(submit, &QPushButton::clicked, dialog, [submitAction] { spawn(submitAction()); });
    prepareDialog(dialog, 440);
    co_await openDialog(dialog);
}

}  // namespace gridlark
