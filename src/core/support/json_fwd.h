#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kesto {

// The JSON value type, named without its definition: for headers that only
// pass values through. What builds, reads or writes one includes
// core/support/json.h.
using Json = nlohmann::json;

}  // namespace kesto
