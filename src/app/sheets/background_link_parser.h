#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/support/url.h"

class QObject;

namespace kesto {

// Turns a sheet's text into links on a thread of its own, so that a key
// pressed in a text of many thousand lines, or in a long pattern, costs the
// window nothing but handing the text over.
//
// Only the newest text counts. A parse still running when a newer text comes
// is abandoned at its next check, and a result that is no longer the newest
// never reaches the sheet: the worker drops it, and `ready` is only told of
// a text that was still the newest when it finished (the caller compares the
// generation again, since a newer text may come while the call is queued).
//
// Threads: construct, call and destroy on the main thread; `ready` runs
// there, queued on `context`, and never after `context` is gone. The worker
// is joined on destruction.
class BackgroundLinkParser {
  public:
    struct Parsed {
        std::vector<Url> links;
        // Some line of the text is a batch pattern.
        bool anyPattern = false;
    };
    // Nothing when `stale` said to stop. Runs on the worker.
    using Parse = std::function<std::optional<Parsed>(std::string_view text,
                                                      const std::function<bool()>& stale)>;
    // The newest text's result: its generation, how many links, any pattern.
    struct Ready {
        uint64_t generation = 0;
        size_t count = 0;
        bool anyPattern = false;
    };

    BackgroundLinkParser(QObject* context, Parse parse, std::function<void(const Ready&)> ready);
    ~BackgroundLinkParser();
    BackgroundLinkParser(const BackgroundLinkParser&) = delete;
    BackgroundLinkParser& operator=(const BackgroundLinkParser&) = delete;

    // Hands a text over; returns its generation, newer than every earlier
    // one. An editor's own copy will do: it is parsed as the editor's plain
    // text would read (separators as line feeds, no-break spaces as spaces).
    uint64_t parse(QString text);
    // The links of a finished parse of that generation, moved out (a second
    // call gives nothing); nothing while it runs or once it is stale.
    std::optional<std::vector<Url>> takeLinks(uint64_t generation);
    // Waits until the worker has nothing left to do; false on time-out. For
    // tests and benchmarks.
    bool waitIdle(std::chrono::milliseconds timeout);

  private:
    void work(const std::stop_token& stop);

    QObject* m_context;
    Parse m_parse;
    std::function<void(const Ready&)> m_ready;

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    // Guarded by m_mutex.
    uint64_t m_newest = 0;
    std::optional<QString> m_pending;
    bool m_running = false;
    uint64_t m_doneGeneration = 0;
    std::optional<std::vector<Url>> m_doneLinks;
    // Read by the running parse without the lock.
    std::atomic<uint64_t> m_newestSeen{0};

    std::jthread m_worker;  // last: joined before the members it uses go
};

}  // namespace kesto
