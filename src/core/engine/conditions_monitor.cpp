/*
 * Keeps one snapshot of the network, battery and microphone state and hands it to a callback.
 * start() normally opens a netlink socket and launches a thread whose loop, run(), sleeps in poll
 * until a link message, a due timer or the wake-up from the destructor. Link messages build the
 * table m_links, from which the network verdict is drawn, while the battery and microphone are
 * read from files at intervals. With an executor in the options, the two timers run there instead
 * and netlink is not used. The handlers share the snapshot and the table without a lock, so they
 * must run one at a time, and the callback must be set before start().
 */
#include "core/engine/conditions_monitor.h"

#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/engine/dbus_types.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kBatteryPeriod = std::chrono::seconds(60);
constexpr auto kMicFirst = std::chrono::seconds(1);
constexpr auto kMicPeriod = std::chrono::seconds(5);

// The first line of a small sysfs or procfs file, without its line break.
std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// Accepts plain digits only: a sign, a unit or an empty line gives none.
std::optional<int64_t> integerIn(const fs::path& file) {
    const auto line = firstLine(file);
    if (!line || line->empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : *line) {
        // The limit is tested before multiplying, so value * 10 + 9 still fits in 64 bits. It also
        // turns away a few of the very largest numbers that would have fitted.
        if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Directory entries in name order, so that "the last battery" is stable.
std::vector<fs::path> sortedEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // With an error code instead of exceptions, a missing folder gives an empty list, and an error
    // midway keeps the entries found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ConditionsMonitor::ConditionsMonitor() : ConditionsMonitor(Options{}) {}

ConditionsMonitor::ConditionsMonitor(Options options) : m_options(std::move(options)) {}

ConditionsMonitor::~ConditionsMonitor() {
    // Set before the write, so that the thread finds it once poll returns. The eventfd is not read
    // back and stays readable, so the wake-up also works when it comes just before the thread
    // enters poll.
    m_stop = true;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
    }
    // The thread polls and reads both descriptors, so they may be closed only once it has ended.
    m_thread.join();
    if (m_netlinkFd >= 0) {
        ::close(m_netlinkFd);
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

void ConditionsMonitor::setOnChange(ChangeCallback callback) {
    m_onChange = std::move(callback);
}

void ConditionsMonitor::start() {
    // A second call while watching is under way does nothing.
    if (m_thread.running() || m_batteryTimer.active()) {
        return;
    }
    if (m_options.timers != nullptr) {
        startOnExecutor(*m_options.timers);
        return;
    }
    // Both descriptors are made before the thread starts, since it reads these members without a
    // lock.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_netlinkFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_netlinkFd >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // Subscribes to link changes. Binding comes before run() asks for the full dump, so a
        // change that happens in between is queued rather than missed.
        address.nl_groups = RTMGRP_LINK;
        if (::bind(m_netlinkFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_netlinkFd);
            // -1 is the mark for no link watching: run() then skips the dump and polls one
            // descriptor, and evaluateNetwork() takes the network to be up.
            m_netlinkFd = -1;
        }
    }
    m_thread = NamedThread("kesto-watch", [this](std::stop_token) { run(); });
}

void ConditionsMonitor::run() {
    // The first reading of each kind comes at once, as the path monitor and
    // the battery timer of a fresh start would give it.
    if (m_netlinkFd >= 0) {
        requestLinkDump();
    } else {
        // Without netlink nothing can say the network is down.
        evaluateNetwork();
    }
    // Due at once, so the battery is read before the first wait.
    auto nextBattery = SteadyClock::now();
    auto nextMic = SteadyClock::now() + kMicFirst;
    while (!m_stop) {
        const auto now = SteadyClock::now();
        if (now >= nextBattery) {
            nextBattery = now + kBatteryPeriod;
            batteryTimerFired();
            // Goes round again instead of on to poll, because the handler may have blocked on
            // D-Bus: the time is taken afresh and m_stop is checked.
            continue;
        }
        if (now >= nextMic) {
            nextMic = now + kMicPeriod;
            micTimerFired();
            continue;
        }
        const auto wait = std::min(nextBattery, nextMic) - now;
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_netlinkFd, POLLIN, 0}};
        // Rounded up so that poll does not wake just short of the deadline: 0.4 ms left becomes 1,
        // where rounding down would give 0 and spin until the time came.
        const int timeoutMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        const int ready = ::poll(fds, m_netlinkFd >= 0 ? 2 : 1, std::max(timeoutMs, 0));
        // The wake-up descriptor needs no branch of its own, as the loop condition checks m_stop.
        if (ready > 0 && m_netlinkFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            readNetlink();
        }
    }
}

void ConditionsMonitor::batteryTimerFired() {
    // A connection marked metered in NetworkManager's settings changes no
    // link, so the verdict is also refreshed once a minute.
    bool meteredChanged = false;
    if (m_options.askNetworkManager) {
        const bool metered = networkManagerMetered();
        meteredChanged = metered != m_snap.expensive;
        m_snap.expensive = metered;
    }
    if (const auto reading = readBattery(m_options.sysfsRoot)) {
        if (reading->percent) {
            // A reading without a level keeps the last known percentage.
            m_snap.batteryPercent = reading->percent;
        }
        m_snap.onBattery = reading->onBattery;
        // Told at each reading, changed or not. On a machine without a power-supply class, the
        // callback is called from here only when the metered verdict changed.
        emit();
    } else if (meteredChanged) {
        emit();
    }
}

void ConditionsMonitor::micTimerFired() {
    const bool running = micRunning(m_options.procfsRoot);
    // The snapshot starts with the microphone unused, so an idle one at the first test causes no
    // call.
    if (running != m_snap.micInUse) {
        m_snap.micInUse = running;
        emit();
    }
}

void ConditionsMonitor::startOnExecutor(Executor& timers) {
    // No netlink here: the network stays as the initial snapshot says.
    m_batteryTimer = timers.every(kBatteryPeriod, [this] { batteryTimerFired(); });
    // A one-shot timer makes the first test after one second, then puts a repeating timer in its
    // own place.
    m_micTimer = timers.after(kMicFirst, [this, &timers] {
        micTimerFired();
        m_micTimer = timers.every(kMicPeriod, [this] { micTimerFired(); });
    });
    // Posted because the repeating timer alone would give its first reading only after a full
    // period.
    timers.post([this] { batteryTimerFired(); });
}

void ConditionsMonitor::requestLinkDump() {
    // While this is set, readNetlink() gives no verdict, since the table may still be partial.
    m_dumping = true;
    // The kernel expects the interface block straight after the header, and nlmsg_len covers both.
    // Braces zero the fields not set below.
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_netlinkFd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        // No reply will come to a request that was not sent, so the flag is cleared and the
        // verdict drawn from the table as it stands.
        m_dumping = false;
        evaluateNetwork();
    }
}

void ConditionsMonitor::readNetlink() {
    std::vector<char> buffer(64 * 1024);
    bool any = false;
    // Bounded: the socket is non-blocking and each read drains what is queued.
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = ::recv(m_netlinkFd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            // After an overflow the old verdict stays in the snapshot until the new dump is
            // complete.
            if (got < 0 && errno == ENOBUFS) {
                // Messages were lost; start again from a full picture.
                m_links.clear();
                requestLinkDump();
                return;
            }
            // Usually the queue is simply empty, which a non-blocking socket reports as an error.
            break;
        }
        // A dump can span several buffers; the flag falls with the one that carries its end. Later
        // change messages go through the same path.
        if (applyNetlink(buffer.data(), static_cast<size_t>(got), m_links)) {
            m_dumping = false;
        }
        any = true;
    }
    // Half a dump would tell of a network without its other interfaces.
    if (any && !m_dumping) {
        evaluateNetwork();
    }
}

void ConditionsMonitor::evaluateNetwork() {
    m_snap.networkUp = m_netlinkFd < 0 || networkUp(m_links);
    // Asked again with each link change, as another connection may now be the primary one. This
    // call can block the monitor thread for a while.
    m_snap.expensive = m_options.askNetworkManager && networkManagerMetered();
    // Linux has no low-data mode to report.
    m_snap.constrained = false;
    emit();
}

void ConditionsMonitor::emit() {
    if (m_onChange) {
        m_onChange(m_snap);
    }
}

std::optional<ConditionsMonitor::BatteryReading> ConditionsMonitor::readBattery(
    const fs::path& sysfsRoot) {
    const fs::path folder = sysfsRoot / "class" / "power_supply";
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    // A machine with a power-supply class but no battery returns this as it is: no percentage, and
    // not on battery.
    BatteryReading reading;
    for (const fs::path& supply : sortedEntries(folder)) {
        if (firstLine(supply / "type").value_or("") != "Battery") {
            continue;
        }
        // A mouse or keyboard battery says nothing about the machine's power.
        if (firstLine(supply / "scope").value_or("") == "Device") {
            continue;
        }
        std::optional<int> percent;
        // Drivers report either energy or charge, and a pair counts only when both files are
        // readable. With energy_now 30000000 and energy_full 50000000 the level is 60. The cap at
        // 100 covers a battery charged beyond its recorded full value.
        for (const auto& [now, full] :
             {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
            const auto current = integerIn(supply / now);
            const auto maximum = integerIn(supply / full);
            if (current && maximum && *maximum > 0) {
                percent = static_cast<int>(std::min<int64_t>(*current * 100 / *maximum, 100));
                break;
            }
        }
        // The driver's own percentage is the fallback when neither pair is complete.
        if (!percent) {
            if (const auto capacity = integerIn(supply / "capacity")) {
                percent = static_cast<int>(std::min<int64_t>(*capacity, 100));
            }
        }
        if (percent) {
            reading.percent = percent;
        }
        // Overwritten by each battery in turn, whereas the percentage above keeps an earlier value
        // when this battery has none. "Full", "Charging" or an unreadable status counts as not on
        // battery.
        reading.onBattery = firstLine(supply / "status").value_or("") == "Discharging";
    }
    return reading;
}

bool ConditionsMonitor::micRunning(const fs::path& procfsRoot) {
    // Sound servers keep the capture substream RUNNING while anything records.
    for (const fs::path& card : sortedEntries(procfsRoot / "asound")) {
        if (!startsWith(card.filename().string(), "card")) {
            continue;
        }
        for (const fs::path& pcm : sortedEntries(card)) {
            const std::string name = pcm.filename().string();
            // ALSA names these folders like pcm0c for capture and pcm0p for playback, so the last
            // letter picks out recording. Full paths look like asound/card0/pcm0c/sub0/status.
            if (!startsWith(name, "pcm") || name.back() != 'c') {
                continue;
            }
            for (const fs::path& sub : sortedEntries(pcm)) {
                if (!startsWith(sub.filename().string(), "sub")) {
                    continue;
                }
                if (firstLine(sub / "status").value_or("") == "state: RUNNING") {
                    return true;
                }
            }
        }
    }
    return false;
}

// Walks the messages in one buffer. NLMSG_OK stops at a message whose stated length runs past the
// bytes left, and NLMSG_NEXT lowers that count with each step.
bool ConditionsMonitor::applyNetlink(const void* data, size_t length, Links& links) {
    bool done = false;
    size_t remaining = length;
    for (auto* header = static_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        // An error counts as the end too, since a refused dump sends no closing message and the
        // caller would otherwise keep waiting. The walk goes on, so messages after it in the
        // buffer still apply.
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
            done = true;
            continue;
        }
        if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) {
            continue;
        }
        // Too short to hold the interface block, which would otherwise be read past the message's
        // end.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            continue;
        }
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        if (header->nlmsg_type == RTM_DELLINK) {
            links.erase(info->ifi_index);
        } else {
            // Adds or overwrites, so a dump entry and a later change are handled alike, and
            // receiving one twice does no harm.
            links[info->ifi_index].flags = info->ifi_flags;
        }
    }
    return done;
}

// An empty table counts as down. With lo up and running and eth0 up but not running, the answer is
// false: loopback is left out and eth0 lacks IFF_RUNNING.
bool ConditionsMonitor::networkUp(const Links& links) {
    return std::any_of(links.begin(), links.end(), [](const auto& entry) {
        const unsigned flags = entry.second.flags;
        return (flags & IFF_LOOPBACK) == 0 && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    });
}

bool ConditionsMonitor::networkManagerMetered() {
    prepareDBusTypes();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Blocks for at most 1000 ms for the reply. The flag keeps the bus from starting
    // NetworkManager when it is not running; that case, like other failed calls, gives false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* boxed = nullptr;
    // Get wraps the value in a variant. Unpacking hands out a new reference, so boxed and reply
    // are each released below.
    g_variant_get(reply, "(v)", &boxed);
    bool metered = false;
    // The type is checked first because g_variant_get_uint32 accepts only that exact type.
    if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
        // NM_METERED_YES and NM_METERED_GUESS_YES.
        const guint32 value = g_variant_get_uint32(boxed);
        metered = value == 1 || value == 3;
    }
    if (boxed != nullptr) {
        g_variant_unref(boxed);
    }
    g_variant_unref(reply);
    return metered;
}

}  // namespace kesto
