/*
 * Writes a whole buffer to a socket, looping because send() may take only part of it.
 */
#include "core/support/socket_io.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace kesto {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // If 4 of 10 bytes went out, the next round sends the other 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace kesto
