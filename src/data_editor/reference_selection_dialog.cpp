#include "data_editor/reference_selection_dialog.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/url_edit_field.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "utils/logger.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace gridlark::grid {

double referenceDialogWidth(double screenWidth) { return screenWidth > 500 ? 450 : 0.9 * screenWidth; }

namespace {

class ReferenceSelectionDialog : public QDialog {
public:
    ReferenceSelectionDialog(QWidget* parent, ReferenceSelectionFields fields)
        : QDialog(parent), fields_(std::move(fields)) {
        setObjectName(QStringLiteral("referenceSelectionDialog"));
        const AppLocalizations& loc = gridLoc(parent);
        setWindowTitle(loc.selectReference());
        const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        const QSize available = screen ? screen->availableGeometry().size() : QSize(800, 600);
        resize(int(referenceDialogWidth(available.width())), int(available.height() * 0.7));
        auto* layout = new QVBoxLayout(this);
        auto* header = new QHBoxLayout;
        auto* titles = new QVBoxLayout;
        auto* title = new QLabel(loc.selectReference(), this);
        title->setObjectName(QStringLiteral("title"));
        QFont tf = title->font();
        tf.setPixelSize(16);
        tf.setBold(true);
        title->setFont(tf);
        titles->addWidget(title);
        if (!fields_.currentLabel.isEmpty()) {
            auto* current = new QLabel(loc.currentReference(fields_.currentLabel, fields_.currentValue), this);
            current->setObjectName(QStringLiteral("current"));
            current->setStyleSheet(QStringLiteral("color: #616161; font-size: 14px;"));
            current->setMinimumWidth(0);
            current->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            titles->addSpacing(4);
            titles->addWidget(current);
        }
        header->addLayout(titles, 1);
        if (!fields_.currentLabel.isEmpty()) {
            auto* clear = new QPushButton(loc.gridClear(), this);
            clear->setObjectName(QStringLiteral("clearReference"));
            clear->setFlat(true);
            clear->setStyleSheet(QStringLiteral("color: #D32F2F;"));
            connect(clear, &QPushButton::clicked, this, [this] { finish(ReferenceChoice{QString(), std::nullopt}); });
            header->addWidget(clear);
        }
        layout->addLayout(header);
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet(QStringLiteral("color: #E0E0E0;"));
        layout->addWidget(line);
        search_ = new QLineEdit(this);
        search_->setObjectName(QStringLiteral("suggestionSearch"));
        search_->setPlaceholderText(loc.searchHint());
        search_->installEventFilter(this);
        layout->addWidget(search_);
        list_ = new QListWidget(this);
        list_->setObjectName(QStringLiteral("suggestions"));
        layout->addWidget(list_, 1);
        auto* url = new UrlEditField(fields_.currentValue, [this](QString id) { spawn(submitId(id)); }, this);
        layout->addWidget(url);
        connect(search_, &QLineEdit::textChanged, this, [this] { filter(); });
        connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { pick(item); });
        connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { pick(item); });
        QTimer::singleShot(0, this, [this] { search_->setFocus(Qt::OtherFocusReason); });
        spawn(load());
    }

    std::optional<ReferenceChoice> choice;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == search_ && event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Down && list_->count() > 0) {
                list_->setFocus();
                if (!list_->currentItem()) list_->setCurrentRow(firstVisible());
                return true;
            }
            if ((key == Qt::Key_Return || key == Qt::Key_Enter) && firstVisible() >= 0) {
                pick(list_->item(firstVisible()));
                return true;
            }
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    int firstVisible() const {
        for (int i = 0; i < list_->count(); ++i)
            if (!list_->item(i)->isHidden()) return i;
        return -1;
    }

    Task<void> load() {
        QPointer<ReferenceSelectionDialog> self(this);
        QList<FormSuggestionItem> items;
        try {
            if (!fields_.store) co_return;
            SuggestionsRequest request;
            request.sourceColumn = fields_.columnCode;
            request.rowKey = fields_.rowKey;
            request.sourceSheet = fields_.sheetName;
            request.rowValues = fields_.siblingValues;
            items = co_await fields_.store->getSuggestions(fields_.columnReference, request);
        } catch (...) {
            Logger::error(std::current_exception());
        }
        if (!self) co_return;
        for (const FormSuggestionItem& s : items) {
            auto* item = new QListWidgetItem(s.label, list_);
            item->setData(Qt::UserRole, s.id);
            if (s.done) {
                QFont f = item->font();
                f.setStrikeOut(true);
                item->setFont(f);
            }
        }
        // What was typed while the rows loaded already filters them.
        filter();
    }

    void filter() {
        const QString text = search_->text().trimmed();
        for (int i = 0; i < list_->count(); ++i) {
            QListWidgetItem* item = list_->item(i);
            item->setHidden(!text.isEmpty() && !item->text().contains(text, Qt::CaseInsensitive));
        }
    }

    void pick(QListWidgetItem* item) {
        if (!item) return;
        finish(ReferenceChoice{item->data(Qt::UserRole).toString(), item->text()});
    }

    Task<void> submitId(QString id) {
        QPointer<ReferenceSelectionDialog> self(this);
        try {
            const QString label = fields_.store ? co_await fields_.store->getReferenceLabel(fields_.columnReference, id)
                                                : QString();
            if (!self) co_return;
            finish(ReferenceChoice{id, label});
        } catch (...) {
            Logger::error(std::current_exception());
        }
    }

    void finish(ReferenceChoice c) {
        choice = std::move(c);
        accept();
    }

    ReferenceSelectionFields fields_;
    QLineEdit* search_;
    QListWidget* list_;
};

}  // namespace

Task<std::optional<ReferenceChoice>> showReferenceSelectionDialog(QWidget* parent, ReferenceSelectionFields fields) {
    auto* dialog = new ReferenceSelectionDialog(parent, std::move(fields));
    auto result = std::make_shared<std::optional<ReferenceChoice>>();
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, result](int) { *result = dialog->choice; });
    co_await runDialog(dialog);
    co_return *result;
}

}  // namespace gridlark::grid
