/*
 * Checks the battery, microphone and network readings against fixture files and hand-built netlink
 * messages. The static readers are called directly on temporary directories laid out like /sys and
 * /proc. The tests that start a monitor set its callback first, then look at the snapshots it
 * delivers, either through a Recorder that waits in real time or through a ManualLoop that moves a
 * virtual clock. One live test uses real network links, inside a network namespace of its own.
 */
#include "core/engine/conditions_monitor.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/support/manual_loop.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Opening the file truncates it, so a second call replaces the text. The stream is a temporary and
// closes at the end of the statement, so the new text can be read as soon as this returns; the
// timer test relies on that when it flips the microphone state.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// Writes one file per attribute, such as class/power_supply/BAT0/capacity. Attributes that are not
// listed stay missing, which is how a case leaves out the counters or the status.
void addSupply(const fs::path& sys, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [key, value] : files) {
        writeFile(sys / "class" / "power_supply" / name / key, value);
    }
}

TEST(ConditionsMonitorBattery, ReadsTheMachinesBatteryAndIgnoresDevices) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
            supplies;
        // No value here means a reading without a percentage. That differs from having no reading
        // at all, which is checked after the loop.
        std::optional<int> percent;
        bool onBattery;
    };
    // With counters the percentage is now * 100 / full, rounded down: 450 of 1000 gives 45, and
    // 999 of 1000 gives 99 where rounding to the nearest would claim a full 100. In the first case
    // the mouse reports 5 % and Charging, so counting it would change the expected result.
    const Case cases[] = {
        {"laptop at 45 % from energy counters, mouse ignored",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"energy_now", "450"},
            {"energy_full", "1000"}}},
          {"hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Charging"}}}},
         45,
         true},
        {"999 of 1000 rounds down to 99",
         {{"BAT0",
           {{"type", "Battery"},
            {"status", "Charging"},
            {"charge_now", "999"},
            {"charge_full", "1000"}}}},
         99,
         false},
        {"capacity file when there are no counters",
         {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "19"}}}},
         19,
         true},
        {"full battery on the charger",
         {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}},
         100,
         false},
        {"a maximum of zero gives no percent",
         {{"BAT0", {{"type", "Battery"}, {"energy_now", "5"}, {"energy_full", "0"}}}},
         std::nullopt,
         false},
        {"desktop: only a mouse battery",
         {{"mouse",
           {{"type", "Battery"},
            {"scope", "Device"},
            {"capacity", "30"},
            {"status", "Discharging"}}}},
         std::nullopt,
         false},
        {"desktop: no supplies at all", {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        // Made even when a case lists no supplies: an empty directory is a machine without a
        // battery and still gives a reading, while a missing one gives none.
        fs::create_directories(dir.path() / "class" / "power_supply");
        for (const auto& [name, files] : c.supplies) {
            addSupply(dir.path(), name, files);
        }
        const auto reading = ConditionsMonitor::readBattery(dir.path());
        // Fatal, because the next lines dereference the optional.
        ASSERT_TRUE(reading.has_value()) << c.what;
        EXPECT_EQ(reading->percent, c.percent) << c.what;
        EXPECT_EQ(reading->onBattery, c.onBattery) << c.what;
    }
    test::TempDir empty;
    EXPECT_FALSE(ConditionsMonitor::readBattery(empty.path()).has_value());
}

// ALSA ends a PCM directory name with c for capture and p for playback, so pcm0c and pcm0p differ
// only in direction. A substream counts when it is a capture one and its status says RUNNING;
// PREPARED is not enough.
TEST(ConditionsMonitorMicrophone, OnlyARunningCaptureSubstreamCounts) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> statuses;
        bool running;
    };
    const Case cases[] = {
        {"capture running", {{"card0/pcm0c/sub0/status", "state: RUNNING"}}, true},
        {"second card's capture running",
         {{"card0/pcm0c/sub0/status", "closed"}, {"card1/pcm3c/sub1/status", "state: RUNNING"}},
         true},
        {"playback running only", {{"card0/pcm0p/sub0/status", "state: RUNNING"}}, false},
        {"capture prepared, not running", {{"card0/pcm0c/sub0/status", "state: PREPARED"}}, false},
        {"capture closed", {{"card0/pcm0c/sub0/status", "closed"}}, false},
        {"no sound cards", {}, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        // The case without sound cards therefore reads an empty asound directory, not a missing
        // one.
        fs::create_directories(dir.path() / "asound");
        for (const auto& [path, status] : c.statuses) {
            writeFile(dir.path() / "asound" / path, status);
        }
        EXPECT_EQ(ConditionsMonitor::micRunning(dir.path()), c.running) << c.what;
    }
}

// Collects snapshots from the monitor thread.
struct Recorder {
    // Guards the list, which the monitor's thread appends to while the test's thread reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConditionsMonitor::Snapshot> seen;

    void operator()(const ConditionsMonitor::Snapshot& s) {
        std::lock_guard lock(mutex);
        seen.push_back(s);
        changed.notify_all();
    }
    // Looks at the newest snapshot alone, so the wanted state must be one that lasts: a state
    // already replaced by another is missed. A snapshot that came before the call counts, since
    // the condition is tested before sleeping. Returns false when the limit passes.
    bool waitFor(const std::function<bool(const ConditionsMonitor::Snapshot&)>& wanted,
                 std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return !seen.empty() && wanted(seen.back()); });
    }
};

TEST(ConditionsMonitorLive, FirstReadingsComeFromTheFixtureTrees) {
    test::TempDir sys;
    test::TempDir proc;
    addSupply(sys.path(), "BAT0",
              {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "45"}});
    writeFile(proc.path() / "asound" / "card0" / "pcm0c" / "sub0" / "status", "state: RUNNING");
    // Declared before the monitor so that it is destroyed after it; the callback holds a reference
    // to it.
    Recorder recorder;
    ConditionsMonitor monitor({sys.path(), proc.path(), false, nullptr});
    monitor.setOnChange([&](const auto& s) { recorder(s); });
    monitor.start();
    // The microphone is first tested one second after the start.
    EXPECT_TRUE(recorder.waitFor([](const auto& s) {
        return s.batteryPercent == 45 && s.onBattery && s.micInUse && !s.expensive &&
               !s.constrained;
    }));
}

// The polling rules on virtual time: the battery at once and every minute,
// changed or not; the microphone first after one second, then every five,
// told only when it changes.
TEST(ConditionsMonitorTimers, BatteryEveryMinuteAndMicrophoneOnlyOnChange) {
    // The clock moves only through the loop, so the times below are exact and the test takes no
    // real minute.
    test::TempDir sys;
    test::TempDir proc;
    addSupply(sys.path(), "BAT0",
              {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "45"}});
    const fs::path mic = proc.path() / "asound" / "card0" / "pcm0c" / "sub0" / "status";
    writeFile(mic, "closed");
    ManualLoop loop;
    std::vector<std::pair<Duration, ConditionsMonitor::Snapshot>> seen;
    const auto start = loop.now();
    ConditionsMonitor monitor({sys.path(), proc.path(), false, &loop});
    // Stores the virtual time since the start beside each snapshot, so the checks can tell when it
    // was delivered as well as what it said.
    monitor.setOnChange([&](const auto& s) { seen.emplace_back(loop.now() - start, s); });
    monitor.start();
    // Runs what is already due without moving the clock, which brings the first battery reading at
    // time zero.
    loop.runPending();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second.batteryPercent, 45);
    EXPECT_TRUE(seen[0].second.onBattery);
    EXPECT_TRUE(seen[0].second.networkUp);

    loop.advance(500ms);
    // Written at 0.5 s, ahead of the first microphone test at 1 s, which then finds it running.
    writeFile(mic, "state: RUNNING");
    loop.advance(500ms);  // the first test, one second after the start
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, Duration(1s));
    EXPECT_TRUE(seen[1].second.micInUse);

    loop.advance(1s);
    writeFile(mic, "closed");
    // The clock goes from 2 s to 5.9 s. The tests fall at 1 s and 6 s, so the file closed at 2 s
    // must not have been noticed yet.
    loop.advance(3900ms);
    EXPECT_EQ(seen.size(), 2u);
    loop.advance(100ms);  // the test at six seconds
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].first, Duration(6s));
    EXPECT_FALSE(seen[2].second.micInUse);

    // From 6 s to 60 s. The microphone tests in between find it still closed and tell nothing, so
    // the one new snapshot is the battery's.
    loop.advance(54s);  // nothing changes, but the battery is read again
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].first, Duration(60s));
    // An equal snapshot shows that the battery reading is told even when nothing changed.
    EXPECT_EQ(seen[3].second, seen[2].second);
}

// Appends one link message to a netlink buffer.
void appendLink(std::vector<char>& buffer, uint16_t type, int index, unsigned flags) {
    nlmsghdr header{};
    // The length covers header and payload without the final padding: 16 + 16 = 32 bytes. The
    // buffer grows by the aligned length, so that the next message starts where a netlink reader
    // looks for it.
    header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header.nlmsg_type = type;
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    // Kept as an offset, since the resize may move the storage and leave an earlier pointer
    // dangling.
    const size_t at = buffer.size();
    buffer.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(buffer.data() + at, &header, sizeof header);
    std::memcpy(buffer.data() + at + NLMSG_HDRLEN, &info, sizeof info);
}

TEST(ConditionsMonitorNetlink, LinkMessagesDecideUpAndDown) {
    ConditionsMonitor::Links links;
    std::vector<char> dump;
    appendLink(dump, RTM_NEWLINK, 1, IFF_LOOPBACK | IFF_UP | IFF_RUNNING);
    appendLink(dump, RTM_NEWLINK, 2, IFF_UP);  // cable out
    appendLink(dump, NLMSG_DONE, 0, 0);
    // True reports that the end-of-dump message was seen. The carrier message further down comes
    // without one and gives false.
    EXPECT_TRUE(ConditionsMonitor::applyNetlink(dump.data(), dump.size(), links));
    EXPECT_FALSE(ConditionsMonitor::networkUp(links));  // loopback alone does not count

    std::vector<char> carrier;
    // The same index as before, so these flags replace the stored ones. IFF_UP says the interface
    // is switched on; IFF_RUNNING is what the unplugged cable lacked.
    appendLink(carrier, RTM_NEWLINK, 2, IFF_UP | IFF_RUNNING);
    EXPECT_FALSE(ConditionsMonitor::applyNetlink(carrier.data(), carrier.size(), links));
    EXPECT_TRUE(ConditionsMonitor::networkUp(links));

    std::vector<char> gone;
    // The flags still say up and running, so it has to be the message type that removes the link.
    appendLink(gone, RTM_DELLINK, 2, IFF_UP | IFF_RUNNING);
    ConditionsMonitor::applyNetlink(gone.data(), gone.size(), links);
    EXPECT_FALSE(ConditionsMonitor::networkUp(links));

    // A truncated message is passed over, not read past its end.
    std::vector<char> cut;
    appendLink(cut, RTM_NEWLINK, 3, IFF_UP | IFF_RUNNING);
    // The header claims 32 bytes but only 20 are handed over. Were the message accepted, link 3
    // would turn the network up.
    ConditionsMonitor::applyNetlink(cut.data(), NLMSG_HDRLEN + 4, links);
    EXPECT_FALSE(ConditionsMonitor::networkUp(links));
}

// Runs in a fresh network namespace of its own so that links can be made and
// broken without touching the machine's network.
TEST(ConditionsMonitorLive, NetlinkLinkChangesTurnTheNetworkUpAndDown) {
    // Written by the worker and read after the join, so it needs no lock.
    std::string failure;
    // unshare moves only the calling thread into the new namespace, hence a thread of its own.
    // Threads and processes started from it afterwards inherit that namespace, so both the monitor
    // and the ip commands must come after the call.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "cannot create a network namespace (needs root)";
            return;
        }
        Recorder recorder;
        test::TempDir sys;
        test::TempDir proc;
        ConditionsMonitor monitor({sys.path(), proc.path(), false, nullptr});
        monitor.setOnChange([&](const auto& s) { recorder(s); });
        monitor.start();
        // Only a loopback interface, and it is down.
        if (!recorder.waitFor([](const auto& s) { return !s.networkUp; })) {
            failure = "a namespace with only loopback did not read as down";
            return;
        }
        // A veth end has carrier only while its peer is up too, so both ends are raised. The
        // timeouts keep a hanging ip command from blocking the test.
        if (std::system("timeout 10 ip link add kq0 type veth peer name kq1 && "
                        "timeout 10 ip link set kq1 up && timeout 10 ip link set kq0 up") != 0) {
            failure = "ip could not make a veth pair";
            return;
        }
        // Each state is awaited before the next change is made; otherwise a later snapshot could
        // replace this one before it was looked at.
        if (!recorder.waitFor([](const auto& s) { return s.networkUp; })) {
            failure = "a link with carrier did not bring the network up";
            return;
        }
        // Only the peer goes down. kq0 stays switched on and loses just its carrier, which must be
        // enough to read as down.
        if (std::system("timeout 10 ip link set kq1 down") != 0) {
            failure = "ip could not take the peer down";
            return;
        }
        if (!recorder.waitFor([](const auto& s) { return !s.networkUp; })) {
            failure = "losing the carrier did not bring the network down";
            return;
        }
        // The namespace and its links vanish with this thread.
    });
    worker.join();
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace kesto
