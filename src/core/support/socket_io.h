#pragma once

#include <string_view>

namespace kesto {

// Sends all of `data` on a connected socket, going on after interrupted
// calls. Never raises SIGPIPE: a peer that went away is a false return.
bool writeAll(int fd, std::string_view data);

}  // namespace kesto
