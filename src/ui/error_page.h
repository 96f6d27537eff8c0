#pragma once
// The page body shown when an asynchronous load fails: the user's message in the palette's red
// (theme::failureColor), centred.
#include <QString>
#include <exception>
#include <optional>

class QWidget;

namespace gridlark {

QWidget* buildErrorPage(std::exception_ptr error, std::optional<QString> stackTrace = std::nullopt,
                        QWidget* parent = nullptr);

}  // namespace gridlark
