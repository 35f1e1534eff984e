#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.h"

namespace kesto {

// Parses untrusted text: nothing throws out of here, and nesting deeper than
// `maxDepth` is refused before it can exhaust the stack.
std::optional<Json> parseJson(std::string_view text, int maxDepth = 64);

// Compact text as stored on disk; invalid UTF-8 is replaced, never thrown on.
std::string dumpJson(const Json& value);

// Field readers for decoders. Strict decoders treat nullopt as a failure;
// lenient ones fall back to a default. Integers accept only integral numbers
// that fit; doubles accept any number.
std::optional<std::string> jsonString(const Json& object, std::string_view key);
std::optional<int64_t> jsonInt(const Json& object, std::string_view key);
std::optional<double> jsonDouble(const Json& object, std::string_view key);
std::optional<bool> jsonBool(const Json& object, std::string_view key);
// True when the key is absent or null (an omitted optional).
bool jsonMissing(const Json& object, std::string_view key);

}  // namespace kesto
