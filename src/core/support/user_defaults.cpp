#include "core/support/user_defaults.h"

#include "core/support/atomic_file.h"
#include "core/support/paths.h"

namespace kesto {

UserDefaults::UserDefaults(std::filesystem::path file) : m_file(std::move(file)) {
    if (auto text = readFile(m_file, 64 << 20)) {
        if (auto parsed = parseJson(*text); parsed && parsed->is_object()) {
            m_values = std::move(*parsed);
        }
    }
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults store(paths::appConfig() / "defaults.json");
    return store;
}

std::optional<Json> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return *it;
}

void UserDefaults::set(const std::string& key, Json value) {
    std::lock_guard lock(m_mutex);
    m_values[key] = std::move(value);
    saveLocked();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(m_mutex);
    if (m_values.erase(key) > 0) saveLocked();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonString(m_values, key);
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonInt(m_values, key);
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonDouble(m_values, key);
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return jsonBool(m_values, key);
}

void UserDefaults::saveLocked() {
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    (void)writeFileAtomically(m_file, dumpJson(m_values), 0600);
}

}  // namespace kesto
