#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/localization.h"

namespace kesto {

// Renders a stored message, written in either language, again in the current
// language: the text is matched back to its key (exactly, or through the
// key's or English value's template with "%@" as wildcards) and formatted
// anew, each captured argument rendered the same way.
class Relocalizer {
  public:
    // Built from the compiled-in English table.
    Relocalizer();
    // Built from the given table (key, English value) in its order. Rendering
    // still looks keys up through L(), whatever table the templates came from.
    explicit Relocalizer(const std::vector<StringsEntry>& table);

    // The process-wide instance, built on first use.
    static Relocalizer& shared();

    // `depth` counts how deep inside another message the text was captured;
    // from depth 4 on texts are returned as they are.
    std::string render(std::string_view text, int depth = 0);

  private:
    // A template cut at its "%@" placeholders: literals.size() == holes + 1.
    struct Pattern {
        std::string key;
        std::vector<std::string> literals;
    };

    void build(const std::vector<StringsEntry>& table);
    std::optional<std::vector<std::string>> match(const Pattern& pattern,
                                                  std::string_view text) const;

    std::mutex m_lock;  // guards m_cache only
    std::unordered_map<std::string, std::string> m_cache;
    std::unordered_map<std::string, std::string> m_exact;
    std::vector<Pattern> m_patterns;  // most literal characters first
};

// Renders a stored message with the shared relocaliser.
std::string relocalize(std::string_view text);

}  // namespace kesto
