/*
 * Formats each wanted message as a single line and writes it to a stream under a mutex.
 */
#include "core/support/stream_sink.h"

namespace kesto {

StreamSink::StreamSink(std::FILE* stream, Log::Selection selection, std::string prefix)
    : m_stream(stream), m_selection(std::move(selection)), m_prefix(std::move(prefix)) {}

bool StreamSink::enabled(Log::Area area, Log::Level level) const {
    return m_selection.wants(area, level);
}

void StreamSink::write(Log::Area area, Log::Level level, std::string_view message) {
    // Checked here too, for callers that did not ask enabled() first.
    if (!enabled(area, level))
        return;
    std::string line = m_prefix + "kesto." + Log::areaName(area) + ": ";
    // One message, one line: a reader of the journal splits on line ends.
    for (char c : message)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    // The line is complete by now, so the lock covers only the write and the flush.
    std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_stream);
    std::fflush(m_stream);
}

}  // namespace kesto
