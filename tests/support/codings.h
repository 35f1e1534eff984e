#pragma once

// Bodies in the content codings servers send: gzip, deflate (zlib-wrapped or
// raw), br and zstd, made here so that a test can cut them where it likes.
//
//   std::string gz = kesto::test::encoded(kesto::test::Coding::gzip, plain);
//   server.addResource("/a.json", {.body = gz.substr(0, gz.size() / 2), ...});

#include <string>
#include <string_view>

namespace kesto::test {

enum class Coding { gzip, deflate, rawDeflate, br, zstd };

// The Content-Encoding name of the coding.
const char* codingName(Coding coding);
// `plain` in that coding, whole. Throws when the library fails.
std::string encoded(Coding coding, std::string_view plain);
// Text that compresses well, `size` bytes, the same every time.
std::string compressibleText(std::size_t size);

}  // namespace kesto::test
