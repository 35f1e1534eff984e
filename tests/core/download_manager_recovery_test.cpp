// A start after a crash with the item list damaged or gone: the partial files
// of the downloads it held stay on disk, the damage is said once and the list
// is written again.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/engine/partial_marks.h"
#include "support/manager_harness.h"

namespace kesto {
namespace {

using namespace test;

enum class ListFile {
    clean,
    cleanWithoutC,
    garbage,
    cutShort,
    zeroBytes,
    badEntry,
    deleted,
    empty
};

std::optional<std::string> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

bool marked(const fs::path& file) {
    return ::lgetxattr(file.c_str(), PartialMarks::kAttribute, nullptr, 0) > 0;
}

void waitForSweep(Harness& h, DownloadManager& manager) {
    for (int waited = 0; waited < 5000 && !manager.orphansSwept(); ++waited) {
        std::this_thread::sleep_for(1ms);
        h.loop.runPending();
    }
    ASSERT_TRUE(manager.orphansSwept());
}

// Three downloads under way (a, b, c), the backup from a start that knew only
// a, then a crash and the list damaged one way or another. Every partial file
// stays through this start and the next, whose list reads whole again.
TEST(DownloadManagerStart, ADamagedOrMissingListRemovesNoPartialFile) {
    struct Case {
        const char* what;
        ListFile list;
        bool backup;
        bool damageSaid;  // the damaged bytes kept aside and the user told
        // The partial files no item claims any more; only a list read whole
        // says so.
        bool cGoes = false;
    };
    const Case cases[] = {
        {"read whole", ListFile::clean, true, false},
        {"read whole, c removed before the crash", ListFile::cleanWithoutC, true, false, true},
        {"garbage, with its backup", ListFile::garbage, true, true},
        {"garbage, no backup", ListFile::garbage, false, true},
        {"cut short, with its backup", ListFile::cutShort, true, true},
        {"cut short, no backup", ListFile::cutShort, false, true},
        {"zero bytes, with its backup", ListFile::zeroBytes, true, true},
        {"zero bytes, no backup", ListFile::zeroBytes, false, true},
        {"an unreadable entry, with its backup", ListFile::badEntry, true, true},
        {"an unreadable entry, no backup", ListFile::badEntry, false, true},
        {"deleted, with its backup", ListFile::deleted, true, false},
        {"deleted with its backup", ListFile::deleted, false, false},
        {"emptied to an empty list, with its backup", ListFile::empty, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const std::string owner = fs::absolute(h.store.fileURL()).string();
        std::vector<DownloadItem> items;
        std::vector<fs::path> partials;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            DownloadItem item = h.item(name, DownloadState::paused);
            item.totalBytes = 100;
            item.segments = {{0, 99, 5}};
            items.push_back(item);
            const fs::path partial = item.partPath();
            h.touch(partial, 5);
            const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            PartialMarks::mark(fd, owner, item.id);
            ::close(fd);
            partials.push_back(partial);
        }
        std::string clean = ItemStore::encode(items);
        if (c.backup) {
            writeBytes(h.store.backupURL(), ItemStore::encode({items[0]}));
        }
        std::string damaged;
        switch (c.list) {
            case ListFile::clean:
                damaged = clean;
                break;
            case ListFile::cleanWithoutC:
                damaged = ItemStore::encode({items[0], items[1]});
                break;
            case ListFile::garbage:
                damaged = "\x7f\x45garbage{[";
                break;
            case ListFile::cutShort:
                damaged = clean.substr(0, clean.size() * 2 / 3);
                break;
            case ListFile::zeroBytes:
                break;
            case ListFile::badEntry: {
                const std::string state = R"("state":"paused")";
                const size_t second = clean.find(items[1].id.string());
                damaged = clean;
                damaged.replace(damaged.find(state, second), state.size(), R"("state":"nonsense")");
                break;
            }
            case ListFile::deleted:
                break;
            case ListFile::empty:
                damaged = "[]";
                break;
        }
        if (c.list != ListFile::deleted) {
            writeBytes(h.store.fileURL(), damaged);
        }

        h.build({}, h.limited(0));
        waitForSweep(h, *h.manager);
        for (size_t i = 0; i < partials.size(); ++i) {
            SCOPED_TRACE(partials[i].filename().string());
            EXPECT_EQ(fs::exists(partials[i]), !(i == 2 && c.cGoes));
        }
        EXPECT_EQ(h.store.recovered(), c.damageSaid);
        h.store.flush();
        if (c.damageSaid) {
            EXPECT_EQ(readBytes(h.store.corruptURL()), damaged);
        } else {
            EXPECT_FALSE(fs::exists(h.store.corruptURL()));
        }

        // The first tick writes the list as recovered, though nothing
        // changed; the next start reads it whole and says nothing.
        h.loop.advance(1s);
        h.loop.runPending();
        h.store.flush();
        const std::vector<DownloadItem> listed = h.manager->items();
        h.manager.reset();
        if (c.list == ListFile::deleted && !c.backup) {
            EXPECT_FALSE(fs::exists(h.store.fileURL())) << "a first start writes nothing";
        } else {
            EXPECT_EQ(readBytes(h.store.fileURL()), ItemStore::encode(listed));
        }

        ItemStore again(h.store.fileURL());
        auto manager =
            std::make_unique<DownloadManager>(h.loop, again, h.limited(0), true, h.services());
        waitForSweep(h, *manager);
        EXPECT_FALSE(again.recovered());
        for (size_t i = 0; i < partials.size(); ++i) {
            SCOPED_TRACE("at the next start, " + partials[i].filename().string());
            EXPECT_EQ(fs::exists(partials[i]), !(i == 2 && c.cGoes));
        }
        // Those no item claims are no longer taken for this list's.
        for (size_t i = 0; i < partials.size(); ++i) {
            if (fs::exists(partials[i]) && manager->find(items[i].id) == nullptr) {
                EXPECT_FALSE(marked(partials[i])) << partials[i].filename();
            }
        }
        manager.reset();
    }
}

}  // namespace
}  // namespace kesto
