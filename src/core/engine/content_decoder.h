#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kesto {

// Undoes the content codings of an answer body (gzip, deflate, br) as the
// bytes arrive, and tells whether each coding reached its own end. A body
// that stops early decodes without error up to the cut, so only the coding's
// end marker (zlib's stream end, brotli's finished state) says the file is
// whole.
//
// Threads: one decoder belongs to one transfer and is used on one thread.
class ContentDecoder {
  public:
    using Sink = std::function<void(std::span<const char>)>;

    // For a Content-Encoding value (codings in the order they were applied).
    // Null when the value names no coding to undo (empty, "identity"); also
    // null, with `known` false, when it names one this decoder cannot undo.
    static std::unique_ptr<ContentDecoder> forCodings(std::string_view contentEncoding,
                                                      bool* known);

    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Decodes the next piece of the body, handing every decoded piece to
    // `sink`. False when the bytes are not of the coding (then nothing more
    // may be fed).
    bool feed(std::span<const char> input, const Sink& sink);
    // Every coding reached its end marker and no byte is left over.
    bool finished() const;

    class Stage;

  private:
    explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);
    bool feedStage(size_t index, std::span<const char> input, const Sink& sink);

    // Undone in order: the coding applied last comes first.
    std::vector<std::unique_ptr<Stage>> m_stages;
    bool m_failed = false;
};

}  // namespace kesto
