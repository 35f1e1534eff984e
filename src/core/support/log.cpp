#include "core/support/log.h"

#include <atomic>

namespace kesto::Log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void setSink(Sink* sink) {
    g_sink.store(sink, std::memory_order_release);
}

bool enabled(Area area, Level level) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(area, level);
}

void write(Area area, Level level, std::string_view message) {
    if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(area, level, message);
}

const char* areaName(Area area) {
    switch (area) {
        case Area::net: return "net";
        case Area::queue: return "queue";
        case Area::store: return "store";
        case Area::intake: return "intake";
        case Area::desktop: return "desktop";
    }
    return "?";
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
    std::string_view authority = rest.substr(0, pathStart);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    if (pathStart != std::string_view::npos) {
        std::string_view path = rest.substr(pathStart);
        const size_t cut = path.find_first_of("?#");
        out.append(path.substr(0, cut));
        if (cut != std::string_view::npos) out.append(path[cut] == '?' ? "?…" : "");
    }
    return out;
}

}  // namespace kesto::Log
