#pragma once

#include <string>

namespace kesto::test {

// Puts the C library's locale (every category) to a locale users run, as the
// application does at start from the environment, and restores the previous
// one at the end of the scope. The locale must be generated on the machine
// (scripts/install-deps.sh makes vi_VN.UTF-8 and en_US.UTF-8); `ok()` says
// whether it was. Single-threaded tests only: the locale is process-wide.
class ScopedCLocale {
  public:
    explicit ScopedCLocale(const std::string& name);
    ~ScopedCLocale();
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

    bool ok() const { return m_ok; }

  private:
    std::string m_previous;
    bool m_ok = false;
};

}  // namespace kesto::test
