#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
//
// Every conversation with the keyring is bounded: a locked keyring whose
// prompt nobody answers, or a service that takes calls and never replies,
// ends the call as a failure once its bound has passed.
//
// Threads: the blocking forms run on any thread but the application's main
// thread, each waiting at most its bound. The asynchronous forms are for the
// main thread: they return at once and call `done` once, later, on the
// calling thread, whose thread-default GLib main context must run (Qt's
// event loop runs it on Linux).
class Store {
  public:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // A look-up never asks to unlock, so it waits only on a slow service.
    static constexpr std::chrono::milliseconds lookupBound{5000};
    // A change may ask the user to unlock the keyring: time to type a
    // password, but never for good.
    static constexpr std::chrono::milliseconds changeBound{45000};

    explicit Store(std::string label);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Tries the host, then each parent domain down to two labels, within
    // `bound` for the whole walk; after it, none (and the log says so).
    std::optional<Login> find(std::string_view host, std::chrono::milliseconds bound = lookupBound);
    // What find() would answer from what it keeps, without asking the
    // keyring: none when some step of the walk is not kept (or too old).
    std::optional<std::optional<Login>> findKept(std::string_view host);
    // Stores the login first and only then removes the host's other accounts,
    // so a failed store never loses the login already kept.
    bool save(std::string_view host, std::string_view user, std::string_view password,
              std::chrono::milliseconds bound = changeBound);
    // True when at least one login of the host was deleted.
    bool remove(std::string_view host, std::chrono::milliseconds bound = changeBound);
    // "server · account" for every login, sorted by code points.
    std::vector<std::string> all(std::chrono::milliseconds bound = changeBound);
    // The same logins as their stored server and account, in the same order.
    Entries entries(std::chrono::milliseconds bound = changeBound);

    void saveAsync(std::string host, std::string user, std::string password,
                   std::chrono::milliseconds bound, std::function<void(bool)> done);
    void removeAsync(std::string host, std::chrono::milliseconds bound,
                     std::function<void(bool)> done);
    void entriesAsync(std::chrono::milliseconds bound, std::function<void(Entries)> done);

    // Drops cached lookups, e.g. after the keyring was edited elsewhere.
    void forget();

  private:
    struct Cached {
        std::optional<Login> login;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Login> lookup(const std::string& server,
                                std::chrono::steady_clock::time_point deadline);

    const std::string m_label;
    std::mutex m_cacheMutex;
    std::map<std::string, Cached> m_cache;
    uint64_t m_generation = 0;  // bumped by every change, guards late inserts
};

// The process-wide store under label().
Store& store();

std::optional<Login> find(std::string_view host);
std::optional<std::optional<Login>> findKept(std::string_view host);
bool save(std::string_view host, std::string_view user, std::string_view password);
bool remove(std::string_view host);
std::vector<std::string> all();
std::vector<std::pair<std::string, std::string>> entries();

}  // namespace kesto::SiteLogins
