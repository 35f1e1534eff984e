#include "app/sheets/background_link_parser.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kesto {

struct BackgroundLinkParser::Shared {
    std::mutex mutex;
    std::condition_variable_any changed;
    // Guarded by mutex.
    uint64_t newest = 0;
    std::optional<QString> pending;
    bool running = false;
    bool serving = false;  // a worker takes the texts as they come
    uint64_t doneGeneration = 0;
    std::optional<std::vector<Url>> doneLinks;
    // Read by the running parse without the lock.
    std::atomic<uint64_t> newestSeen{0};

    // The worker's loop, until no text waits or the parser goes.
    void work(BackgroundWork::Job& job, const Parse& parse,
              const std::function<void(const Ready&)>& ready);
};

BackgroundLinkParser::BackgroundLinkParser(BackgroundWork& work, Parse parse,
                                           std::function<void(const Ready&)> ready)
    : m_work(work),
      m_parse(std::move(parse)),
      m_ready(std::move(ready)),
      m_shared(std::make_shared<Shared>()) {}

BackgroundLinkParser::~BackgroundLinkParser() {
    m_worker.cancel();
    // A parse under way sees a newer generation and stops at its next check.
    m_shared->newestSeen.fetch_add(1);
    m_shared->changed.notify_all();
}

uint64_t BackgroundLinkParser::parse(QString text) {
    uint64_t generation = 0;
    bool start = false;
    {
        std::lock_guard lock(m_shared->mutex);
        generation = ++m_shared->newest;
        m_shared->pending = std::move(text);
        m_shared->newestSeen.store(generation);
        // The links of an older text are no use any more; the worker frees
        // them with its next result, never this thread.
        start = !m_shared->serving;
        m_shared->serving = true;
    }
    m_shared->changed.notify_all();
    if (start) {
        // The worker before, if any, has left its loop.
        m_worker = m_work.run([shared = m_shared, parse = m_parse, ready = m_ready](
                                  BackgroundWork::Job& job) { shared->work(job, parse, ready); },
                              [] {});
    }
    return generation;
}

std::optional<std::vector<Url>> BackgroundLinkParser::takeLinks(uint64_t generation) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->doneGeneration != generation || generation != m_shared->newest ||
        !m_shared->doneLinks) {
        return std::nullopt;
    }
    auto links = std::move(m_shared->doneLinks);
    m_shared->doneLinks.reset();
    return links;
}

bool BackgroundLinkParser::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, timeout,
                                      [this] { return !m_shared->pending && !m_shared->running; });
}

void BackgroundLinkParser::Shared::work(BackgroundWork::Job& job, const Parse& parse,
                                        const std::function<void(const Ready&)>& ready) {
    const std::stop_token stop = job.stopToken();
    std::unique_lock lock(mutex);
    while (!stop.stop_requested() && pending) {
        const QString text = std::move(*pending);
        pending.reset();
        const uint64_t generation = newest;
        running = true;
        lock.unlock();

        // The text as an editor's plain text gives it (line and paragraph
        // separators as line feeds, no-break spaces as spaces), converted
        // here: a long text costs milliseconds.
        QString plain = text;
        plain.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
            .replace(QChar::LineSeparator, QLatin1Char('\n'))
            .replace(QChar::Nbsp, QLatin1Char(' '));
        const std::string utf8 = plain.toStdString();
        auto stale = [this, generation] { return newestSeen.load() != generation; };
        std::optional<Parsed> parsed = parse(utf8, stale, job.spreader());

        std::optional<std::vector<Url>> old;
        lock.lock();
        running = false;
        if (parsed && generation == newest) {
            old = std::move(doneLinks);
            doneGeneration = generation;
            const Ready told{generation, parsed->links.size(), parsed->anyPattern,
                             parsed->patternBound};
            doneLinks = std::move(parsed->links);
            job.toMain([ready, told] { ready(told); });
        }
        changed.notify_all();
        lock.unlock();
        // Lists of many thousand links are freed here, off the main thread.
        old.reset();
        parsed.reset();
        lock.lock();
    }
    serving = false;
}

}  // namespace kesto
