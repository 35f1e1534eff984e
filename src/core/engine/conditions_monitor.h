#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/support/executor.h"
#include "core/support/named_thread.h"

namespace kesto {

// Where the download queue's outside conditions come from. The manager owns
// one; tests give it a scripted one.
class ConditionsSource {
  public:
    struct Snapshot {
        bool networkUp = true;
        bool expensive = false;
        bool constrained = false;
        std::optional<int> batteryPercent;
        bool onBattery = false;
        bool micInUse = false;

        bool operator==(const Snapshot&) const = default;
    };
    using ChangeCallback = std::function<void(const Snapshot&)>;

    virtual ~ConditionsSource() = default;
    // Set before start(); called on the source's own thread.
    virtual void setOnChange(ChangeCallback callback) = 0;
    // Begins watching; called once.
    virtual void start() = 0;
};

// Watches the network (netlink link state; NetworkManager's "Metered" for an
// expensive network), the battery (/sys/class/power_supply) and the
// microphone (ALSA capture substreams under /proc/asound) on one thread of
// its own. Network changes are told as they come, the battery every 60
// seconds, and the microphone when a test every 5 seconds sees it change.
class ConditionsMonitor : public ConditionsSource {
  public:
    struct Options {
        std::filesystem::path sysfsRoot = "/sys";
        std::filesystem::path procfsRoot = "/proc";
        // Asks NetworkManager over the system bus; off in tests.
        bool askNetworkManager = true;
        // Tests: run the battery and microphone timers on this executor
        // instead of the monitor's own thread, without watching netlink.
        Executor* timers = nullptr;
    };

    struct BatteryReading {
        std::optional<int> percent;
        bool onBattery = false;
    };

    // Link state as netlink reports it, by interface index.
    struct Link {
        unsigned flags = 0;
    };
    using Links = std::map<int, Link>;

    ConditionsMonitor();
    explicit ConditionsMonitor(Options options);
    ~ConditionsMonitor() override;
    ConditionsMonitor(const ConditionsMonitor&) = delete;
    ConditionsMonitor& operator=(const ConditionsMonitor&) = delete;

    void setOnChange(ChangeCallback callback) override;
    // Opens the netlink socket on the calling thread (so it watches the
    // calling thread's network namespace) and starts the monitor thread.
    void start() override;

    // One battery reading: batteries only, skipping those of devices such as
    // a mouse (scope "Device"); the last battery decides. Absent when there
    // is no power-supply class at all.
    static std::optional<BatteryReading> readBattery(const std::filesystem::path& sysfsRoot);
    // Whether any ALSA capture substream is running.
    static bool micRunning(const std::filesystem::path& procfsRoot);
    // Applies a buffer of netlink route messages to the link table; true
    // when the buffer ends a dump.
    static bool applyNetlink(const void* data, size_t length, Links& links);
    // Up when an interface other than loopback is up with a carrier.
    static bool networkUp(const Links& links);
    // NetworkManager's verdict on the primary connection; false without it.
    static bool networkManagerMetered();

  private:
    void run();
    void startOnExecutor(Executor& timers);
    void batteryTimerFired();
    void micTimerFired();
    void requestLinkDump();
    void readNetlink();
    void evaluateNetwork();
    void emit();

    Options m_options;
    ChangeCallback m_onChange;
    Snapshot m_snap;
    Links m_links;
    bool m_dumping = false;
    int m_netlinkFd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    // Waits on the netlink socket and the timers while the monitor lives.
    NamedThread m_thread;
    TimerHandle m_batteryTimer;
    TimerHandle m_micTimer;
};

}  // namespace kesto
