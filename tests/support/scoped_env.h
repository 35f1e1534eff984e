#pragma once

#include <optional>
#include <string>

namespace kesto::test {

// Sets (or, with no value, clears) an environment variable for the life of
// the object, then puts back what was there, so that no test leaks its
// environment into the next.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace kesto::test
