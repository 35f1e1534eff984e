#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace kesto::Checksum {

struct Digests {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string md5;     // 32 lower-case hexadecimal digits
    bool operator==(const Digests&) const = default;
};

using Result = std::expected<Digests, std::error_code>;
// Receives the fraction read so far, once per chunk, on the hashing thread.
using Progress = std::function<void(double)>;

// Bytes read per step; memory use stays bounded by one chunk.
inline constexpr size_t chunkSize = size_t(4) << 20;

// Hashes the file on the calling thread: SHA-256 and MD5 in one read pass.
// Fails with the error of opening or reading, or with
// std::errc::operation_canceled when `stop` is requested between two chunks.
Result hash(const std::filesystem::path& file, const Progress& progress = {},
            std::stop_token stop = {});

// Compares a pasted digest with both: only its hexadecimal digits count,
// in any case. None when the text holds no hexadecimal digit at all.
std::optional<bool> matches(std::string_view expected, const Digests& digests);

}  // namespace kesto::Checksum
