/*
 * Wraps the nlohmann parser and serializer so that bad input gives an empty result instead of an
 * exception. parseJson() runs two cheap scans over the text, for NUL bytes and for nesting depth,
 * before the recursive parser sees it. The typed readers share field(), which turns a non-object
 * and an absent key into the same null pointer, and then check the stored type before converting.
 */
#include "core/support/json.h"

#include <cmath>
#include <limits>

namespace kesto {

namespace {

// nlohmann's parser recurses per nesting level; scan the text first so a
// hostile "[[[[..." is refused without touching the stack.
bool depthWithin(std::string_view text, int maxDepth) {
    // Only depth is judged here. Mismatched brackets, or a "]" that takes the count below zero,
    // are left for the parser to refuse.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so the quote in "\"[" does not end
            // the string and the bracket is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 64th open bracket passes and the 65th is refused.
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The pointer leads into `object` and holds only as long as that value is neither changed nor
// destroyed.
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end())
        return nullptr;
    return &*it;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text, int maxDepth) {
    // The parser ends its input at a NUL byte, which would let anything ride
    // behind one; JSON text never holds a raw NUL, not even inside a string.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (!depthWithin(text, maxDepth))
        return std::nullopt;
    // The last argument turns exceptions off; a syntax error then comes back as a discarded value.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> jsonString(const Json& object, std::string_view key) {
    auto* v = field(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<int64_t> jsonInt(const Json& object, std::string_view key) {
    auto* v = field(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer()) {
        // The library keeps non-negative parsed integers as unsigned, so 9223372036854775808
        // arrives here intact and would turn negative in the conversion below.
        if (v->is_number_unsigned() &&
            v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return v->get<int64_t>();
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The bounds lie just inside the int64_t range (about 9.22e18), which keeps the cast
        // defined. 5.0 gives 5; 5.5 and 1e19 give nothing.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<double> jsonDouble(const Json& object, std::string_view key) {
    auto* v = field(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<bool> jsonBool(const Json& object, std::string_view key) {
    auto* v = field(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

// A value that is not an object counts as missing every key.
bool jsonMissing(const Json& object, std::string_view key) {
    auto* v = field(object, key);
    return v == nullptr || v->is_null();
}

}  // namespace kesto
