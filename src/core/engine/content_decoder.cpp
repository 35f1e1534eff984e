#include "core/engine/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/support/ascii.h"

namespace kesto {

namespace {

constexpr size_t kOutputChunk = 64 * 1024;

// The largest window a zstd body may ask for. Encoders of the HTTP coding
// stay within 8 MiB; a larger one would let a server make each download hold
// that much memory.
constexpr int kZstdWindowLog = 23;

}  // namespace

class ContentDecoder::Stage {
  public:
    struct Step {
        size_t produced = 0;
        bool ok = true;
    };
    virtual ~Stage() = default;
    // Decodes from the front of `input` into `out` and moves `input` past
    // what it used. Returns with `out` full, or with `input` used up and
    // nothing more to give without more input, or failed on bytes that are
    // not of the coding.
    virtual Step step(std::span<const char>& input, std::span<char> out) = 0;
    virtual bool finished() const = 0;
};

namespace {

// What follows the end of a member (gzip) or frame (zstd): another one when
// it starts with the coding's magic bytes, padding otherwise. The magic may
// arrive split over several pieces, so it is gathered first; a body that ends
// before it is complete ends in padding.
class Successor {
  public:
    enum class Verdict { waiting, next, padding };

    // Takes bytes from `input` until `size` are gathered, then judges them.
    template <typename IsMagic>
    Verdict judge(std::span<const char>& input, size_t size, IsMagic isMagic) {
        while (m_head.size() < size && !input.empty()) {
            m_head.push_back(input.front());
            input = input.subspan(1);
        }
        if (m_head.size() < size) {
            return Verdict::waiting;
        }
        return isMagic(m_head) ? Verdict::next : Verdict::padding;
    }
    // The gathered bytes, to be decoded before the rest of the input.
    std::string take() { return std::exchange(m_head, {}); }

  private:
    std::string m_head;
};

// Bytes a stage consumed but must decode again (a gathered magic, or a
// deflate head read the wrong way) come first, then the caller's input.
class Replay {
  public:
    void set(std::string bytes) {
        m_bytes = std::move(bytes);
        m_at = 0;
    }
    bool empty() const { return m_at >= m_bytes.size(); }
    std::span<const char> view() const {
        return std::span<const char>(m_bytes.data() + m_at, m_bytes.size() - m_at);
    }
    void advance(size_t used) { m_at += used; }
    std::string rest() const { return m_bytes.substr(std::min(m_at, m_bytes.size())); }

  private:
    std::string m_bytes;
    size_t m_at = 0;
};

// The course every coding's stage takes: the library decodes until its end
// marker; what follows is another member or frame when it starts with the
// coding's magic bytes, padding otherwise; bytes the stage took back are
// decoded again before the caller's input. Each library says only how one
// call over its input went.
class LibraryStage : public ContentDecoder::Stage {
  public:
    Step step(std::span<const char>& input, std::span<char> out) final {
        Step step;
        while (step.produced < out.size()) {
            if (m_failed) {
                step.ok = false;
                return step;
            }
            if (m_padding) {
                input = {};
                return step;
            }
            if (m_ended) {
                const auto verdict =
                    magicSize() == 0
                        ? Successor::Verdict::padding
                        : m_successor.judge(input, magicSize(),
                                            [this](std::string_view head) { return isMagic(head); });
                if (verdict == Successor::Verdict::waiting) {
                    return step;
                }
                if (verdict == Successor::Verdict::padding) {
                    m_padding = true;
                    continue;
                }
                restart();
                m_ended = false;
                m_replay.set(m_successor.take());
            }
            const bool fromReplay = !m_replay.empty();
            const Call call = decode(fromReplay ? m_replay.view() : input,
                                     out.subspan(step.produced));
            if (fromReplay) {
                m_replay.advance(call.used);
            } else {
                input = input.subspan(call.used);
            }
            step.produced += call.made;
            switch (call.outcome) {
                case Outcome::going:
                    break;
                case Outcome::ended:
                    m_ended = true;
                    break;
                case Outcome::needsInput:
                    return step;
                case Outcome::readAgain:
                    m_replay.set(takeBack() + m_replay.rest());
                    break;
                case Outcome::failed:
                    m_failed = true;
                    break;
            }
        }
        return step;
    }
    bool finished() const final { return m_ended && !m_failed; }

  protected:
    enum class Outcome {
        going,
        ended,       // the end marker was read
        needsInput,  // nothing more without more input
        readAgain,   // decode takeBack()'s bytes again, then the rest
        failed,
    };
    struct Call {
        size_t used = 0;
        size_t made = 0;
        Outcome outcome = Outcome::going;
    };
    virtual Call decode(std::span<const char> input, std::span<char> out) = 0;
    // How many bytes tell another member or frame; none when padding alone
    // may follow the end.
    virtual size_t magicSize() const { return 0; }
    virtual bool isMagic(std::string_view) const { return false; }
    virtual void restart() {}
    virtual std::string takeBack() { return {}; }

  private:
    bool m_ended = false;
    bool m_padding = false;
    bool m_failed = false;
    Replay m_replay;
    Successor m_successor;
};

// gzip and deflate. "deflate" is meant to be zlib-wrapped, but some servers
// send the raw stream: that is tried when the wrapped reading fails at once,
// as browsers do. Concatenated gzip members decode as one file.
class ZlibStage final : public LibraryStage {
  public:
    explicit ZlibStage(bool gzip) : m_gzip(gzip) { init(gzip ? 15 + 16 : 15); }
    ~ZlibStage() override { inflateEnd(&m_stream); }
    ZlibStage(const ZlibStage&) = delete;
    ZlibStage& operator=(const ZlibStage&) = delete;

  private:
    Call decode(std::span<const char> input, std::span<char> out) override {
        // Until the first byte comes out, a deflate body may still turn out
        // to be raw: keep what went in to read it again. A wrapped stream
        // fails on its first two bytes, so a short head suffices.
        const bool mayBeRaw =
            !m_gzip && !m_triedRaw && m_total == 0 && m_head.size() < kOutputChunk;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
        m_stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&m_stream, Z_NO_FLUSH);
        Call call;
        call.used = input.size() - m_stream.avail_in;
        call.made = out.size() - m_stream.avail_out;
        if (mayBeRaw) {
            m_head.append(input.data(), call.used);
        }
        m_total += call.made;
        if (result == Z_DATA_ERROR && mayBeRaw && m_total == 0) {
            m_triedRaw = true;
            inflateEnd(&m_stream);
            init(-15);
            call.outcome = Outcome::readAgain;
        } else if (result == Z_STREAM_END) {
            call.outcome = Outcome::ended;
        } else if (result == Z_BUF_ERROR && call.used == 0 && call.made == 0) {
            call.outcome = Outcome::needsInput;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            call.outcome = Outcome::failed;
        }
        return call;
    }
    size_t magicSize() const override { return m_gzip ? 2 : 0; }
    bool isMagic(std::string_view head) const override {
        return head[0] == '\x1f' && head[1] == '\x8b';
    }
    void restart() override { inflateReset(&m_stream); }
    std::string takeBack() override { return std::exchange(m_head, {}); }

    void init(int windowBits) {
        m_stream = z_stream{};
        inflateInit2(&m_stream, windowBits);
    }

    z_stream m_stream{};
    bool m_gzip;
    bool m_triedRaw = false;
    size_t m_total = 0;
    std::string m_head;
};

class BrotliStage final : public LibraryStage {
  public:
    BrotliStage() : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliStage() override { BrotliDecoderDestroyInstance(m_state); }
    BrotliStage(const BrotliStage&) = delete;
    BrotliStage& operator=(const BrotliStage&) = delete;

  private:
    Call decode(std::span<const char> input, std::span<char> out) override {
        Call call;
        if (m_state == nullptr) {
            call.outcome = Outcome::failed;
            return call;
        }
        size_t availableIn = input.size();
        const auto* nextIn = reinterpret_cast<const uint8_t*>(input.data());
        size_t availableOut = out.size();
        auto* nextOut = reinterpret_cast<uint8_t*>(out.data());
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            m_state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        call.used = input.size() - availableIn;
        call.made = out.size() - availableOut;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                call.outcome = Outcome::ended;
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                call.outcome = Outcome::needsInput;
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                call.outcome = Outcome::failed;
                break;
        }
        return call;
    }

    BrotliDecoderState* m_state;
};

// zstd: one frame or several in a row (as gzip members), skippable frames
// among them.
class ZstdStage final : public LibraryStage {
  public:
    ZstdStage() : m_context(ZSTD_createDCtx()) {
        if (m_context != nullptr) {
            ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax, kZstdWindowLog);
        }
    }
    ~ZstdStage() override { ZSTD_freeDCtx(m_context); }
    ZstdStage(const ZstdStage&) = delete;
    ZstdStage& operator=(const ZstdStage&) = delete;

  private:
    Call decode(std::span<const char> input, std::span<char> out) override {
        Call call;
        if (m_context == nullptr) {
            call.outcome = Outcome::failed;
            return call;
        }
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer made{out.data(), out.size(), 0};
        const size_t result = ZSTD_decompressStream(m_context, &made, &in);
        call.used = in.pos;
        call.made = made.pos;
        if (ZSTD_isError(result)) {
            call.outcome = Outcome::failed;
        } else if (result == 0) {
            call.outcome = Outcome::ended;  // a frame is decoded and flushed
        } else if (in.pos == 0 && made.pos == 0) {
            call.outcome = Outcome::needsInput;
        }
        return call;
    }
    size_t magicSize() const override { return 4; }
    bool isMagic(std::string_view head) const override {
        const uint32_t magic = static_cast<uint8_t>(head[0]) |
                               static_cast<uint32_t>(static_cast<uint8_t>(head[1])) << 8 |
                               static_cast<uint32_t>(static_cast<uint8_t>(head[2])) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(head[3])) << 24;
        return magic == ZSTD_MAGICNUMBER ||
               (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    }

    ZSTD_DCtx* m_context;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forCodings(std::string_view contentEncoding,
                                                           bool* known) {
    *known = true;
    std::vector<std::unique_ptr<Stage>> stages;
    while (!contentEncoding.empty()) {
        const size_t comma = contentEncoding.find(',');
        const std::string_view coding = ascii::trimBlanks(contentEncoding.substr(0, comma));
        contentEncoding.remove_prefix(comma == std::string_view::npos ? contentEncoding.size()
                                                                      : comma + 1);
        // "none" is no registered coding, but servers send it meaning
        // "identity", and other clients read it so.
        if (coding.empty() || ascii::equalsIgnoringCase(coding, "identity") ||
            ascii::equalsIgnoringCase(coding, "none")) {
            continue;
        }
        std::unique_ptr<Stage> stage;
        if (ascii::equalsIgnoringCase(coding, "gzip") ||
            ascii::equalsIgnoringCase(coding, "x-gzip")) {
            stage = std::make_unique<ZlibStage>(true);
        } else if (ascii::equalsIgnoringCase(coding, "deflate")) {
            stage = std::make_unique<ZlibStage>(false);
        } else if (ascii::equalsIgnoringCase(coding, "br")) {
            stage = std::make_unique<BrotliStage>();
        } else if (ascii::equalsIgnoringCase(coding, "zstd")) {
            stage = std::make_unique<ZstdStage>();
        }
        if (!stage || stages.size() == kMaxCodings) {
            *known = false;
            return nullptr;
        }
        stages.insert(stages.begin(), std::move(stage));
    }
    if (stages.empty()) {
        return nullptr;
    }
    return std::unique_ptr<ContentDecoder>(new ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages)
    : m_stages(std::move(stages)),
      m_held(m_stages.size()),
      m_out(m_stages.size(), std::vector<char>(kOutputChunk)) {}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::feed(std::span<const char> input, const Sink& sink) {
    if (m_failed) {
        return false;
    }
    if (m_holding) {
        m_held.front().append(input.data(), input.size());
        return resume(sink);
    }
    switch (run(0, input, sink)) {
        case Flow::done:
            return true;
        case Flow::held:
            m_holding = true;
            return true;
        case Flow::failed:
            break;
    }
    m_failed = true;
    return false;
}

bool ContentDecoder::resume(const Sink& sink) {
    if (m_failed) {
        return false;
    }
    // The last stage first: what it holds was made before anything that an
    // earlier stage still holds.
    for (size_t index = m_stages.size(); index-- > 0;) {
        const std::string held = std::exchange(m_held[index], {});
        switch (run(index, held, sink)) {
            case Flow::done:
                continue;
            case Flow::held:
                m_holding = true;
                return true;
            case Flow::failed:
                m_failed = true;
                return false;
        }
    }
    m_holding = false;
    return true;
}

ContentDecoder::Flow ContentDecoder::run(size_t index, std::span<const char> input,
                                         const Sink& sink) {
    std::vector<char>& out = m_out[index];
    while (true) {
        const Stage::Step step = m_stages[index]->step(input, out);
        if (!step.ok) {
            return Flow::failed;
        }
        if (step.produced > 0) {
            const std::span<const char> piece(out.data(), step.produced);
            const Flow next = index + 1 == m_stages.size() ? (sink(piece) ? Flow::done : Flow::held)
                                                           : run(index + 1, piece, sink);
            if (next == Flow::failed) {
                return next;
            }
            if (next == Flow::held) {
                m_held[index].assign(input.begin(), input.end());
                return next;
            }
        }
        if (step.produced < out.size()) {
            return Flow::done;  // the input is used up
        }
    }
}

bool ContentDecoder::finished() const {
    if (m_failed || m_holding) {
        return false;
    }
    for (const auto& stage : m_stages) {
        if (!stage->finished()) {
            return false;
        }
    }
    return true;
}

}  // namespace kesto
