#include "core/model/relocalizer.h"

#include <algorithm>

#include "core/support/unicode.h"

namespace kesto {

namespace {

// Upper bound on matching work for one template, so a long stored text with
// many near-matches of a template with several placeholders cannot stall the
// thread that shows it. Real messages need a handful of steps.
constexpr int kMatchBudget = 100000;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte length of the code point that starts at `pos`.
size_t codePointLength(std::string_view text, size_t pos) {
    size_t len = 1;
    while (pos + len < text.size() && isContinuationByte(text[pos + len]))
        ++len;
    return len;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

std::string cacheKey(std::string_view text, int depth) {
    // The language and depth are part of the key: a text captured deep inside
    // another is rendered less far than the same text at the top.
    std::string key;
    key.reserve(text.size() + 2);
    key.push_back(currentLanguage() == Language::english ? 'e' : 'v');
    key.push_back(static_cast<char>('0' + depth));
    key.append(text);
    return key;
}

}  // namespace

Relocalizer::Relocalizer() {
    build(englishEntries());
}

Relocalizer::Relocalizer(const std::vector<StringsEntry>& table) {
    build(table);
}

Relocalizer& Relocalizer::shared() {
    static Relocalizer instance;
    return instance;
}

void Relocalizer::build(const std::vector<StringsEntry>& table) {
    struct Ranked {
        Pattern pattern;
        size_t literalLength;
    };
    std::vector<Ranked> ranked;
    for (const auto& [key, value] : table) {
        for (const std::string* text : {&key, &value}) {
            if (text == &value && value == key)
                break;
            if (text->find("%@") == std::string::npos) {
                m_exact.insert_or_assign(*text, key);
                continue;
            }
            Pattern pattern;
            pattern.key = key;
            size_t from = 0;
            for (;;) {
                size_t hole = text->find("%@", from);
                std::string literal =
                    text->substr(from, hole == std::string::npos ? std::string::npos : hole - from);
                pattern.literals.push_back(replaceAll(std::move(literal), "%%", "%"));
                if (hole == std::string::npos)
                    break;
                from = hole + 2;
            }
            size_t literalLength = unicode::graphemeCount(replaceAll(*text, "%@", ""));
            ranked.push_back({std::move(pattern), literalLength});
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.literalLength > b.literalLength;
    });
    m_patterns.reserve(ranked.size());
    for (auto& r : ranked)
        m_patterns.push_back(std::move(r.pattern));
}

// Matches the whole text against the template with each placeholder taking at
// least one character and as few as it can, leftmost first: the captures a
// lazy "(.+?)" regular expression anchored at both ends would give.
std::optional<std::vector<std::string>> Relocalizer::match(const Pattern& pattern,
                                                           std::string_view text) const {
    const auto& lits = pattern.literals;
    const size_t holes = lits.size() - 1;
    if (!text.starts_with(lits.front()))
        return std::nullopt;
    std::vector<std::string_view> captures(holes);
    int budget = kMatchBudget;

    // Fills hole `i` and the ones after it from `pos`; true on a full match.
    auto fill = [&](auto& self, size_t i, size_t pos) -> bool {
        if (--budget < 0 || pos >= text.size())
            return false;
        const std::string& next = lits[i + 1];
        if (i + 1 == holes) {
            // The last hole runs up to the final literal, which ends the text.
            if (text.size() - pos <= next.size() || !text.ends_with(next))
                return false;
            size_t end = text.size() - next.size();
            if (isContinuationByte(text[end]))
                return false;
            captures[i] = text.substr(pos, end - pos);
            return true;
        }
        size_t end = pos + codePointLength(text, pos);
        while (end <= text.size() && budget > 0) {
            end = text.find(next, end);
            if (end == std::string_view::npos)
                return false;
            if (end < text.size() && isContinuationByte(text[end])) {
                ++end;
                continue;
            }
            captures[i] = text.substr(pos, end - pos);
            if (self(self, i + 1, end + next.size()))
                return true;
            if (end == text.size())
                return false;
            end += codePointLength(text, end);
        }
        return false;
    };

    if (!fill(fill, 0, lits.front().size()))
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(holes);
    for (auto c : captures)
        out.emplace_back(c);
    return out;
}

std::string Relocalizer::render(std::string_view text, int depth) {
    if (depth >= 4 || depth < 0 || text.empty())
        return std::string(text);
    std::string key = cacheKey(text, depth);
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_cache.find(key); it != m_cache.end())
            return it->second;
    }

    // Rendering happens without the lock so nested renders can take it.
    std::string result(text);
    if (auto it = m_exact.find(std::string(text)); it != m_exact.end()) {
        result = localizedText(it->second);
    } else {
        for (const auto& pattern : m_patterns) {
            auto captures = match(pattern, text);
            if (!captures)
                continue;
            for (auto& capture : *captures)
                capture = render(capture, depth + 1);
            result = localizedFormat(pattern.key, *captures);
            break;
        }
    }

    std::lock_guard lock(m_lock);
    m_cache.emplace(std::move(key), result);
    return result;
}

std::string relocalize(std::string_view text) {
    return Relocalizer::shared().render(text, 0);
}

}  // namespace kesto
