#pragma once

#include <string_view>

namespace kesto {

// The bytes of resources/en.lproj/Localizable.strings, compiled in.
std::string_view kesto_english_strings();

}  // namespace kesto
