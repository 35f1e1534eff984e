#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/intake/link_finder.h"
#include "core/support/background_work.h"
#include "core/support/url.h"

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
// there, and never after the parser is gone. The worker is a piece of
// background work started when a text comes and ended once no text waits,
// so that an idle parser holds none of the pool's threads; it owns what it
// reads with the parser, so that it can end after the parser has gone.
class BackgroundLinkParser {
  public:
    struct Parsed {
        std::vector<Url> links;
        // Some line of the text is a batch pattern.
        bool anyPattern = false;
        // How many links the patterns gave when the bound on all of a text's
        // expansions stopped them; 0 when it did not.
        size_t patternBound = 0;
    };
    // Nothing when `stale` said to stop. Runs on the worker.
    // A long text's slices may be read at once through `spread`.
    using Parse = std::function<std::optional<Parsed>(std::string_view text,
                                                      const std::function<bool()>& stale,
                                                      const LinkFinder::Spread& spread)>;
    // The newest text's result: its generation, how many links, any
    // pattern, where the patterns' bound stopped them.
    struct Ready {
        uint64_t generation = 0;
        size_t count = 0;
        bool anyPattern = false;
        size_t patternBound = 0;
    };

    BackgroundLinkParser(BackgroundWork& work, Parse parse,
                         std::function<void(const Ready&)> ready);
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
    struct Shared;

    BackgroundWork& m_work;
    Parse m_parse;
    std::function<void(const Ready&)> m_ready;
    std::shared_ptr<Shared> m_shared;
    BackgroundWork::Task m_worker;
};

}  // namespace kesto
