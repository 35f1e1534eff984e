#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto::SiteLogins {

// A user name and password for a site, kept in the desktop's Secret Service
// (the keyring), never anywhere else.
struct Login {
    std::string host;  // lower case; the domain the login was found at
    std::string user;
    std::string password;
    bool operator==(const Login&) const = default;
};

// The label every stored login carries and every query filters on, in the
// language current at its first use in the process.
const std::string& label();

// A view of the keyring restricted to items with one label. Lookups are
// cached in memory for a short while because every request asks; the cache is
// dropped whenever this store changes the keyring. When no Secret Service
// answers, lookups give none, changes give false and listings are empty.
class Store {
  public:
    explicit Store(std::string label);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Tries the host, then each parent domain down to two labels.
    std::optional<Login> find(std::string_view host);
    // Stores the login first and only then removes the host's other accounts,
    // so a failed store never loses the login already kept.
    bool save(std::string_view host, std::string_view user, std::string_view password);
    // True when at least one login of the host was deleted.
    bool remove(std::string_view host);
    // "server · account" for every login, sorted by code points.
    std::vector<std::string> all();
    // The same logins as their stored server and account, in the same order.
    std::vector<std::pair<std::string, std::string>> entries();
    // Drops cached lookups, e.g. after the keyring was edited elsewhere.
    void forget();

  private:
    struct Cached {
        std::optional<Login> login;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Login> lookup(const std::string& server);

    const std::string m_label;
    std::mutex m_keyringMutex;  // one keyring conversation at a time
    std::mutex m_cacheMutex;
    std::map<std::string, Cached> m_cache;
    uint64_t m_generation = 0;  // bumped by every change, guards late inserts
};

// The process-wide store under label().
Store& store();

std::optional<Login> find(std::string_view host);
bool save(std::string_view host, std::string_view user, std::string_view password);
bool remove(std::string_view host);
std::vector<std::string> all();
std::vector<std::pair<std::string, std::string>> entries();

}  // namespace kesto::SiteLogins
