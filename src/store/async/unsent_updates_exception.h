#pragma once
// Refusal to delete a local folder whose queue still holds writes the service never received.
// The caller says how many and asks the user before trying again with their confirmation.
#include "errors/app_exception.h"

namespace gridlark {

class UnsentUpdatesException : public AppException {
public:
    explicit UnsentUpdatesException(int count)
        : AppException(QString::number(count) + QStringLiteral(" update(s) have not been sent yet.")), count(count) {}
    const int count;
};

}  // namespace gridlark
