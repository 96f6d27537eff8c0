/*
 * Builds a page whose single label holds the text obtained from the exception, centred between two
 * stretches.
 */
#include "ui/error_page.h"

#include "ui/theme.h"
#include "utils/user_error.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

namespace gridlark {

QWidget* buildErrorPage(std::exception_ptr error, std::optional<QString> stackTrace, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("errorPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    // The text is fetched once, while the page is built; both the exception and the trace are
    // moved into that call.
    auto* message =
        new QLabel(UserError::getAndLogErrorMsg(std::move(error), std::nullopt, std::move(stackTrace)), page);
    message->setObjectName(QStringLiteral("errorMessage"));
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A changed copy of the label's own palette keeps its other colours.
    QPalette red = message->palette();
    red.setColor(QPalette::WindowText, theme::failureColor());
    message->setPalette(red);
    layout->addStretch(1);
    layout->addWidget(message);
    layout->addStretch(1);
    return page;
}

}  // namespace gridlark
