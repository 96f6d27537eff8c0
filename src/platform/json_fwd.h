#pragma once
#include <nlohmann/json_fwd.hpp>

namespace gridlark {
using Json = nlohmann::ordered_json;
}
