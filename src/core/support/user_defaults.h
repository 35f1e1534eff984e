#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/json.h"

namespace kesto {

// The user-defaults store: one JSON object of keys and values in a file,
// written through atomically on every change. Thread-safe. A missing or
// damaged file gives an empty store; a write that fails keeps the values in
// memory and is retried by the next change.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // The process-wide store at $XDG_CONFIG_HOME/Kesto/defaults.json.
    static UserDefaults& standard();

    std::optional<Json> value(const std::string& key) const;
    void set(const std::string& key, Json value);
    void remove(const std::string& key);

    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

    const std::filesystem::path& file() const { return m_file; }

private:
    void saveLocked();

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    Json m_values = Json::object();
};

}  // namespace kesto
