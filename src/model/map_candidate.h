#pragma once
// What the location reference actions are offered: map rows to place a location on, and what
// a new map row's form starts with.
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/context.h"

#include <QString>
#include <optional>

namespace gridlark {

struct MapCandidate {
    QString key;
    QString label;

    friend bool operator==(const MapCandidate&, const MapCandidate&) = default;
};

struct NewMapSeed {
    // The parent row the new map's form opens under, when one is required.
    std::optional<Context> context;
    // Column code -> key of the map row's references that are fixed.
    RowValues seed;
};

}  // namespace gridlark
