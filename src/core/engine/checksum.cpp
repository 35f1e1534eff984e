/*
 * Computes the SHA-256 and MD5 of a file through OpenSSL in one pass, and tests a pasted digest
 * against them. hash() feeds each chunk to two DigestContexts and turns both results into
 * hexadecimal text, reporting failures as error codes in the returned value. The descriptor and
 * the OpenSSL contexts belong to local objects, so each early return releases them. matches()
 * works on finished digests and touches no file.
 */
#include "core/engine/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/support/ascii.h"

namespace kesto::Checksum {
namespace {

// A null ctx marks a failed context: the constructor resets it when initialisation fails, after
// which update() returns false and finish() none. Call finish() once, after the last update().
struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    explicit DigestContext(const EVP_MD* md) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
            ctx.reset();
    }
    bool update(const unsigned char* data, size_t size) {
        return ctx && EVP_DigestUpdate(ctx.get(), data, size) == 1;
    }
    std::optional<std::string> finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ctx || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
            return std::nullopt;
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0x3f gives '3' and then 'f', so the 32 bytes of a SHA-256
            // become 64 digits.
            text.push_back(digits[out[i] >> 4]);
            text.push_back(digits[out[i] & 0x0f]);
        }
        return text;
    }
};

// Sole owner of the descriptor. A copy would close the same number twice, and by then the number
// might belong to another open file.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Call it right after the failing call, before another one can overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace

Result hash(const std::filesystem::path& file, const Progress& progress, std::stop_token stop) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(lastError());

    // A size that cannot be read only costs the progress reports.
    uint64_t size = 0;
    struct stat info {};
    // Size stays 0 for a pipe or device, and for an empty file, which also keeps the division
    // below from dividing by zero.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode))
        size = uint64_t(info.st_size);

    DigestContext sha256(EVP_sha256());
    DigestContext md5(EVP_md5());
    if (!sha256.ctx || !md5.ctx)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));

    std::vector<unsigned char> buffer(chunkSize);
    uint64_t total = 0;
    for (;;) {
        // Fill a whole chunk so that progress comes once per 4 MiB even when
        // the file system hands out shorter reads.
        size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
            if (got < 0) {
                // A signal interrupted the read before any byte arrived, so the same read is tried
                // again.
                if (errno == EINTR)
                    continue;
                return std::unexpected(lastError());
            }
            if (got == 0)
                break;
            filled += size_t(got);
        }
        // Nothing filled means the end of the file. A 5 MiB file passes as 4 MiB, then 1 MiB, then
        // an empty round that ends the loop, with progress at 0.8 and 1.0. An empty file ends at
        // once and gives the digests of no data.
        if (filled == 0)
            break;
        if (stop.stop_requested())
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (!sha256.update(buffer.data(), filled) || !md5.update(buffer.data(), filled))
            return std::unexpected(std::make_error_code(std::errc::io_error));
        total += filled;
        if (size > 0 && progress)
            progress(double(total) / double(size));
    }

    auto sha = sha256.finish();
    auto md = md5.finish();
    if (!sha || !md)
        return std::unexpected(std::make_error_code(std::errc::io_error));
    return Digests{std::move(*sha), std::move(*md)};
}

std::optional<bool> matches(std::string_view expected, const Digests& digests) {
    std::string hex;
    for (char c : expected) {
        const char lower = ascii::lower(c);
        // Separators and spaces drop out, so "AB:CD ef" is compared as "abcdef".
        if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))
            hex.push_back(lower);
    }
    if (hex.empty())
        return std::nullopt;
    // Whole strings are compared, so a digest cut short gives false, not none.
    return hex == digests.sha256 || hex == digests.md5;
}

}  // namespace kesto::Checksum
