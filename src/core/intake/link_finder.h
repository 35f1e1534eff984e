#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// Constant time per link on average, in one open table of indices: no
// allocation per link, and each link's hash is kept, so that lists gathered
// apart (a long text's slices) are joined without hashing them again.
// Belongs to one thread at a time.
template <class Link>
class UniqueLinks {
  public:
    // Room for this many links without growing.
    void reserve(size_t links) {
        m_links.reserve(links);
        m_hashes.reserve(links);
        if (m_slots.size() < 2 * links)
            rehash(2 * links);
    }
    // False when an equal link is already kept.
    bool add(Link link) {
        const size_t hash = std::hash<std::string_view>{}(key(link));
        return insert(std::move(link), hash);
    }
    // Adds the other's links in turn; leaves it empty.
    void addAll(UniqueLinks&& other) {
        // Grown by doubling, so that joining many lists in turn stays linear.
        if (m_links.capacity() < size() + other.size())
            reserve(std::max(size() + other.size(), 2 * m_links.capacity()));
        for (size_t at = 0; at < other.m_links.size(); ++at)
            insert(std::move(other.m_links[at]), other.m_hashes[at]);
        other = UniqueLinks();
    }
    size_t size() const { return m_links.size(); }
    // The links in order; leaves this empty.
    std::vector<Link> take() {
        std::vector<Link> links = std::move(m_links);
        *this = UniqueLinks();
        return links;
    }

  private:
    static std::string_view key(const Url& link) { return link.string(); }
    static std::string_view key(const std::string& link) { return link; }

    bool insert(Link&& link, size_t hash) {
        if (2 * (m_links.size() + 1) > m_slots.size())
            rehash(std::max<size_t>(16, 2 * m_slots.size()));
        const size_t mask = m_slots.size() - 1;
        size_t slot = hash & mask;
        for (; m_slots[slot] != 0; slot = (slot + 1) & mask) {
            const uint32_t at = m_slots[slot] - 1;
            if (m_hashes[at] == hash && key(m_links[at]) == key(link))
                return false;
        }
        m_links.push_back(std::move(link));
        m_hashes.push_back(hash);
        m_slots[slot] = static_cast<uint32_t>(m_links.size());
        return true;
    }
    // A table of at least `wanted` slots, a power of two, holding every link.
    void rehash(size_t wanted) {
        size_t slots = 16;
        while (slots < wanted)
            slots *= 2;
        m_slots.assign(slots, 0);
        const size_t mask = slots - 1;
        for (size_t at = 0; at < m_links.size(); ++at) {
            size_t slot = m_hashes[at] & mask;
            while (m_slots[slot] != 0)
                slot = (slot + 1) & mask;
            m_slots[slot] = static_cast<uint32_t>(at + 1);
        }
    }

    std::vector<Link> m_links;
    std::vector<size_t> m_hashes;   // of each link's text, by index
    std::vector<uint32_t> m_slots;  // index + 1 of a link; 0 when free
};

}  // namespace kesto::LinkFinder
