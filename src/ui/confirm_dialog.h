#pragma once
// The two-button question asked before an action that cannot be taken back.
// Set `destructive` when confirming deletes something: the confirm button is then red with white
// text (theme::destructiveColor); set `filled` for any other action that replaces what the user
// has (a restore): the confirm button then has the filled look of main actions. Cancel stays the
// default button and Escape cancels.
#include "platform/async.h"

#include <QList>
#include <QString>
#include <deque>

class QPushButton;
class QWidget;

namespace gridlark {

struct ConfirmRequest {
    QString title;
    QString message;
    QString confirmLabel;
    QString cancelLabel;
    bool destructive = false;
    bool filled = false;
};

// Gives `button` the red, white-text look of a destructive action, for dialogs that do not go
// through confirm().
void styleAsDestructive(QPushButton* button);

// Opens the question over `parent` (without a nested event loop) and completes with true when
// the user confirms; false when he cancels, closes the dialog, or the parent goes away.
Task<bool> confirm(QWidget* parent, ConfirmRequest request);

// Test seam: while answers are queued, confirm takes the next one without showing anything.
// While requests are recorded (the tests' entry says so) every request is kept in `requests`.
struct ScriptedConfirmations {
    std::deque<bool> nextAnswers;
    QList<ConfirmRequest> requests;
};
ScriptedConfirmations& scriptedConfirmations();
void setConfirmationsRecorded(bool recorded);

}  // namespace gridlark
