#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

// Diagnostics for a user's "stuck at 83 %": what the engine decided and why.
// The core writes through one process-wide sink; the application routes it
// into its logging categories, the host tool to standard error, tests to a
// recorder. Without a sink nothing is formatted.
//
// Never pass a password, a cookie or an Authorization header: a log line
// ends up in the desktop's journal, readable by anyone the user shows it to.
namespace Log {

enum class Area { net, queue, store, intake, desktop };
enum class Level { debug, info, warning, error };

class Sink {
  public:
    virtual ~Sink() = default;
    // Called on any thread; must not block for long.
    virtual bool enabled(Area area, Level level) const = 0;
    virtual void write(Area area, Level level, std::string_view message) = 0;
};

// The sink stays owned by the caller and must outlive every writer; pass
// null to stop logging. Safe to call from any thread.
void setSink(Sink* sink);

bool enabled(Area area, Level level);
void write(Area area, Level level, std::string_view message);

const char* areaName(Area area);
inline constexpr std::array<Area, 5> areas{Area::net, Area::queue, Area::store, Area::intake,
                                           Area::desktop};

// What the KESTO_LOG variable asks for: per area, the least level written.
// Without it every area writes warnings and errors. Its words, separated by
// commas or blanks:
//   net, queue, store, intake, desktop   that area from debug up
//   all, debug, 1, on, yes, true         every area from debug up
//   info                                 every area from info up
//   AREA:LEVEL, all:LEVEL                that area (every area) from LEVEL up,
//                                        LEVEL one of debug, info, warning, error
//   0, off, no, none, false              nothing more than the default
// Later words win over earlier ones for the same area; words that name
// nothing are kept in `unknown` (the reader says so once).
struct Selection {
    std::array<Level, areas.size()> least{Level::warning, Level::warning, Level::warning,
                                          Level::warning, Level::warning};
    std::vector<std::string> unknown;

    bool wants(Area area, Level level) const {
        return static_cast<int>(level) >= static_cast<int>(least[static_cast<size_t>(area)]);
    }
};
Selection parseSelection(std::string_view text);
// What to tell about the words of a selection that named nothing; empty
// when every word was understood.
std::string unknownWordsNote(const Selection& selection);

// A link as it may be logged: scheme, host, port and path, without the user
// name, password, query or fragment (query strings often carry tokens).
std::string redactUrl(std::string_view url);

}  // namespace Log

// Cheap when the area is off: the message is built only when a sink wants it.
#define KESTO_LOG(area, level, ...)                                                      \
    do {                                                                                 \
        if (::kesto::Log::enabled(::kesto::Log::Area::area, ::kesto::Log::Level::level)) \
            ::kesto::Log::write(::kesto::Log::Area::area, ::kesto::Log::Level::level,    \
                                (__VA_ARGS__));                                          \
    } while (false)

}  // namespace kesto
