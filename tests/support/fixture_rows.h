#pragma once
// Rows and queued records from pairs of column code and text, as the fixtures write them.
#include "model/row_values.h"
#include "store/files/file_update.h"

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>

namespace gridlark::test {

inline RowValues texts(std::initializer_list<std::pair<const char*, const char*>> entries) {
    RowValues map;
    for (const auto& [code, text] : entries) map.insert_or_assign(QString::fromUtf8(code), QString::fromUtf8(text));
    return map;
}

inline FileUpdate record(const char* action, const char* sheet,
                         std::initializer_list<std::pair<const char*, const char*>> datas, QStringList files = {}) {
    return FileUpdate(QString::fromUtf8(action), QString::fromUtf8(sheet), texts(datas), std::move(files));
}

}  // namespace gridlark::test
