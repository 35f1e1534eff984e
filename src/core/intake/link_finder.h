#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/support/url.h"

// Links written in free text (a chat message, a web page's copied text, a
// mail): what the clipboard watcher and every paste-links feature use.
namespace kesto::LinkFinder {

// The http and https links in `text`, each once, in order of appearance. A
// link is recognised by its "http://" or "https://" start (any letter case)
// or by a bare "www." host, which is read as http. Punctuation that ends the
// surrounding sentence (".", ",", ")" without its "(" ...) is not part of the
// link; other schemes and mail addresses are left out.
// Linear in the text's length.
std::vector<Url> find(std::string_view text);

// The first link find() would give, reading no further than its end: for
// callers that look at the first link only.
std::optional<Url> first(std::string_view text);

// Calls `take` with each link of `text` in order, repeats included, until it
// returns false: for callers that gather links from many texts.
void each(std::string_view text, const std::function<bool(Url)>& take);

// The texts of the links find() would give, each once, in order: for
// callers that pass the links on as text (a sheet's prefill), at a third of
// find()'s memory.
std::vector<std::string> texts(std::string_view text);

// Runs `piece(i)` once for each i below `count`, perhaps on several threads
// at once, and returns when every piece has run.
using Spread = std::function<void(size_t count, const std::function<void(size_t)>& piece)>;

// `text` cut right after line feeds into slices of about `bytes` each, in
// order, none empty. No link spans a line feed, so the slices read as the
// whole text does.
std::vector<std::string_view> slices(std::string_view text, size_t bytes);

// Slices of a long text (hundreds of thousands of links) read through a
// Spread: about a quarter of a megabyte each.
inline constexpr size_t sliceBytes = 256 * 1024;

// texts(), a long text's slices read through `spread`.
std::vector<std::string> texts(std::string_view text, const Spread& spread);

// Links kept once each, in the order first added: what a text of many
// thousand links is gathered into. `Link` is a Url or a link's text.
// Constant time per link on average; the links' own texts are the keys,
// never copied. Belongs to one thread.
template <class Link>
class UniqueLinks {
  public:
    UniqueLinks() : m_seen(0, Hash{&m_links}, Same{&m_links}) {}
    UniqueLinks(const UniqueLinks&) = delete;
    UniqueLinks& operator=(const UniqueLinks&) = delete;

    // Room for this many links without growing.
    void reserve(size_t links) {
        m_links.reserve(links);
        m_seen.reserve(links);
    }
    // False when an equal link is already kept.
    bool add(Link link) {
        // Kept first so that the set can hash it where it lies; a repeat is
        // taken back at once.
        m_links.push_back(std::move(link));
        if (!m_seen.insert(static_cast<uint32_t>(m_links.size() - 1)).second) {
            m_links.pop_back();
            return false;
        }
        return true;
    }
    size_t size() const { return m_links.size(); }
    // Adds each of the lists' links in turn.
    void addAll(std::vector<std::vector<Link>> lists) {
        size_t total = size();
        for (const auto& list : lists)
            total += list.size();
        reserve(total);
        for (auto& list : lists) {
            for (Link& link : list)
                add(std::move(link));
            // Each list goes as soon as it is read, not all at the end.
            std::vector<Link>().swap(list);
        }
    }
    // The links in order; leaves this empty.
    std::vector<Link> take() {
        m_seen.clear();
        std::vector<Link> links = std::move(m_links);
        m_links.clear();
        return links;
    }

  private:
    static std::string_view key(const Url& link) { return link.string(); }
    static std::string_view key(const std::string& link) { return link; }

    struct Hash {
        const std::vector<Link>* links;
        size_t operator()(uint32_t at) const {
            return std::hash<std::string_view>{}(key((*links)[at]));
        }
    };
    struct Same {
        const std::vector<Link>* links;
        bool operator()(uint32_t a, uint32_t b) const {
            return key((*links)[a]) == key((*links)[b]);
        }
    };

    std::vector<Link> m_links;
    std::unordered_set<uint32_t, Hash, Same> m_seen;
};

}  // namespace kesto::LinkFinder
