// Digests one file with Kesto's one-pass SHA-256 + MD5 and, for comparison,
// with sha256sum and md5sum run one after the other, as a user would check it.
//
//   checksum_bench FILE
//
// Read the file once beforehand (or run twice) so both sides read it from
// the page cache.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/checksum.h"

using namespace kesto;
using Seconds = std::chrono::duration<double>;

namespace {

double timeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: checksum_bench FILE\n");
        return 2;
    }
    const std::string file = argv[1];
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        std::perror(file.c_str());
        return 1;
    }
    const double mib = double(info.st_size) / (1 << 20);

    const auto start = std::chrono::steady_clock::now();
    int reports = 0;
    const auto result = Checksum::hash(file, [&](double) { ++reports; });
    const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    const double tools = timeCommand("sha256sum '" + file + "' >/dev/null") +
                         timeCommand("md5sum '" + file + "' >/dev/null");

    std::printf("size_mib=%.1f kesto_s=%.3f kesto_mib_s=%.0f progress_reports=%d\n", mib, ours,
                mib / ours, reports);
    std::printf("sha256sum+md5sum_s=%.3f ratio_kesto_to_tools=%.2f\n", tools, ours / tools);
    std::printf("sha256=%s md5=%s\n", result->sha256.c_str(), result->md5.c_str());
    return 0;
}
