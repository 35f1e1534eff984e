#pragma once

#include <string>
#include <string_view>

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

// A link as it may be logged: scheme, host, port and path, without the user
// name, password, query or fragment (query strings often carry tokens).
std::string redactUrl(std::string_view url);

}  // namespace Log

// Cheap when the area is off: the message is built only when a sink wants it.
#define KESTO_LOG(area, level, ...)                                                   \
    do {                                                                              \
        if (::kesto::Log::enabled(::kesto::Log::Area::area, ::kesto::Log::Level::level)) \
            ::kesto::Log::write(::kesto::Log::Area::area, ::kesto::Log::Level::level,  \
                                (__VA_ARGS__));                                       \
    } while (false)

}  // namespace kesto
