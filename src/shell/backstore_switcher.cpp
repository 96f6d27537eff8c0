#include "shell/backstore_switcher.h"

#include "l10n/app_localizations.h"
#include "platform/async.h"
#include "store/back/back_store_factory.h"
#include "ui/icons.h"
#include "ui/button_style.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QHBoxLayout>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The application's logo: a grid on the app bar's orange, drawn so that it stays sharp at any
// scale.
QPixmap logo(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, size, size), size * 0.12, size * 0.12);
    p.fillPath(rounded, theme::appbarColor());
    const QPixmap grid = Icons::pixmap(IconRole::table, int(size * 0.6), Qt::white);
    p.drawPixmap(QPointF((size - grid.width() / grid.devicePixelRatio()) / 2,
                         (size - grid.height() / grid.devicePixelRatio()) / 2),
                 grid);
    return pixmap;
}

// A wrapped text inside the centring row: the row's layout sizes it from its one-line hint, which
// cuts the last lines of a long translation in a narrow window; once it knows its width it asks
// for the height its text needs there.
class WrappedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int needed = heightForWidth(width());
        if (needed > 0 && needed != minimumHeight()) setMinimumHeight(needed);
    }
};

}  // namespace

BackstoreSwitcher::BackstoreSwitcher(std::function<void()> signIn, std::shared_ptr<BackStoreFactory> factory,
                                     QWidget* parent)
    : QWidget(parent), signIn_(std::move(signIn)), factory_(std::move(factory)) {
    setObjectName(QStringLiteral("backstoreSwitcher"));
    const AppLocalizations& loc = *AppLocalizations::of(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);

    auto* slogan = new WrappedLabel(loc.signinPanelSlogan(), this);
    slogan->setObjectName(QStringLiteral("signinSlogan"));
    slogan->setAlignment(Qt::AlignCenter);
    slogan->setWordWrap(true);
    QFont big = slogan->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    slogan->setFont(big);
    slogan->setStyleSheet(QStringLiteral("background:%1;color:white;border-radius:12px;padding:16px;")
                              .arg(theme::filledButtonColor().name()));
    slogan->setMaximumWidth(720);
    slogan->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("signinLogo"));
    image->setPixmap(logo(200));
    image->setAlignment(Qt::AlignCenter);

    invitation_ = new QWidget(this);
    invitation_->setObjectName(QStringLiteral("signinInvitation"));
    invitation_->setStyleSheet(QStringLiteral("#signinInvitation{background:white;border-radius:12px;}"));
    invitation_->setMaximumWidth(480);
    invitation_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* box = new QVBoxLayout(invitation_);
    box->setContentsMargins(20, 16, 20, 16);
    auto* text = new QLabel(loc.signinPanelInvitation(), invitation_);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    auto* button = new QPushButton(loc.signinPanelButton(), invitation_);
    button->setObjectName(QStringLiteral("signinButton"));
    button->setDefault(true);
    // The style's own margin leaves longer translations touching the frame.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 40);
    box->addWidget(text);
    box->addWidget(button, 0, Qt::AlignHCenter);
    connect(button, &QPushButton::clicked, this, &BackstoreSwitcher::createCloudStore);

    loading_ = new QLabel(loc.signinPanelLoading(), this);
    loading_->setObjectName(QStringLiteral("signinLoading"));
    loading_->setAlignment(Qt::AlignCenter);

    // Centred by stretches rather than alignment, so that wrapped texts get their row's width.
    auto centred = [layout](QWidget* w) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(w, 6);
        row->addStretch(1);
        layout->addLayout(row);
    };
    layout->addStretch();
    centred(slogan);
    layout->addStretch();
    layout->addWidget(image, 0, Qt::AlignHCenter);
    layout->addStretch();
    centred(invitation_);
    layout->addWidget(loading_, 0, Qt::AlignHCenter);
    layout->addStretch();
    setReady(false);
}

void BackstoreSwitcher::setReady(bool ready) {
    invitation_->setVisible(ready);
    loading_->setVisible(!ready);
}

void BackstoreSwitcher::createCloudStore() {
    if (factory_) spawn(factory_->prepareManager());
    if (signIn_) signIn_();
}

}  // namespace gridlark
