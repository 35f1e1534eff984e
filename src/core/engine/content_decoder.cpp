#include "core/engine/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <string>

#include "core/support/ascii.h"

namespace kesto {

namespace {

constexpr size_t kOutputChunk = 64 * 1024;

std::string_view trimmedCoding(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

class ContentDecoder::Stage {
  public:
    virtual ~Stage() = default;
    // False on bytes that are not of the coding.
    virtual bool feed(std::span<const char> input, const Sink& sink) = 0;
    virtual bool finished() const = 0;
};

namespace {

// gzip and deflate. "deflate" is meant to be zlib-wrapped, but some servers
// send the raw stream: that is tried when the wrapped reading fails at once,
// as browsers do.
class ZlibStage final : public ContentDecoder::Stage {
  public:
    explicit ZlibStage(bool gzip) : m_gzip(gzip) { init(gzip ? 15 + 16 : 15); }
    ~ZlibStage() override { inflateEnd(&m_stream); }
    ZlibStage(const ZlibStage&) = delete;
    ZlibStage& operator=(const ZlibStage&) = delete;

    bool feed(std::span<const char> input, const ContentDecoder::Sink& sink) override {
        if (m_failed) {
            return false;
        }
        // Until the first byte comes out, a deflate body may still turn out
        // to be raw: keep what went in to read it again.
        const bool mayBeRaw = !m_gzip && !m_triedRaw && m_total == 0;
        if (mayBeRaw) {
            m_head.append(input.data(), input.size());
        }
        std::array<char, kOutputChunk> out{};
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        while (m_stream.avail_in > 0) {
            if (m_ended) {
                // Concatenated gzip members decode as one file; anything
                // after a deflate stream is not of the coding. Padding after
                // the last gzip member is ignored, as other clients do.
                if (!m_gzip) {
                    m_failed = true;
                    return false;
                }
                if (*m_stream.next_in != 0x1f) {
                    m_stream.avail_in = 0;
                    break;
                }
                inflateReset(&m_stream);
                m_ended = false;
            }
            m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
            m_stream.avail_out = static_cast<uInt>(out.size());
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const size_t produced = out.size() - m_stream.avail_out;
            if (result == Z_DATA_ERROR && mayBeRaw && m_total == 0) {
                m_triedRaw = true;
                inflateEnd(&m_stream);
                init(-15);
                const std::string head = std::move(m_head);
                m_head.clear();
                return feed(head, sink);
            }
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                m_failed = true;
                return false;
            }
            if (produced > 0) {
                m_total += produced;
                m_head.clear();
                sink(std::span<const char>(out.data(), produced));
            }
            if (result == Z_STREAM_END) {
                m_ended = true;
            } else if (result == Z_BUF_ERROR && produced == 0) {
                break;  // needs more input
            }
        }
        return true;
    }
    bool finished() const override { return m_ended && !m_failed; }

  private:
    void init(int windowBits) {
        m_stream = z_stream{};
        inflateInit2(&m_stream, windowBits);
    }

    z_stream m_stream{};
    bool m_gzip;
    bool m_triedRaw = false;
    bool m_ended = false;
    bool m_failed = false;
    size_t m_total = 0;
    std::string m_head;
};

class BrotliStage final : public ContentDecoder::Stage {
  public:
    BrotliStage() : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliStage() override { BrotliDecoderDestroyInstance(m_state); }
    BrotliStage(const BrotliStage&) = delete;
    BrotliStage& operator=(const BrotliStage&) = delete;

    bool feed(std::span<const char> input, const ContentDecoder::Sink& sink) override {
        if (m_state == nullptr || m_failed) {
            return false;
        }
        std::array<char, kOutputChunk> out{};
        size_t availableIn = input.size();
        const auto* nextIn = reinterpret_cast<const uint8_t*>(input.data());
        while (true) {
            size_t availableOut = out.size();
            auto* nextOut = reinterpret_cast<uint8_t*>(out.data());
            const BrotliDecoderResult result = BrotliDecoderDecompressStream(
                m_state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            const size_t produced = out.size() - availableOut;
            if (produced > 0) {
                sink(std::span<const char>(out.data(), produced));
            }
            switch (result) {
                case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                    continue;
                case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                    return true;
                case BROTLI_DECODER_RESULT_SUCCESS:
                    // Bytes after the end are not of the coding.
                    m_ended = true;
                    m_failed = availableIn > 0;
                    return !m_failed;
                case BROTLI_DECODER_RESULT_ERROR:
                default:
                    m_failed = true;
                    return false;
            }
        }
    }
    bool finished() const override { return m_ended && !m_failed; }

  private:
    BrotliDecoderState* m_state;
    bool m_ended = false;
    bool m_failed = false;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forCodings(std::string_view contentEncoding,
                                                           bool* known) {
    *known = true;
    std::vector<std::unique_ptr<Stage>> stages;
    while (!contentEncoding.empty()) {
        const size_t comma = contentEncoding.find(',');
        const std::string_view coding = trimmedCoding(contentEncoding.substr(0, comma));
        contentEncoding.remove_prefix(comma == std::string_view::npos ? contentEncoding.size()
                                                                      : comma + 1);
        if (coding.empty() || ascii::equalsIgnoringCase(coding, "identity")) {
            continue;
        }
        if (ascii::equalsIgnoringCase(coding, "gzip") ||
            ascii::equalsIgnoringCase(coding, "x-gzip")) {
            stages.insert(stages.begin(), std::make_unique<ZlibStage>(true));
        } else if (ascii::equalsIgnoringCase(coding, "deflate")) {
            stages.insert(stages.begin(), std::make_unique<ZlibStage>(false));
        } else if (ascii::equalsIgnoringCase(coding, "br")) {
            stages.insert(stages.begin(), std::make_unique<BrotliStage>());
        } else {
            *known = false;
            return nullptr;
        }
    }
    if (stages.empty()) {
        return nullptr;
    }
    return std::unique_ptr<ContentDecoder>(new ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages)
    : m_stages(std::move(stages)) {}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::feed(std::span<const char> input, const Sink& sink) {
    if (m_failed) {
        return false;
    }
    if (!feedStage(0, input, sink)) {
        m_failed = true;
    }
    return !m_failed;
}

bool ContentDecoder::feedStage(size_t index, std::span<const char> input, const Sink& sink) {
    if (index == m_stages.size()) {
        sink(input);
        return true;
    }
    bool ok = true;
    const bool fed = m_stages[index]->feed(
        input, [&](std::span<const char> piece) { ok = ok && feedStage(index + 1, piece, sink); });
    return fed && ok;
}

bool ContentDecoder::finished() const {
    if (m_failed) {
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
