#pragma once
// An operation the open spreadsheet cannot serve: none is open ("No spreadsheet defined"), or the
// operation is not part of this build yet.
#include "errors/app_exception.h"

namespace gridlark {

class UnimplementedOperationError : public AppException {
public:
    explicit UnimplementedOperationError(QString message) : AppException(std::move(message)) {}

    static UnimplementedOperationError noSpreadsheet() {
        return UnimplementedOperationError(QStringLiteral("No spreadsheet defined"));
    }
    static UnimplementedOperationError notAvailable(const QString& operation) {
        return UnimplementedOperationError(operation + QStringLiteral(" is not available in this version"));
    }
};

}  // namespace gridlark
