#pragma once

namespace gridlark {

// Plugs the location fields, the map pages, the drawing page and the located-row routing into
// the forms, the file viewer and the lists.
void installLocationSeams();

}  // namespace gridlark
