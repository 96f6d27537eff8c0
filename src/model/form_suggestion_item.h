#pragma once
// One candidate row of a reference field: the row's key, its label, and whether it is done.
#include <QString>

namespace gridlark {

struct FormSuggestionItem {
    QString id;
    QString label;
    bool done = false;

    friend bool operator==(const FormSuggestionItem&, const FormSuggestionItem&) = default;
};

}  // namespace gridlark
