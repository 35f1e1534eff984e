#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/support/log.h"

namespace kesto {

// The diagnostic log of a program without Qt (the browser host): one line a
// message, "PREFIXkesto.AREA: message", on a stream (standard error), for the
// areas and levels a selection asks for.
//
// Threads: enabled() and write() from any thread; lines never interleave.
class StreamSink final : public Log::Sink {
  public:
    StreamSink(std::FILE* stream, Log::Selection selection, std::string prefix = {});

    bool enabled(Log::Area area, Log::Level level) const override;
    void write(Log::Area area, Log::Level level, std::string_view message) override;

  private:
    std::FILE* m_stream;
    const Log::Selection m_selection;
    const std::string m_prefix;
    std::mutex m_mutex;
};

}  // namespace kesto
