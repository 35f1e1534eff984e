#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/engine/request_headers.h"
#include "core/engine/response_rules.h"
#include "core/model/transfer_error.h"
#include "core/support/executor.h"
#include "core/support/url.h"

namespace kesto {

// What a transport reports about its requests. Every call arrives on the
// transport's queue.
class TransferDelegate {
  public:
    virtual ~TransferDelegate() = default;

    // The final header block of the answer is complete. Returning false
    // refuses the answer: no byte of its body is delivered and the request
    // ends as cancelled.
    virtual bool transferResponse(uint64_t id, const ResponseHead& head) = 0;
    // A piece of the body, valid only during the call.
    virtual void transferData(uint64_t id, std::span<const char> bytes) = 0;
    // The request is over: absent error for a body received in full. Called
    // exactly once per request, also for a request cancelled by our own hand
    // (then with the cancellation code), and never from inside another call
    // of the transport. A body cut short of its announced length ends with
    // the connection-lost code.
    virtual void transferEnded(uint64_t id, std::optional<TransferError> error) = 0;
};

struct TransferRequest {
    Url url;
    HeaderLines headers;
    // The transport decodes the body's content coding (gzip, deflate, br,
    // zstd) before it is delivered, and decodes no further while the request
    // is suspended, so a small coded body cannot flood the delegate. A body
    // is whole only when both its coding and its framing reached their ends;
    // otherwise it ends with the connection-lost code. One that is not of its
    // coding, or names a coding unknown here, ends with the cannot-decode code.
    bool decodeContent = false;
};

// The HTTP requests of one downloader and the serial queue they report on.
// Everything but queue() and shutdown() is called on that queue.
class Transport {
  public:
    virtual ~Transport() = default;

    // The serial queue on which all of the downloader's work runs.
    virtual Executor& queue() = 0;
    // Held weakly: reports stop once the delegate is gone.
    virtual void setDelegate(std::weak_ptr<TransferDelegate> delegate) = 0;

    // Starts a request (held back while `suspended`) and returns its id.
    virtual uint64_t begin(const TransferRequest& request, bool suspended) = 0;
    // Ends a request; its end is reported later as cancelled.
    virtual void cancel(uint64_t id) = 0;
    // Stops or resumes reading the answer at the connection.
    virtual void suspend(uint64_t id) = 0;
    virtual void resume(uint64_t id) = 0;

    // From any thread: ends every request at once without reports; nothing
    // more reaches the delegate afterwards.
    virtual void shutdown() = 0;
};

}  // namespace kesto
