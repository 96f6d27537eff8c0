#pragma once
// Stricter reading of JSON texts, for the readers whose answers must agree with those of another
// reader of the same text (parseJson applies the NUL check too).
#include "platform/json_fwd.h"

#include <string_view>

namespace gridlark {

// Throws JsonParseError when the text holds a NUL byte. JSON has no place for one (inside a
// string it is escaped), and the library's reader takes it for the end of the text, so that
// whatever follows would be ignored where another reader refuses it.
void refuseNulByte(std::string_view text);

// parseJson, refusing as well an object that names a member twice (JsonParseError): the
// library keeps the last value where another reader keeps the first.
Json parseJsonUniqueMembers(std::string_view text);

}  // namespace gridlark
