#include "core/engine/startup_sweep.h"

#include <gtest/gtest.h>

#include "core/engine/item_list.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using Reading = ItemStore::Reading;

// Which partial files a start removes, keeps for good or leaves to their
// items, by how the list was read and what claims each file.
TEST(StartupSweep, OnlyAListReadWholeLetsAnUnclaimedPartialFileGo) {
    const fs::path folder = "/home/u/Downloads";
    enum class Claim { none, listedItem, listedName, completedName, noted, held };
    const struct {
        const char* what;
        Claim claim;
    } claims[] = {
        {"claimed by nothing", Claim::none},
        {"its item listed", Claim::listedItem},
        {"its name an unfinished listed item's", Claim::listedName},
        {"its name only a completed item's", Claim::completedName},
        {"its item in a note of a finishing download", Claim::noted},
        {"held by a live download or an undo", Claim::held},
    };
    const struct {
        const char* what;
        Reading reading;
    } readings[] = {
        {"read whole", Reading::whole},
        {"empty beside a backup", Reading::emptyBesideBackup},
        {"damaged, the backup read", Reading::fromBackup},
        {"missing, the backup read", Reading::missingBesideBackup},
        {"damaged, no backup", Reading::damaged},
        {"missing, no backup", Reading::missing},
    };
    for (const auto& r : readings) {
        for (const auto& c : claims) {
            SCOPED_TRACE(std::string(r.what) + ", file " + c.what);
            const Uuid owner = Uuid::make();
            const fs::path partial = folder / ".a.bin.kesto";
            std::vector<DownloadItem> items;
            DownloadItem other(Uuid::make(), *Url::parse("http://127.0.0.1/x"), "x.bin", folder,
                               {});
            items.push_back(other);
            if (c.claim == Claim::listedItem) {
                // Under another name than the file's: the mark names the item.
                DownloadItem own(owner, *Url::parse("http://127.0.0.1/a"), "renamed.bin", folder,
                                 {});
                own.state = DownloadState::paused;
                items.push_back(own);
            }
            if (c.claim == Claim::listedName || c.claim == Claim::completedName) {
                DownloadItem named(Uuid::make(), *Url::parse("http://127.0.0.1/b"), "a.bin", folder,
                                   {});
                named.state =
                    c.claim == Claim::listedName ? DownloadState::paused : DownloadState::completed;
                items.push_back(named);
            }
            ItemList list;
            list.reset(items);
            std::set<Uuid> noted;
            if (c.claim == Claim::noted) {
                noted.insert(owner);
            }
            const StartupRecovery::Held held = [&](const fs::path& path) {
                return c.claim == Claim::held && path == partial;
            };
            const auto plan =
                StartupRecovery::orphans(r.reading, list, noted, {{partial, owner}}, held);

            const bool unclaimed = c.claim == Claim::none || c.claim == Claim::completedName;
            StartupRecovery::Orphans expected;
            if (unclaimed) {
                (r.reading == Reading::whole ? expected.remove : expected.keep).push_back(partial);
            }
            EXPECT_EQ(plan, expected);
        }
    }
}

}  // namespace
}  // namespace kesto
