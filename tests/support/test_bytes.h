#pragma once

// Test data helpers: deterministic pseudo-random bodies and SHA-256 digests.
//
//   std::string body = kesto::test::randomBytes(10 << 20, /*seed=*/7);
//   server.addResource("/file.bin", body);
//   ... download to `path` ...
//   EXPECT_EQ(kesto::test::sha256OfFile(path), kesto::test::sha256Hex(body));
//
// The same size and seed always give the same bytes, so a failure reproduces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesto::test {

std::string randomBytes(std::size_t size, std::uint64_t seed = 1);

// Writes randomBytes(size, seed) to `path` without holding it all in memory (for the
// large files of benchmarks and end-to-end tests); returns its SHA-256. Throws on failure.
std::string writeRandomFile(const std::filesystem::path& path, std::uint64_t size,
                            std::uint64_t seed = 1);

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

// Digest of a whole file; throws std::runtime_error when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace kesto::test
