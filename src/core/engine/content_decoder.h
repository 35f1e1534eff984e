#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

// Undoes the content codings of an answer body (gzip, deflate, br, zstd) as
// the bytes arrive, and tells whether each coding reached its own end. A body
// that stops early decodes without error up to the cut, so only the coding's
// end marker (zlib's stream end, brotli's finished state, the last zstd
// frame) says the file is whole. Bytes after a final end marker that do not
// start another member (gzip) or frame (zstd) are padding and are ignored.
//
// A few coded bytes can stand for gigabytes, so the output is handed on in
// small pieces and the sink may hold the decoding back after any piece: the
// input not yet decoded is kept (at most one fed piece per coding) until
// resume(). Memory stays bounded whatever the coded bytes expand to.
//
// Threads: one decoder belongs to one transfer and is used on one thread.
class ContentDecoder {
  public:
    // Takes one decoded piece; false holds the decoding back after it.
    using Sink = std::function<bool(std::span<const char>)>;

    // The most codings one answer may stack; more is taken as not decodable.
    static constexpr size_t kMaxCodings = 4;

    // For a Content-Encoding value (codings in the order they were applied).
    // Null when the value names no coding to undo (empty, "identity",
    // "none"); also null, with `known` false, when it names one this decoder
    // cannot undo.
    static std::unique_ptr<ContentDecoder> forCodings(std::string_view contentEncoding,
                                                      bool* known);

    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Decodes the next piece of the body, handing every decoded piece to
    // `sink`, until the input is used up or the sink holds the decoding back.
    // While held, new input is kept behind what is held. False when the
    // bytes are not of the coding (then nothing more may be fed).
    bool feed(std::span<const char> input, const Sink& sink);
    // Goes on with what was held back, as feed() does.
    bool resume(const Sink& sink);
    // Input waits to be decoded: the sink held the decoding back.
    bool holding() const { return m_holding; }
    // Every coding reached its end marker and nothing is held back.
    bool finished() const;

    class Stage;

  private:
    enum class Flow { done, held, failed };

    explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);
    Flow run(size_t index, std::span<const char> input, const Sink& sink);

    // Undone in order: the coding applied last comes first.
    std::vector<std::unique_ptr<Stage>> m_stages;
    // Per stage, the input it had not decoded when the sink held back.
    std::vector<std::string> m_held;
    // Per stage, the buffer its decoded pieces are made in.
    std::vector<std::vector<char>> m_out;
    bool m_holding = false;
    bool m_failed = false;
};

}  // namespace kesto
