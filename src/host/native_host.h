#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.h"
#include "host_message.h"

namespace kesto {

// One native-messaging connection: 4-byte little-endian length frames with a
// JSON object each way, handled strictly one after another. Incoming bodies
// are read as text and never built into a document tree, so a message costs
// about twice its size in memory: the body and the record it becomes.
class NativeHost {
  public:
    // Bodies above this end the connection unread.
    static constexpr uint32_t maxMessageBytes = 0x3FFFFFF;
    // Browsers drop a host message over 1 MiB (and the connection with it),
    // so a poll reply stays below this.
    static constexpr size_t maxReplyBytes = 1'000'000;

    // `wake` runs after a request reached the spool.
    NativeHost(int input, int output, std::function<void()> wake);

    // Serves messages until the input ends or a frame ends the connection.
    void run();

    // The next incoming frame's body; nothing when the input ended (before
    // or inside the frame) or the length is out of bounds.
    std::optional<std::string> readBody();
    // Writes one reply frame; false when the output is gone.
    bool send(const Json& reply);
    // The reply for one message (and its effect on the spool).
    Json handle(const HostMessage& message);

  private:
    Json handleAdd(const HostMessage& message);
    Json handleRefreshed(const HostMessage& message);
    Json handlePoll();

    int m_input;
    int m_output;
    std::function<void()> m_wake;
};

}  // namespace kesto
