#include "support/scoped_c_locale.h"

#include <clocale>

namespace kesto::test {

ScopedCLocale::ScopedCLocale(const std::string& name) {
    // The query form returns every category's name when they differ, in a
    // form that setlocale accepts back.
    if (const char* current = std::setlocale(LC_ALL, nullptr)) {
        m_previous = current;
    }
    m_ok = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

ScopedCLocale::~ScopedCLocale() {
    std::setlocale(LC_ALL, m_previous.empty() ? "C" : m_previous.c_str());
}

}  // namespace kesto::test
