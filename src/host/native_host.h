#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json.h"

namespace kesto {

// One native-messaging connection: 4-byte little-endian length frames with a
// JSON object each way, handled strictly one after another.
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

    // The next incoming message; nothing when the connection must end.
    std::optional<Json> readMessage();
    // Writes one reply frame; false when the output is gone.
    bool send(const Json& reply);
    // The reply for one message (and its effect on the spool).
    Json handle(const Json& message);

  private:
    Json handleAdd(const Json& message);
    Json handleRefreshed(const Json& message);
    Json handlePoll();

    int m_input;
    int m_output;
    std::function<void()> m_wake;
};

}  // namespace kesto
