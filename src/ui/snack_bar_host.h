#pragma once
// The one strip of short messages at the bottom of a window: a text, perhaps one action button,
// gone after its time. A new message replaces the one shown. Across a narrow window the bar
// spans the bottom edge; on a wide one it floats, centred, sized to its text. With or without an
// action it has the same height. Colours: theme::successBackgroundColor and the like.
#include "platform/async.h"

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace gridlark {

enum class SnackBarKind { plain, success, warning, failure };

struct SnackBarAction {
    QString label;
    std::function<void()> onPressed;  // called after the bar is hidden
};

class SnackBarHost : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSuccessDuration{2500};
    static constexpr std::chrono::milliseconds kFailureDuration{3000};
    static constexpr int kMinFloatingWidth = 344;
    static constexpr int kMaxFloatingWidth = 672;
    static constexpr int kFloatingMargin = 16;  // from the bottom and the sides of a wide window
    static constexpr int kCornerRadius = 4;

    // Puts a host over the bottom of `window` (replacing none: use it once per window).
    static SnackBarHost* install(QWidget* window);
    // The host of the window that holds `context` (for a dialog, of the window it was opened
    // over), or nullptr when there is none.
    static SnackBarHost* of(const QWidget* context);

    void showMessage(const QString& text, SnackBarKind kind, std::chrono::milliseconds duration,
                     std::optional<SnackBarAction> action = std::nullopt);
    // Green, for about two seconds and a half.
    void showSuccess(const QString& text) { showMessage(text, SnackBarKind::success, kSuccessDuration); }
    // Orange, for three seconds: something the user asked for could not be done, and nothing
    // went wrong (a row that is no longer there).
    void showWarning(const QString& text) { showMessage(text, SnackBarKind::warning, kFailureDuration); }
    // Red, for three seconds.
    void showFailure(const QString& text) { showMessage(text, SnackBarKind::failure, kFailureDuration); }
    // Hides the message shown, if any; its action is not called.
    void hideCurrent();

    bool isShowing() const { return showing_; }
    QString text() const;
    SnackBarKind kind() const { return kind_; }
    // The action button, hidden when the message has no action.
    QPushButton* actionButton() const { return action_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit SnackBarHost(QWidget* window);
    void place();
    void pressAction();
    Task<void> expireAfter(quint64 generation, std::chrono::milliseconds duration);

    QLabel* text_;
    QPushButton* action_;
    std::function<void()> onAction_;
    SnackBarKind kind_ = SnackBarKind::plain;
    bool showing_ = false;
    bool floating_ = false;
    quint64 generation_ = 0;  // counts messages, so that an old countdown leaves a newer one be
};

}  // namespace gridlark
