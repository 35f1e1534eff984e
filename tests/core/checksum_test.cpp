/*
 * Checks the hashing of files, which yields SHA-256 and MD5 in one pass, and the comparison of a
 * pasted digest with the result. Files with generated content are hashed and compared with what
 * the sha256sum and md5sum tools print, so those must be installed. Other tests follow the
 * progress callback, called once per chunk with the fraction done, and the stop token that ends
 * the work between chunks.
 */
#include "core/engine/checksum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/time_scale.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

// The first word printed by a digest tool such as sha256sum.
std::string toolDigest(const std::string& tool, const std::filesystem::path& file) {
    const std::string command = tool + " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    // One line is enough, since the digest comes first on it and even SHA-256 has only 64 digits.
    char line[256] = {};
    std::string out;
    if (std::fgets(line, sizeof line, pipe))
        out = line;
    ::pclose(pipe);
    // With no output there is no space to find, so the result is empty and the comparison in the
    // calling test fails.
    return out.substr(0, out.find(' '));
}

std::filesystem::path writeFile(const std::filesystem::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    // Not a repeating pattern of a chunk's length, so a skipped or repeated
    // chunk changes the digest.
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, and the fixed start gives the same
        // bytes on every run. The top byte is written because the low bits of such a generator
        // repeat after short periods, the lowest eight after 256 steps.
        state = state * 1103515245u + 12345u;
        out.put(char(state >> 24));
    }
    return path;
}

TEST(Checksum, EmptyFileGivesDigestsOfEmptyInputWithoutProgress) {
    test::TempDir dir;
    const auto file = writeFile(dir.path() / "empty.bin", 0);
    int calls = 0;
    auto result = Checksum::hash(file, [&](double) { ++calls; });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->sha256, toolDigest("sha256sum", file));
    EXPECT_EQ(result->md5, toolDigest("md5sum", file));
    EXPECT_EQ(result->sha256.size(), 64u);
    // With no chunk to read there is no progress to report, and no fraction of a zero size to work
    // out.
    EXPECT_EQ(calls, 0);
}

TEST(Checksum, TenMebibytesReadInThreeChunksWithProgress) {
    test::TempDir dir;
    const auto file = writeFile(dir.path() / "ten.bin", size_t(10) << 20);
    std::vector<double> seen;
    auto result = Checksum::hash(file, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->sha256, toolDigest("sha256sum", file));
    EXPECT_EQ(result->md5, toolDigest("md5sum", file));
    // Chunks are 4 MiB, so the fractions are 4/10, 8/10 and, after the last 2 MiB, 10/10.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0], 0.4);
    EXPECT_DOUBLE_EQ(seen[1], 0.8);
    EXPECT_DOUBLE_EQ(seen[2], 1.0);
}

TEST(Checksum, MissingFileAndCancellationAreErrors) {
    test::TempDir dir;
    auto missing = Checksum::hash(dir.path() / "nothing-here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // Nine MiB would take three chunks (4, 4 and 1), so a single progress call proves that the
    // stop was seen before the second.
    const auto file = writeFile(dir.path() / "nine.bin", size_t(9) << 20);
    std::stop_source stop;
    int calls = 0;
    // Cancelled after the first chunk: the next chunk is never hashed.
    auto cancelled = Checksum::hash(
        file,
        [&](double) {
            ++calls;
            stop.request_stop();
        },
        stop.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), std::errc::operation_canceled);
    EXPECT_EQ(calls, 1);
}

TEST(Checksum, AFileShorterThanAChunkIsReadInOneStep) {
    test::TempDir dir;
    const auto file = writeFile(dir.path() / "small.bin", 1000);
    std::vector<double> seen;
    const auto got = Checksum::hash(file, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->sha256, toolDigest("sha256sum", file));
    EXPECT_EQ(seen, std::vector<double>{1.0});
}

TEST(Checksum, QuittingDuringTheWorkStopsItAtOnce) {
    test::TempDir dir;
    // Sparse: hashing it whole would take many seconds.
    const auto file = dir.path() / "huge.bin";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, uint64_t(16) << 30);
    // Everything the thread refers to is declared before it. Should an assertion leave the test
    // early, the jthread is destroyed first, which stops and joins it while these objects still
    // exist.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::optional<Checksum::Result> got;
    // As the application's background work runs it: on a worker, with the
    // job's stop token.
    std::jthread worker([&](std::stop_token stop) {
        got = Checksum::hash(
            file,
            [&](double) {
                std::lock_guard lock(mutex);
                started = true;
                changed.notify_all();
            },
            stop);
    });
    {
        // Waits for the first progress call so that the stop arrives in the middle of the work.
        // The flag covers a notification sent before the wait begins.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
    }
    const auto before = std::chrono::steady_clock::now();
    worker = {};  // what quitting does: stop, then wait for the thread
    EXPECT_LT(std::chrono::steady_clock::now() - before, test::scaled(3s));
    // The join has finished, so got can be read without the mutex. The outer optional tells that
    // hash returned, the inner value whether it succeeded.
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), std::errc::operation_canceled);
}

TEST(Checksum, MatchesPastedDigests) {
    // These are the well-known SHA-256 and MD5 digests of empty input.
    const Checksum::Digests digests{
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "d41d8cd98f00b204e9800998ecf8427e"};
    struct Case {
        const char* pasted;
        std::optional<bool> expected;
    };
    // Letter case, blanks, line breaks, colons and dashes do not count. The "MD5:" label adds its
    // D and 5, which makes 34 digits instead of 32. Text without a single hexadecimal digit gives
    // no answer at all, while "0000" is a digest that does not match.
    const Case cases[] = {
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
        {"E3B0C442 98FC1C14 9AFBF4C8 996FB924\n27AE41E4 649B934C A495991B 7852B855", true},
        {"d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e", true},
        {"  D41D8CD9-8F00B204-E9800998-ECF8427E  ", true},
        // The label's own hexadecimal letters and digits stay in the text.
        {"MD5: d41d8cd98f00b204e9800998ecf8427e", false},
        {"e3b0c44298fc1c149afbf4c8996fb924", false},  // a prefix of the SHA-256
        {"0000", false},
        {"xyz ghi, -- :", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Checksum::matches(c.pasted, digests), c.expected) << c.pasted;
}

}  // namespace
}  // namespace kesto
