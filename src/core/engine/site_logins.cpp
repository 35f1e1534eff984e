#include "core/engine/site_logins.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

#include "core/engine/dbus_types.h"
#include "core/model/localization.h"
#include "core/support/unicode.h"

namespace kesto::SiteLogins {
namespace {

using Clock = std::chrono::steady_clock;

// Edits made outside Kesto (a keyring manager) show up after this long.
constexpr auto cacheLifetime = std::chrono::seconds(30);

const SecretSchema* schema() {
    static const SecretSchema value = {"org.kesto.SiteLogin",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes newAttributes() {
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void setAttribute(GHashTable* table, const char* name, std::string_view value) {
    g_hash_table_insert(table, g_strdup(name), g_strndup(value.data(), value.size()));
}

std::optional<std::string> attribute(SecretItem* item, const char* name) {
    Attributes table(secret_item_get_attributes(item));
    if (!table)
        return std::nullopt;
    const auto* value = static_cast<const char*>(g_hash_table_lookup(table.get(), name));
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool hasLabel(SecretItem* item, const std::string& label) {
    gchar* text = secret_item_get_label(item);
    const bool same = text && label == text;
    g_free(text);
    return same;
}

// The shared connection to the Secret Service, or null when none answers.
// libsecret keeps the instance; each call holds its own reference.
struct ServiceDeleter {
    void operator()(SecretService* service) const { g_object_unref(service); }
};
using Service = std::unique_ptr<SecretService, ServiceDeleter>;

Service connect() {
    prepareDBusTypes();
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error)
        g_error_free(error);
    return Service(service);
}

// Items of ours (by label) matching the attributes.
class Items {
  public:
    // Only the user's own changes may ask to unlock the keyring: a prompt in
    // a look-up would hold whatever request is waiting for it.
    Items(SecretService* service, GHashTable* attributes, const std::string& label,
          bool withSecrets, bool mayUnlock = true) {
        GError* error = nullptr;
        const int flags = SECRET_SEARCH_ALL | (mayUnlock ? SECRET_SEARCH_UNLOCK : 0) |
                          (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        m_list = secret_service_search_sync(service, schema(), attributes, SecretSearchFlags(flags),
                                            nullptr, &error);
        if (error) {
            g_error_free(error);
            m_failed = true;
        }
        for (GList* node = m_list; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (hasLabel(item, label))
                m_ours.push_back(item);
        }
    }
    ~Items() { g_list_free_full(m_list, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    bool failed() const { return m_failed; }
    const std::vector<SecretItem*>& ours() const { return m_ours; }

  private:
    GList* m_list = nullptr;
    bool m_failed = false;
    std::vector<SecretItem*> m_ours;
};

std::string lowerHost(std::string_view host) {
    return unicode::lowercased(host);
}

// D-Bus carries text only as valid UTF-8; anything else cannot be a login.
bool isText(std::string_view text) {
    return g_utf8_validate(text.data(), gssize(text.size()), nullptr);
}

// The parent domain of a name of three or more labels, empty pieces dropped.
std::optional<std::string> parentDomain(const std::string& host) {
    std::vector<std::string_view> pieces;
    std::string_view rest = host;
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty())
            pieces.push_back(piece);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() < 3)
        return std::nullopt;
    std::string parent;
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (i > 1)
            parent += '.';
        parent += pieces[i];
    }
    return parent;
}

}  // namespace

const std::string& label() {
    static const std::string text = L("Mirelund – đăng nhập trang");
    return text;
}

Store::Store(std::string label) : m_label(std::move(label)) {}

std::optional<Login> Store::lookup(const std::string& server) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(server);
        if (it != m_cache.end() && Clock::now() - it->second.at < cacheLifetime)
            return it->second.login;
        generation = m_generation;
    }

    std::optional<Login> found;
    {
        std::lock_guard lock(m_keyringMutex);
        if (const Service service = connect()) {
            Attributes attributes = newAttributes();
            setAttribute(attributes.get(), "server", server);
            const Items items(service.get(), attributes.get(), m_label, true, false);
            for (SecretItem* item : items.ours()) {
                const auto account = attribute(item, "account");
                SecretValue* secret = secret_item_get_secret(item);
                if (!account || !secret) {
                    if (secret)
                        secret_value_unref(secret);
                    continue;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(secret, &length);
                // Invalid UTF-8 comes back with replacement characters rather
                // than being lost.
                std::string password =
                    unicode::toUtf8(unicode::toUtf32(std::string_view(bytes, length)));
                secret_value_unref(secret);
                found = Login{server, *account, std::move(password)};
                break;
            }
        }
    }

    std::lock_guard lock(m_cacheMutex);
    if (generation == m_generation)
        m_cache[server] = Cached{found, Clock::now()};
    return found;
}

std::optional<Login> Store::find(std::string_view host) {
    if (!isText(host))
        return std::nullopt;
    std::optional<std::string> candidate = lowerHost(host);
    // A name has at most a few hundred labels; the walk shortens it each time.
    while (candidate && !candidate->empty()) {
        if (auto login = lookup(*candidate))
            return login;
        candidate = parentDomain(*candidate);
    }
    return std::nullopt;
}

bool Store::save(std::string_view host, std::string_view user, std::string_view password) {
    if (!isText(host) || !isText(user))
        return false;
    const std::string server = lowerHost(host);
    bool stored = false;
    {
        std::lock_guard lock(m_keyringMutex);
        const Service service = connect();
        if (service) {
            Attributes attributes = newAttributes();
            setAttribute(attributes.get(), "server", server);
            setAttribute(attributes.get(), "account", user);
            SecretValue* value =
                secret_value_new(password.data(), gssize(password.size()), "text/plain");
            GError* error = nullptr;
            stored = secret_service_store_sync(service.get(), schema(), attributes.get(),
                                               SECRET_COLLECTION_DEFAULT, m_label.c_str(), value,
                                               nullptr, &error);
            secret_value_unref(value);
            if (error) {
                g_error_free(error);
                stored = false;
            }
            if (stored) {
                // Only now that the new login is safe do the server's other
                // accounts go, so one site keeps one login.
                Attributes byServer = newAttributes();
                setAttribute(byServer.get(), "server", server);
                const Items items(service.get(), byServer.get(), m_label, false);
                for (SecretItem* item : items.ours()) {
                    if (attribute(item, "account") == std::string(user))
                        continue;
                    GError* deleteError = nullptr;
                    secret_item_delete_sync(item, nullptr, &deleteError);
                    if (deleteError)
                        g_error_free(deleteError);
                }
            }
        }
    }
    forget();
    return stored;
}

bool Store::remove(std::string_view host) {
    if (!isText(host))
        return false;
    const std::string server = lowerHost(host);
    bool deleted = false;
    {
        std::lock_guard lock(m_keyringMutex);
        if (const Service service = connect()) {
            Attributes attributes = newAttributes();
            setAttribute(attributes.get(), "server", server);
            const Items items(service.get(), attributes.get(), m_label, false);
            for (SecretItem* item : items.ours()) {
                GError* error = nullptr;
                if (secret_item_delete_sync(item, nullptr, &error))
                    deleted = true;
                if (error)
                    g_error_free(error);
            }
        }
    }
    forget();
    return deleted;
}

std::vector<std::pair<std::string, std::string>> Store::entries() {
    std::vector<std::pair<std::string, std::string>> found;
    std::lock_guard lock(m_keyringMutex);
    const Service service = connect();
    if (!service)
        return found;
    Attributes none = newAttributes();
    const Items items(service.get(), none.get(), m_label, false);
    if (items.failed())
        return found;
    for (SecretItem* item : items.ours()) {
        auto server = attribute(item, "server");
        if (!server)
            continue;
        found.emplace_back(std::move(*server), attribute(item, "account").value_or(""));
    }
    // std::string compares bytes, and UTF-8 byte order is code-point order;
    // sorting the joined lines keeps all() and entries() in one order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first + " · " + a.second < b.first + " · " + b.second;
    });
    return found;
}

std::vector<std::string> Store::all() {
    std::vector<std::string> lines;
    for (const auto& [server, account] : entries())
        lines.push_back(server + " · " + account);
    return lines;
}

void Store::forget() {
    std::lock_guard lock(m_cacheMutex);
    m_cache.clear();
    ++m_generation;
}

Store& store() {
    static Store instance(label());
    return instance;
}

std::optional<Login> find(std::string_view host) {
    return store().find(host);
}
bool save(std::string_view host, std::string_view user, std::string_view password) {
    return store().save(host, user, password);
}
bool remove(std::string_view host) {
    return store().remove(host);
}
std::vector<std::string> all() {
    return store().all();
}
std::vector<std::pair<std::string, std::string>> entries() {
    return store().entries();
}

}  // namespace kesto::SiteLogins
