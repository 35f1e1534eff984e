/*
 * Keeps user names and passwords per server in the desktop keyring through libsecret's
 * asynchronous calls, and answers look-ups from a short-lived memory cache. A keyring operation is
 * a body of chained steps: connect, then search, store or delete, then one final function that
 * takes the result. The same body runs either on the caller's own main context or on a private one
 * that a blocking call turns itself. A shared conversation carries the time bound, the
 * cancellation and the flag that lets only the first ending count. One mutex guards the cache and
 * its generation counter, and a change clears the cache once its conversation is over.
 */
#include "core/engine/site_logins.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "core/engine/dbus_types.h"
#include "core/model/localization.h"
#include "core/support/log.h"
#include "core/support/unicode.h"

namespace kesto::SiteLogins {
namespace {

using Clock = std::chrono::steady_clock;

// Edits made outside Kesto (a keyring manager) show up after this long.
constexpr auto cacheLifetime = std::chrono::seconds(30);

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it would hide the
// logins already stored. The entry with a null name ends the attribute list. The label is no
// attribute, which is why search() has to compare it itself.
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

// The table frees its keys and values with g_free, so only strings from GLib's allocator may be
// put in.
Attributes newAttributes() {
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

// Copies both strings, since a string_view need not end in a zero byte and may be gone before the
// table is.
void setAttribute(GHashTable* table, const char* name, std::string_view value) {
    g_hash_table_insert(table, g_strdup(name), g_strndup(value.data(), value.size()));
}

std::optional<std::string> attribute(SecretItem* item, const char* name) {
    Attributes table(secret_item_get_attributes(item));
    if (!table)
        return std::nullopt;
    // The pointer belongs to the table, which is released on return, so the caller gets a copy.
    const auto* value = static_cast<const char*>(g_hash_table_lookup(table.get(), name));
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool hasLabel(SecretItem* item, const std::string& label) {
    // The getter hands over a new string that must be freed here; an item with a null label
    // matches nothing.
    gchar* text = secret_item_get_label(item);
    const bool same = text && label == text;
    g_free(text);
    return same;
}

// One conversation with the keyring: a chain of libsecret's asynchronous
// calls on the main context of the thread that began it, ended once, by its
// last step or by its bound. A step that answers after the end only frees
// what it was given. Steps hold the conversation, so it lives until the last
// of them has answered.
struct Conversation {
    // Taken when the object is made, so a conversation must be created on the thread whose context
    // is to run its steps.
    GMainContext* context = g_main_context_ref_thread_default();
    // Shared by every libsecret call of the chain, so one cancel reaches whichever call is
    // waiting.
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = nullptr;
    // Set once by end() and never cleared. Steps read it before they go on to the next call.
    bool ended = false;
    bool timedOut = false;
    // Calls whose callback has not run yet: await() adds one and resume() takes one off. The
    // blocking form drains its context by this count.
    int pending = 0;
    std::function<void()> onTimeout;

    Conversation() = default;
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;
    ~Conversation() {
        stopTimer();
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }
    void stopTimer() {
        // Destroying detaches the source from its context, and the unref gives up the reference
        // kept since begin(). Clearing the pointer lets the destructor call this again after end()
        // without harm.
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
            timer = nullptr;
        }
    }
    // True for the one caller that ends it.
    bool end() {
        if (ended)
            return false;
        ended = true;
        stopTimer();
        return true;
    }
};
using Talk = std::shared_ptr<Conversation>;

// The timer holds only a weak pointer, so it never keeps a finished conversation alive; the lock
// keeps it alive while this runs. Ending comes before cancelling, so that the steps woken by the
// cancel find the conversation ended and do not go on.
gboolean timeUp(gpointer data) {
    if (Talk talk = static_cast<std::weak_ptr<Conversation>*>(data)->lock()) {
        if (talk->end()) {
            talk->timedOut = true;
            // Steps still waiting on a D-Bus reply give up; a prompt is
            // dismissed.
            g_cancellable_cancel(talk->cancellable);
            if (talk->onTimeout)
                talk->onTimeout();
        }
    }
    return G_SOURCE_REMOVE;
}

Talk begin(std::chrono::milliseconds bound, std::function<void()> onTimeout) {
    Talk talk = std::make_shared<Conversation>();
    talk->onTimeout = std::move(onTimeout);
    // A negative bound becomes 0, which is due at the first turn of the context, instead of
    // wrapping to a huge unsigned delay.
    talk->timer = g_timeout_source_new(guint(std::max<int64_t>(0, bound.count())));
    // The source owns the heap copy of the weak pointer and deletes it through the last function,
    // whether the timer fired or was stopped.
    g_source_set_callback(
        talk->timer, timeUp, new std::weak_ptr<Conversation>(talk),
        [](gpointer data) { delete static_cast<std::weak_ptr<Conversation>*>(data); });
    g_source_attach(talk->timer, talk->context);
    return talk;
}

// The continuation of one asynchronous call: runs whether or not the
// conversation has ended, so that it can free the call's result.
struct Step {
    // Keeps the conversation alive while the call is out, even when nobody else holds it any more.
    Talk talk;
    std::function<void(GAsyncResult*)> then;
};

void resume(GObject*, GAsyncResult* result, gpointer data) {
    // Takes the step back from the C callback, so it is freed once the continuation returns. The
    // count drops first because the continuation may start the next call and raise it again.
    std::unique_ptr<Step> step(static_cast<Step*>(data));
    --step->talk->pending;
    step->then(result);
}

// The returned pointer must go, as user data, to exactly one asynchronous call whose callback is
// resume(). Otherwise the step is never freed and `pending` never gets back to zero.
gpointer await(const Talk& talk, std::function<void(GAsyncResult*)> then) {
    ++talk->pending;
    return new Step{talk, std::move(then)};
}

// Runs `fn` on the conversation's context, after the caller has returned.
void later(const Talk& talk, std::function<void()> fn) {
    // An idle source runs only when the context is next turned, so `fn` cannot run inside the call
    // that asked for it.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // Attaching gives the context its own reference, so ours can go at once; unlike the timer,
    // this source is never stopped early.
    g_source_attach(idle, talk->context);
    g_source_unref(idle);
}

// A shared_ptr given a deleter calls it for a null pointer too, and g_object_unref does not accept
// null, hence the check.
struct ServiceDeleter {
    void operator()(SecretService* service) const {
        if (service)
            g_object_unref(service);
    }
};
using Service = std::shared_ptr<SecretService>;

// The shared connection to the Secret Service, or null when none answers.
void connect(const Talk& talk, std::function<void(Service)> next) {
    prepareDBusTypes();
    // Asks for a session as part of connecting, since secrets can only be transferred within one.
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, talk->cancellable, resume,
                       await(talk, [talk, next = std::move(next)](GAsyncResult* result) {
                           GError* error = nullptr;
                           // The finish call is made even after the end, so a late service or
                           // error is still taken over and released.
                           SecretService* service = secret_service_get_finish(result, &error);
                           if (error)
                               g_error_free(error);
                           // Owned before `ended` is looked at, so a connection that arrives too
                           // late is dropped on return.
                           Service held(service, ServiceDeleter());
                           if (!talk->ended)
                               next(service ? held : nullptr);
                       }));
}

// `list` owns a reference to each item, while `ours` only borrows pointers from it. Whoever uses
// `ours` must therefore hold the ItemList, and a copy would release the same items twice.
struct ItemList {
    GList* list = nullptr;
    // Tells a failed search from one that found nothing, as `ours` is empty in both cases.
    bool failed = false;
    std::vector<SecretItem*> ours;
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};
using Items = std::shared_ptr<ItemList>;

// Items of ours (by label) matching the attributes. Only the user's own
// changes may ask to unlock the keyring: a prompt in a look-up would hold
// whatever request is waiting for it.
void search(const Talk& talk, const Service& service, GHashTable* attributes,
            const std::string& label, bool withSecrets, bool mayUnlock,
            std::function<void(Items)> next) {
    // Without SECRET_SEARCH_ALL libsecret returns only the first match, which might carry another
    // label and hide ours.
    const int flags = SECRET_SEARCH_ALL | (mayUnlock ? SECRET_SEARCH_UNLOCK : 0) |
                      (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    secret_service_search(
        service.get(), schema(), attributes, SecretSearchFlags(flags), talk->cancellable, resume,
        await(talk, [talk, service, label, next = std::move(next)](GAsyncResult* result) {
            auto items = std::make_shared<ItemList>();
            GError* error = nullptr;
            items->list = secret_service_search_finish(service.get(), result, &error);
            if (error) {
                g_error_free(error);
                items->failed = true;
            }
            // The query can only name attributes, so the label is compared here; items with
            // another label stay in `list` just to be released.
            for (GList* node = items->list; node; node = node->next) {
                auto* item = static_cast<SecretItem*>(node->data);
                if (hasLabel(item, label))
                    items->ours.push_back(item);
            }
            if (!talk->ended)
                next(std::move(items));
        }));
}

// Deletes the items one after another from `index` on; `next` learns whether
// any went.
void deleteEach(const Talk& talk, Items items, size_t index, bool deletedAny,
                std::function<bool(SecretItem*)> wanted, std::function<void(bool)> next) {
    // Items that are not wanted are passed over without a call, so one deletion at most is out at
    // a time. With three items of which the second is unwanted, the first is deleted, its reply
    // moves on past the second to the third, and that reply reports the end.
    while (index < items->ours.size() && !wanted(items->ours[index]))
        ++index;
    // An empty list comes straight here and reports the `deletedAny` it was given.
    if (index >= items->ours.size()) {
        next(deletedAny);
        return;
    }
    SecretItem* item = items->ours[index];
    // Holding `items` keeps the borrowed item valid until the reply. The lambda is mutable so that
    // both functions can be moved on to the next round.
    secret_item_delete(item, talk->cancellable, resume,
                       await(talk, [talk, items, index, deletedAny, wanted = std::move(wanted),
                                    next = std::move(next)](GAsyncResult* result) mutable {
                           GError* error = nullptr;
                           const bool deleted =
                               secret_item_delete_finish(items->ours[index], result, &error);
                           if (error)
                               g_error_free(error);
                           // A deletion that failed does not stop the rest; it just leaves
                           // `deletedAny` as it was. After the end nothing more is deleted and
                           // `next` is not called.
                           if (!talk->ended)
                               deleteEach(talk, items, index + 1, deletedAny || deleted,
                                          std::move(wanted), std::move(next));
                       }));
}

// Deletes a server's logins of ours that `wanted` picks; `next` learns
// whether any went. A change of the user's own: it may ask to unlock.
void deleteServerLogins(const Talk& talk, const Service& service, const std::string& label,
                        const std::string& server, std::function<bool(SecretItem*)> wanted,
                        std::function<void(bool)> next) {
    Attributes byServer = newAttributes();
    setAttribute(byServer.get(), "server", server);
    // Only the server is given, so logins of every account match. Secrets are not loaded, since
    // deleting does not need them. A failed search leaves nothing to delete and ends in false.
    search(talk, service, byServer.get(), label, false, true,
           [=, wanted = std::move(wanted), next = std::move(next)](Items items) {
               deleteEach(talk, items, 0, false, wanted, next);
           });
}

// Begins a conversation that ends in `done`, with `failure` when its bound
// passes first; `body` makes the calls and hands its result to the function
// it is given.
template <typename Result>
using Body = std::function<void(const Talk&, std::function<void(Result)>)>;

// Returns while the calls are still out. After that only the steps the body has started, or a
// function given to later(), keep the conversation alive, so a body must start one or finish
// before it returns.
template <typename Result>
void converse(std::chrono::milliseconds bound, Result failure, std::function<void(Result)> done,
              const Body<Result>& body) {
    // Shared because both the timer and the body can reach it. timeUp() has already passed end()
    // when it calls the first; the body's result has to pass end() itself, so `done` runs once.
    auto finish = std::make_shared<std::function<void(Result)>>(std::move(done));
    Talk talk = begin(bound, [finish, failure] { (*finish)(failure); });
    body(talk, [talk, finish](Result result) {
        if (talk->end())
            (*finish)(std::move(result));
    });
}

// The same conversation on this thread's own context, waited for. Steps
// still out after the end get a moment to answer their cancellation, so that
// nothing is left on a context nobody turns; one that does not answer even
// then is left to it.
template <typename Result>
Result converseHere(std::chrono::milliseconds bound, Result failure, const Body<Result>& body) {
    GMainContext* context = g_main_context_new();
    // GLib delivers asynchronous results to the context that was the thread's default when the
    // call began. The push must therefore come before begin() and the body.
    g_main_context_push_thread_default(context);
    // Shared with the finish function rather than referenced, so the slot exists as long as
    // anything can still write to it.
    auto out = std::make_shared<std::optional<Result>>();
    auto finish = std::make_shared<std::function<void(Result)>>(
        [out](Result result) { *out = std::move(result); });
    Talk talk = begin(bound, [finish, failure] { (*finish)(failure); });
    body(talk, [talk = std::weak_ptr<Conversation>(talk), finish](Result result) {
        if (Talk alive = talk.lock(); alive && alive->end())
            (*finish)(std::move(result));
    });
    // TRUE blocks until some source is ready. The timer sits on this same context, so the loop
    // ends at the bound even when the keyring stays silent.
    while (!out->has_value())
        g_main_context_iteration(context, TRUE);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls without blocking so that the clock is checked between turns, and sleeps 2 ms when
    // nothing was ready. With no call left out, the loop is skipped entirely.
    while (talk->pending > 0 && std::chrono::steady_clock::now() < grace) {
        if (!g_main_context_iteration(context, FALSE))
            g_usleep(2000);
    }
    Result result = std::move(**out);
    // The pop must happen on the thread that pushed, and before the last reference here is given
    // up.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

// Saving, removing and looking up all pass the host through here, so that cache keys and stored
// server names agree whatever case the caller used.
std::string lowerHost(std::string_view host) {
    return unicode::lowercased(host);
}

// D-Bus carries text only as valid UTF-8; anything else cannot be a login.
bool isText(std::string_view text) {
    // Given an explicit length, GLib also rejects a zero byte, so accepted text is never cut short
    // when it becomes a C string.
    return g_utf8_validate(text.data(), gssize(text.size()), nullptr);
}

// The parent domain of a name of three or more labels, empty pieces dropped.
std::optional<std::string> parentDomain(const std::string& host) {
    // "a.shop.example.org" gives "shop.example.org", then "example.org", and that one gives none
    // because two pieces are left. The pieces are views into `host`.
    std::vector<std::string_view> pieces;
    std::string_view rest = host;
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        // Without another dot `dot` is npos, and substr then takes all that is left as the last
        // piece.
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

// Searches compare this text exactly, so logins stored under a different wording are not found.
const std::string& label() {
    static const std::string text = L("Mirelund – đăng nhập trang");
    return text;
}

Store::Store(std::string label) : m_label(std::move(label)) {}

namespace {

// Gives the first item that has both an account and a loaded secret. No service, a failed search
// and no match all end in none.
Body<std::optional<Login>> lookupBody(const std::string& label, const std::string& server) {
    return [label, server](const Talk& talk, std::function<void(std::optional<Login>)> done) {
        connect(talk, [talk, label, server, done](Service service) {
            if (!service) {
                done(std::nullopt);
                return;
            }
            Attributes attributes = newAttributes();
            setAttribute(attributes.get(), "server", server);
            // Loads the secrets but never unlocks; an item whose secret could not be loaded has a
            // null one and is skipped below.
            search(talk, service, attributes.get(), label, true, false,
                   [server, done](Items items) {
                       for (SecretItem* item : items->ours) {
                           const auto account = attribute(item, "account");
                           // This is a reference of our own, so each way out of the loop body has
                           // to release it.
                           SecretValue* secret = secret_item_get_secret(item);
                           if (!account || !secret) {
                               if (secret)
                                   secret_value_unref(secret);
                               continue;
                           }
                           gsize length = 0;
                           const gchar* bytes = secret_value_get(secret, &length);
                           // Invalid UTF-8 comes back with replacement
                           // characters rather than being lost.
                           std::string password =
                               unicode::toUtf8(unicode::toUtf32(std::string_view(bytes, length)));
                           // `bytes` points into the secret, so it may only be released after the
                           // password has been copied.
                           secret_value_unref(secret);
                           // `server` is the domain searched for, which may be a parent of the
                           // host first asked about.
                           done(Login{server, *account, std::move(password)});
                           return;
                       }
                       done(std::nullopt);
                   });
        });
    };
}

Body<bool> saveBody(const std::string& label, const std::string& server, const std::string& user,
                    const std::string& password) {
    // Captures copies, because the steps run after the caller's strings may have gone.
    return [=](const Talk& talk, std::function<void(bool)> done) {
        connect(talk, [=](Service service) {
            if (!service) {
                done(false);
                return;
            }
            Attributes attributes = newAttributes();
            setAttribute(attributes.get(), "server", server);
            setAttribute(attributes.get(), "account", user);
            SecretValue* value =
                secret_value_new(password.data(), gssize(password.size()), "text/plain");
            // An item with the same server and account is updated in place, so saving a known
            // account again changes its password and adds no second item.
            secret_service_store(
                service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                value, talk->cancellable, resume, await(talk, [=](GAsyncResult* result) {
                    GError* error = nullptr;
                    const bool stored = secret_service_store_finish(service.get(), result, &error);
                    if (error)
                        g_error_free(error);
                    // The caller has already been given false by the bound, so no deletion may
                    // start now.
                    if (talk->ended)
                        return;
                    if (!stored) {
                        done(false);
                        return;
                    }
                    // Only now that the new login is safe do the server's
                    // other accounts go, so one site keeps one login.
                    deleteServerLogins(
                        talk, service, label, server,
                        [user](SecretItem* item) {
                            // An item without an account compares unequal to the user name, so it
                            // goes as well. The save reports true once this pass is through, even
                            // when it deleted nothing.
                            return attribute(item, "account") != std::string(user);
                        },
                        [done](bool) { done(true); });
                }));
            // Drops our own reference as soon as the call is under way; the continuation does not
            // use the value.
            secret_value_unref(value);
        });
    };
}

Body<bool> removeBody(const std::string& label, const std::string& server) {
    return [=](const Talk& talk, std::function<void(bool)> done) {
        connect(talk, [=](Service service) {
            if (!service) {
                done(false);
                return;
            }
            // Every account of the server is wanted here, so `done` gets false only if no deletion
            // succeeded or none was needed.
            deleteServerLogins(
                talk, service, label, server, [](SecretItem*) { return true; }, done);
        });
    };
}

Body<Store::Entries> entriesBody(const std::string& label) {
    return [=](const Talk& talk, std::function<void(Store::Entries)> done) {
        connect(talk, [=](Service service) {
            if (!service) {
                done({});
                return;
            }
            // An empty table asks for every item of the schema; the label check in search() then
            // picks ours. Listing may ask to unlock the keyring.
            Attributes none = newAttributes();
            search(talk, service, none.get(), label, false, true, [done](Items items) {
                Store::Entries found;
                if (!items->failed) {
                    for (SecretItem* item : items->ours) {
                        // An item without a server cannot be listed and is left out, while one
                        // without an account is kept with an empty name.
                        auto server = attribute(item, "server");
                        if (!server)
                            continue;
                        found.emplace_back(std::move(*server),
                                           attribute(item, "account").value_or(""));
                    }
                }
                // std::string compares bytes, and UTF-8 byte order is
                // code-point order; sorting the joined lines keeps all() and
                // entries() in one order.
                std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
                    // Comparing the pairs could give another order: "a" comes before "a b" on its
                    // own, but "a · x" comes after "a b · x", since the first byte of the dot is
                    // greater than 'b'.
                    return a.first + " · " + a.second < b.first + " · " + b.second;
                });
                done(std::move(found));
            });
        });
    };
}

// Once the deadline has passed this is 0, never negative.
std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// Asks about one server name, first the cache and then the keyring. The mutex is not held during
// the conversation, so other threads can use the cache meanwhile.
std::optional<Login> Store::lookup(const std::string& server, Clock::time_point deadline) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(server);
        if (it != m_cache.end() && Clock::now() - it->second.at < cacheLifetime)
            return it->second.login;
        // Read under the same lock as the miss, so any change from here on shows as a different
        // number.
        generation = m_generation;
    }

    // Separates "the keyring has no login" from "the bound passed", which would both be an empty
    // optional. An absent service also counts as answered.
    struct Outcome {
        std::optional<Login> login;
        bool answered = false;
    };
    const Body<std::optional<Login>> body = lookupBody(m_label, server);
    // The wrapper may refer to `body` because converseHere() calls it before it returns.
    const Outcome outcome = converseHere<Outcome>(
        left(deadline), Outcome{}, [&body](const Talk& talk, std::function<void(Outcome)> done) {
            body(talk, [done](std::optional<Login> login) {
                done(Outcome{std::move(login), true});
            });
        });
    if (!outcome.answered) {
        // Not kept: the next request asks again.
        KESTO_LOG(
            net, warning,
            "the keyring did not answer in time; going on without a stored login for " + server);
        return std::nullopt;
    }

    std::lock_guard lock(m_cacheMutex);
    // If forget() ran meanwhile, say from generation 4 to 5, the answer may predate the change; it
    // is returned but not kept. A "none" is kept like a login, which spares the next request a
    // conversation.
    if (generation == m_generation)
        m_cache[server] = Cached{outcome.login, Clock::now()};
    return outcome.login;
}

std::optional<Login> Store::find(std::string_view host, std::chrono::milliseconds bound) {
    if (!isText(host))
        return std::nullopt;
    // One deadline serves the whole walk: with 5000 ms, a first step that takes 3000 leaves 2000
    // for all the parents.
    const auto deadline = Clock::now() + bound;
    std::optional<std::string> candidate = lowerHost(host);
    // A name has at most a few hundred labels; the walk shortens it each time.
    while (candidate && !candidate->empty()) {
        if (auto login = lookup(*candidate, deadline))
            return login;
        // Stops here, as each remaining parent would otherwise still begin a conversation with no
        // time left.
        if (Clock::now() >= deadline)
            break;
        candidate = parentDomain(*candidate);
    }
    return std::nullopt;
}

// An empty outer optional means the cache cannot tell; an outer one holding an empty inner one
// means it is known that there is no login. Only the mutex is waited for, never the keyring.
std::optional<std::optional<Login>> Store::findKept(std::string_view host) {
    if (!isText(host))
        return std::optional<Login>();
    std::optional<std::string> candidate = lowerHost(host);
    std::lock_guard lock(m_cacheMutex);
    while (candidate && !candidate->empty()) {
        const auto it = m_cache.find(*candidate);
        if (it == m_cache.end() || Clock::now() - it->second.at >= cacheLifetime)
            return std::nullopt;
        // A kept "none" settles just this name, so the walk goes on to the parent, as in find().
        if (it->second.login)
            return it->second.login;
        candidate = parentDomain(*candidate);
    }
    return std::optional<Login>();
}

bool Store::save(std::string_view host, std::string_view user, std::string_view password,
                 std::chrono::milliseconds bound) {
    // The password is not checked, because it travels as the secret's bytes and not as an
    // attribute.
    if (!isText(host) || !isText(user))
        return false;
    const bool stored = converseHere<bool>(
        bound, false, saveBody(m_label, lowerHost(host), std::string(user), std::string(password)));
    // Done whatever the result, since a store that ran out of time may still have changed the
    // keyring.
    forget();
    return stored;
}

bool Store::remove(std::string_view host, std::chrono::milliseconds bound) {
    if (!isText(host))
        return false;
    const bool deleted = converseHere<bool>(bound, false, removeBody(m_label, lowerHost(host)));
    forget();
    return deleted;
}

// Listings are neither read from the cache nor put into it; each call asks the keyring.
Store::Entries Store::entries(std::chrono::milliseconds bound) {
    return converseHere<Entries>(bound, {}, entriesBody(m_label));
}

std::vector<std::string> Store::all(std::chrono::milliseconds bound) {
    std::vector<std::string> lines;
    for (const auto& [server, account] : entries(bound))
        lines.push_back(server + " · " + account);
    return lines;
}

namespace {

// For what can never reach the keyring: the failure, still after return.
Body<bool> refused() {
    // The idle function holds `end`, and through it the conversation, until it has run.
    return
        [](const Talk& talk, std::function<void(bool)> end) { later(talk, [end] { end(false); }); };
}

}  // namespace

// The continuation holds a bare `this`, so the store must outlive the conversation.
void Store::saveAsync(std::string host, std::string user, std::string password,
                      std::chrono::milliseconds bound, std::function<void(bool)> done) {
    const Body<bool> body = isText(host) && isText(user)
                                ? saveBody(m_label, lowerHost(host), user, password)
                                : refused();
    converse<bool>(
        bound, false,
        [this, done = std::move(done)](bool stored) {
            // The cache is dropped before `done` runs, so a look-up made from there cannot see the
            // old login.
            forget();
            done(stored);
        },
        body);
}

void Store::removeAsync(std::string host, std::chrono::milliseconds bound,
                        std::function<void(bool)> done) {
    const Body<bool> body = isText(host) ? removeBody(m_label, lowerHost(host)) : refused();
    converse<bool>(
        bound, false,
        [this, done = std::move(done)](bool deleted) {
            forget();
            done(deleted);
        },
        body);
}

void Store::entriesAsync(std::chrono::milliseconds bound, std::function<void(Entries)> done) {
    converse<Entries>(bound, {}, std::move(done), entriesBody(m_label));
}

void Store::forget() {
    std::lock_guard lock(m_cacheMutex);
    // Clearing and counting happen under one lock; otherwise a look-up in between could put its
    // old answer into the emptied cache.
    m_cache.clear();
    ++m_generation;
}

Store& store() {
    static Store instance(label());
    return instance;
}

// These free functions use the shared store with its default bounds, so all of them but findKept()
// can block.
std::optional<Login> find(std::string_view host) {
    return store().find(host);
}
std::optional<std::optional<Login>> findKept(std::string_view host) {
    return store().findKept(host);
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
