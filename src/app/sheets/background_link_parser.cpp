#include "app/sheets/background_link_parser.h"

#include <QMetaObject>
#include <QObject>

namespace kesto {

BackgroundLinkParser::BackgroundLinkParser(QObject* context, Parse parse,
                                           std::function<void(const Ready&)> ready)
    : m_context(context),
      m_parse(std::move(parse)),
      m_ready(std::move(ready)),
      m_worker([this](std::stop_token stop) { work(stop); }) {}

BackgroundLinkParser::~BackgroundLinkParser() {
    m_worker.request_stop();
    // A parse under way sees a newer generation and stops at its next check.
    m_newestSeen.fetch_add(1);
    m_changed.notify_all();
}

uint64_t BackgroundLinkParser::parse(QString text) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        generation = ++m_newest;
        m_pending = std::move(text);
        m_newestSeen.store(generation);
        // The links of an older text are no use any more; the worker frees
        // them with its next result, never this thread.
    }
    m_changed.notify_all();
    return generation;
}

std::optional<std::vector<Url>> BackgroundLinkParser::takeLinks(uint64_t generation) {
    std::lock_guard lock(m_mutex);
    if (m_doneGeneration != generation || generation != m_newest || !m_doneLinks) {
        return std::nullopt;
    }
    auto links = std::move(m_doneLinks);
    m_doneLinks.reset();
    return links;
}

bool BackgroundLinkParser::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return !m_pending && !m_running; });
}

void BackgroundLinkParser::work(const std::stop_token& stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        m_changed.wait(lock, stop, [this] { return m_pending.has_value(); });
        if (stop.stop_requested()) {
            return;
        }
        const QString text = std::move(*m_pending);
        m_pending.reset();
        const uint64_t generation = m_newest;
        m_running = true;
        lock.unlock();

        // The text as an editor's plain text gives it (line and paragraph
        // separators as line feeds, no-break spaces as spaces), converted
        // here: a long text costs milliseconds.
        QString plain = text;
        plain.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
            .replace(QChar::LineSeparator, QLatin1Char('\n'))
            .replace(QChar::Nbsp, QLatin1Char(' '));
        const std::string utf8 = plain.toStdString();
        auto stale = [this, generation] { return m_newestSeen.load() != generation; };
        std::optional<Parsed> parsed = m_parse(utf8, stale);

        std::optional<std::vector<Url>> old;
        lock.lock();
        m_running = false;
        if (parsed && generation == m_newest) {
            old = std::move(m_doneLinks);
            m_doneGeneration = generation;
            const Ready ready{generation, parsed->links.size(), parsed->anyPattern};
            m_doneLinks = std::move(parsed->links);
            QMetaObject::invokeMethod(
                m_context, [tell = m_ready, ready] { tell(ready); }, Qt::QueuedConnection);
        }
        m_changed.notify_all();
        lock.unlock();
        // Lists of many thousand links are freed here, off the main thread.
        old.reset();
        parsed.reset();
        lock.lock();
    }
}

}  // namespace kesto
