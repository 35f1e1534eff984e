#include "core/engine/post_actions.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_bytes.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kesto {
namespace {

struct ZipEntry {
    std::string name;
    std::string data;  // file content, or the target of a symbolic link
    enum Kind { file, folder, symlink } kind = file;
};

// Writes a ZIP archive with exactly these entry names, hostile ones included.
void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries,
              const char* passphrase = nullptr) {
    struct archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    if (passphrase) {
        ASSERT_EQ(archive_write_set_options(zip, "zip:encryption=zipcrypt"), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_passphrase(zip, passphrase), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        switch (e.kind) {
            case ZipEntry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_size(entry, la_int64_t(e.data.size()));
                break;
            case ZipEntry::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case ZipEntry::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
        }
        ASSERT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << e.name;
        if (e.kind == ZipEntry::file && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(zip, e.data.data(), e.data.size()),
                      la_ssize_t(e.data.size()));
        }
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(zip), ARCHIVE_OK);
    archive_write_free(zip);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under the folder, relative, sorted.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string damagedMessage = "The archive is damaged or protected by a password.";

TEST(PostActions, CanExtractOnlyZip) {
    const std::pair<const char*, bool> cases[] = {
        {"/d/report.zip", true},  {"/d/archive.ZIP", true},     {"/d/a.b.Zip", true},
        {"/d/archive.7z", false}, {"/d/archive.tar.gz", false}, {"/d/archive", false},
        {"/d/zip", false},        {"/d/.zip", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(PostActions::canExtract(path), expected) << path;
}

TEST(PostActions, SingleFolderBecomesTheDestinationWithoutAppleMetadata) {
    test::TempDir dir;
    const auto archive = dir.path() / "report.zip";
    const std::string big = test::randomBytes(300000, 5);
    writeZip(archive, {{"report/", "", ZipEntry::folder},
                       {"report/a.txt", "alpha"},
                       {"report/sub/b.bin", big},
                       {"__MACOSX/", "", ZipEntry::folder},
                       {"__MACOSX/report/._a.txt", "resource fork"}});
    const std::string before = readText(archive);

    auto result = PostActions::extractNow(archive);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, dir.path() / "report");
    EXPECT_EQ(listing(*result), (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));
    EXPECT_EQ(readText(*result / "a.txt"), "alpha");
    EXPECT_EQ(test::sha256OfFile(*result / "sub/b.bin"), test::sha256Hex(big));
    // Nothing else beside it: no temporary folder, no metadata; the archive
    // is untouched.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"report", "report.zip", "report/a.txt",
                                                             "report/sub", "report/sub/b.bin"}));
    EXPECT_EQ(readText(archive), before);
}

TEST(PostActions, SingleFileAndSeveralEntriesStayInTheDestination) {
    test::TempDir dir;
    writeZip(dir.path() / "one.zip", {{"only.txt", "just me"}});
    auto one = PostActions::extractNow(dir.path() / "one.zip");
    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ(listing(*one), std::vector<std::string>{"only.txt"});

    // Folders named implicitly by a file path are created too.
    writeZip(dir.path() / "many.zip",
             {{"a.txt", "a"}, {"docs/b.txt", "b"}, {"c/", "", ZipEntry::folder}});
    auto many = PostActions::extractNow(dir.path() / "many.zip");
    ASSERT_TRUE(many.has_value()) << many.error().message;
    EXPECT_EQ(*many, dir.path() / "many");
    EXPECT_EQ(listing(*many), (std::vector<std::string>{"a.txt", "c", "docs", "docs/b.txt"}));
}

TEST(PostActions, ExistingDestinationIsNeverReused) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "report");
    std::ofstream(dir.path() / "report" / "mine.txt") << "the user's";
    writeZip(dir.path() / "report.zip", {{"report/inner.txt", "new"}});

    auto first = PostActions::extractNow(dir.path() / "report.zip");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, dir.path() / "report (2)");
    EXPECT_EQ(listing(*first), std::vector<std::string>{"inner.txt"});
    auto second = PostActions::extractNow(dir.path() / "report.zip");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, dir.path() / "report (3)");
    EXPECT_EQ(listing(dir.path() / "report"), std::vector<std::string>{"mine.txt"});
}

TEST(PostActions, EncryptedAndDamagedArchivesFailAndLeaveNothing) {
    test::TempDir dir;
    writeZip(dir.path() / "locked.zip", {{"secret.txt", "classified contents"}}, "hunter2");
    std::string garbled = test::randomBytes(5000, 9);
    garbled.replace(0, 4, "PK\x03\x04");
    std::ofstream(dir.path() / "garbled.zip", std::ios::binary) << garbled;
    // A valid archive cut short in the middle of its data.
    writeZip(dir.path() / "whole.zip", {{"big.bin", test::randomBytes(200000, 3)}});
    const std::string whole = readText(dir.path() / "whole.zip");
    std::ofstream(dir.path() / "cut.zip", std::ios::binary) << whole.substr(0, whole.size() / 2);
    fs::remove(dir.path() / "whole.zip");
    const auto before = listing(dir.path());

    for (const char* name : {"locked.zip", "garbled.zip", "cut.zip"}) {
        auto result = PostActions::extractNow(dir.path() / name);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().message, damagedMessage) << name;
        EXPECT_NE(result.error().code, 0) << name;
        EXPECT_EQ(listing(dir.path()), before) << name;
    }
}

TEST(PostActions, HostileEntriesNeverWriteOutsideTheDestination) {
    test::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    const fs::path downloads = dir.path() / "downloads";
    fs::create_directory(downloads);

    struct Case {
        const char* archive;
        std::vector<ZipEntry> entries;
    };
    const Case cases[] = {
        {"dotdot.zip", {{"fine.txt", "ok"}, {"../outside/evil.txt", "escaped"}}},
        {"deep-dotdot.zip", {{"a/b/../../../outside/evil.txt", "escaped"}}},
        {"absolute.zip", {{"fine.txt", "ok"}, {(outside / "evil.txt").string(), "escaped"}}},
        {"through-link.zip",
         {{"link", outside.string(), ZipEntry::symlink}, {"link/evil.txt", "escaped"}}},
        {"through-relative-link.zip",
         {{"up", "../../outside", ZipEntry::symlink}, {"up/evil.txt", "escaped"}}},
    };
    for (const auto& c : cases) {
        writeZip(downloads / c.archive, c.entries);
        auto result = PostActions::extractNow(downloads / c.archive);
        ASSERT_FALSE(result.has_value()) << c.archive;
        EXPECT_EQ(result.error().message, damagedMessage) << c.archive;
        EXPECT_TRUE(fs::is_empty(outside)) << c.archive;
        // The half-made destination went, the archive stayed.
        EXPECT_EQ(listing(downloads), std::vector<std::string>{c.archive}) << c.archive;
        fs::remove(downloads / c.archive);
    }
}

TEST(PostActions, LinksThatStayInsideAreKept) {
    test::TempDir dir;
    writeZip(dir.path() / "kit.zip",
             {{"bin/tool", "#!/bin/sh\n"}, {"current", "bin", ZipEntry::symlink}, {"x.txt", "x"}});
    const auto got = PostActions::extractNow(dir.path() / "kit.zip");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(fs::read_symlink(*got / "current"), "bin");
    EXPECT_EQ(readText(*got / "bin/tool"), "#!/bin/sh\n");
}

TEST(PostActions, QuittingDuringExtractionStopsItAndCleansUp) {
    test::TempDir dir;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 4000; ++i)
        entries.push_back({"many/" + std::to_string(i) + ".txt", std::string(4096, 'x')});
    writeZip(dir.path() / "many.zip", entries);
    std::optional<PostActions::ExtractResult> got;
    // As the application's background work runs it: on a worker, with the
    // job's stop token.
    std::jthread worker([&](std::stop_token stop) {
        got = PostActions::extractNow(dir.path() / "many.zip", stop);
    });
    // Under way once the destination folder has appeared.
    for (int i = 0; i < 2000 && !fs::exists(dir.path() / "many"); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(dir.path() / "many"));
    worker = {};
    ASSERT_TRUE(got.has_value());
    if (!got->has_value()) {
        // Stopped part way: nothing of it stays.
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"many.zip"});
    } else {
        // It had finished before the quit: the result was whole.
        EXPECT_EQ(listing(dir.path() / "many").size(), 4000u);
    }
}

TEST(PostActions, AnArchiveThatWouldFillTheVolumeStopsAndLeavesNothing) {
    test::TempDir mountPoint;
    if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "no right to mount a small volume here";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};
    // A few kilobytes that expand to 16 MiB, in two entries.
    writeZip(mountPoint.path() / "bomb.zip",
             {{"a.bin", std::string(8 << 20, '\0')}, {"b.bin", std::string(8 << 20, '\0')}});
    ASSERT_LT(fs::file_size(mountPoint.path() / "bomb.zip"), 200'000u);
    const auto result = PostActions::extractNow(mountPoint.path() / "bomb.zip");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ENOSPC);
    EXPECT_EQ(result.error().message, std::strerror(ENOSPC));
    EXPECT_EQ(listing(mountPoint.path()), std::vector<std::string>{"bomb.zip"});
}

TEST(PostActions, MissingArchiveIsAFileErrorAndLeavesNothing) {
    test::TempDir dir;
    auto result = PostActions::extractNow(dir.path() / "gone.zip");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ENOENT);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kesto
