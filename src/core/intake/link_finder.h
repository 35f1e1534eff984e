#pragma once

#include <optional>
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

}  // namespace kesto::LinkFinder
