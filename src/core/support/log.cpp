/*
 * Hands log messages to one process-wide sink, turns a selection text into a least level per area,
 * and trims links for logging. The sink pointer is the one piece of shared state; enabled() and
 * write() each load it afresh, so it can be swapped while other threads log. Parsing works apart
 * from it and returns a plain Selection, which a sink can consult through wants().
 */
#include "core/support/log.h"

#include <atomic>
#include <optional>

#include "core/support/ascii.h"

namespace kesto::Log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void setSink(Sink* sink) {
    // Release pairs with the acquire loads below: a thread that sees the new pointer also sees the
    // sink fully constructed.
    g_sink.store(sink, std::memory_order_release);
}

bool enabled(Area area, Level level) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(area, level);
}

void write(Area area, Level level, std::string_view message) {
    // Tested again even after enabled() said yes, since the sink may have been set to null between
    // the two calls.
    if (Sink* sink = g_sink.load(std::memory_order_acquire))
        sink->write(area, level, message);
}

const char* areaName(Area area) {
    switch (area) {
        case Area::net:
            return "net";
        case Area::queue:
            return "queue";
        case Area::store:
            return "store";
        case Area::intake:
            return "intake";
        case Area::desktop:
            return "desktop";
    }
    return "?";
}

namespace {

std::optional<Level> levelNamed(std::string_view name) {
    if (name == "debug")
        return Level::debug;
    if (name == "info")
        return Level::info;
    if (name == "warning")
        return Level::warning;
    if (name == "error")
        return Level::error;
    return std::nullopt;
}

std::optional<Area> areaNamed(std::string_view name) {
    // Compares against areaName(), so the spelling lives in one place; an area left out of `areas`
    // would not be found here.
    for (Area area : areas) {
        if (name == areaName(area))
            return area;
    }
    return std::nullopt;
}

}  // namespace

Selection parseSelection(std::string_view text) {
    Selection selection;
    auto setAll = [&](Level level) { selection.least.fill(level); };
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(", \t\n", at);
        const std::string_view raw =
            text.substr(at, end == std::string_view::npos ? end : end - at);
        // Steps past the separator. In "net, queue" the comma and the blank enclose an empty word,
        // which is skipped below.
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (raw.empty())
            continue;
        const std::string word = ascii::lowered(raw);
        if (word == "all" || word == "debug" || word == "1" || word == "on" || word == "yes" ||
            word == "true") {
            setAll(Level::debug);
            continue;
        }
        if (word == "info") {
            setAll(Level::info);
            continue;
        }
        if (word == "0" || word == "off" || word == "no" || word == "none" || word == "false")
            continue;
        const size_t colon = word.find(':');
        // Without a colon substr() takes the whole word. "net" gives net at debug, "net:info"
        // gives net at info, and "net:" has an empty level name, so it ends up in `unknown`.
        const std::string_view name = std::string_view(word).substr(0, colon);
        const auto level = colon == std::string::npos
                               ? std::optional(Level::debug)
                               : levelNamed(std::string_view(word).substr(colon + 1));
        const auto area = areaNamed(name);
        if (level && area) {
            selection.least[static_cast<size_t>(*area)] = *level;
        } else if (level && name == "all") {
            setAll(*level);
        } else {
            // Keeps the word as typed, not lowered, so that the user recognises it in the note.
            selection.unknown.emplace_back(raw);
        }
    }
    return selection;
}

std::string unknownWordsNote(const Selection& selection) {
    if (selection.unknown.empty())
        return {};
    std::string note = "KESTO_LOG: ignored";
    for (size_t i = 0; i < selection.unknown.size(); ++i)
        note += (i == 0 ? " " : ", ") + selection.unknown[i];
    return note +
           " (areas: net, queue, store, intake, desktop, all; levels: debug, info, warning, error)";
}

std::string redactUrl(std::string_view url) {
    std::string_view rest = url;
    std::string out;
    const size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        out.append(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
    }
    const size_t pathStart = rest.find_first_of("/?#");
    // Cut off before the search for '@', so that an '@' in the path is not taken for the end of
    // the user name.
    std::string_view authority = rest.substr(0, pathStart);
    // The last '@' counts, so a password that itself holds one is dropped whole: "u:p@q@host:80"
    // leaves "host:80".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    out.append(authority);
    if (pathStart != std::string_view::npos) {
        std::string_view path = rest.substr(pathStart);
        const size_t cut = path.find_first_of("?#");
        out.append(path.substr(0, cut));
        // A dropped query leaves a mark, a dropped fragment none: "/a?k=v" becomes "/a?…", "/a#b"
        // becomes "/a".
        if (cut != std::string_view::npos)
            out.append(path[cut] == '?' ? "?…" : "");
    }
    return out;
}

}  // namespace kesto::Log
