#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::test {

// A call L("...", args...) found in C++ source whose key is a string literal.
struct LocalizedCall {
    std::string key;       // the literal's value: escapes decoded, adjacent literals joined
    size_t arguments = 0;  // arguments after the key
    size_t line = 0;       // 1-based line of the "L"

    bool operator==(const LocalizedCall&) const = default;
};

// Readable failure output in GoogleTest.
void PrintTo(const LocalizedCall& call, std::ostream* out);

// Finds the calls of L whose first argument is a literal. Comments, string and
// character literals (raw ones too) and numbers with digit separators are
// skipped, so an "L(" inside them, or at the end of a longer name, is not a
// call.
std::vector<LocalizedCall> findLocalizedCalls(std::string_view source);

// The C++ sources (.h, .hpp, .cpp, .cc, .cxx) under `root`, sorted.
std::vector<std::filesystem::path> cppSourcesUnder(const std::filesystem::path& root);

}  // namespace kesto::test
