#include "core/model/item_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "core/support/ascii.h"
#include "core/support/atomic_file.h"
#include "core/support/json_reader.h"
#include "core/support/json_writer.h"
#include "core/support/log.h"
#include "core/support/paths.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Items carry the request headers a browser handed over (cookies, tokens),
// so the list and its copies are readable by the user alone.
constexpr mode_t kFileMode = 0600;

// Decoding long lists is cut into at most this many slices of at least this
// many items each, spread over the pool (which leaves the main thread its
// core). Nothing else runs yet while the list is read at start, so every
// other core may help.
constexpr size_t kDecodeThreads = 8;
constexpr size_t kItemsPerThread = 1000;
// A list is read whole up to this size.
constexpr size_t kMaxListBytes = size_t(1) << 30;

// Runs `piece(i)` for each i below `count`: through `spread` when given,
// else one after another on this thread.
void spreadOr(const BackgroundWork::Spread& spread, size_t count,
              const std::function<void(size_t)>& piece) {
    if (spread && count > 1) {
        spread(count, piece);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        piece(i);
}

fs::path defaultFile() {
    if (const char* env = std::getenv("KESTO_ITEMS"); env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    const fs::path folder = paths::appSupport();
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows up as failed saves
    return folder / "items.json";
}

fs::path withExtension(const fs::path& file, std::string_view extension) {
    fs::path out = file;
    out += ".";
    out += extension;
    return out;
}

// Another descriptor serves: syncing flushes the file's data, whoever wrote it.
void syncData(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ::fdatasync(fd);
    ::close(fd);
}

size_t growthRoom(size_t count) {
    return count + count / 2 + 64;
}

// Lists from this size on are saved with room between the writes.
constexpr size_t kSpacedSaveBytes = 4 << 20;

constexpr int kMaxDepth = 64;

// JSON's own whitespace: an element the reader would refuse is not made
// readable by trimming a VT or FF off it.
constexpr std::string_view trimmed(std::string_view text) {
    return ascii::trimIf(text, ascii::isSyntaxSpace);
}

// Bytes the splitter stops at, outside strings and inside them.
constexpr auto kStructural = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("\"[]{},"))
        table[c] = true;
    return table;
}();
constexpr auto kInString = [] {
    std::array<bool, 256> table{};
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('\\')] = true;
    return table;
}();

// Splits "[a, b, …]" into the texts of its elements. Only the outer brackets
// and the separating commas are checked here; each element is checked when
// it is read.
bool splitArray(std::string_view data, std::vector<std::string_view>& elements) {
    data = trimmed(data);
    if (data.size() < 2 || data.front() != '[' || data.back() != ']')
        return false;
    const std::string_view body = data.substr(1, data.size() - 2);
    if (trimmed(body).empty())
        return true;
    elements.reserve(body.size() / 512 + 1);
    int depth = 0;
    size_t start = 0;
    const size_t n = body.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    for (size_t i = 0; i < n; ++i) {
        while (i < n && !kStructural[bytes[i]])
            ++i;
        if (i >= n)
            break;
        switch (body[i]) {
            case '"':
                // Jump to the closing quote, past escaped characters.
                for (++i; i < n; ++i) {
                    while (i < n && !kInString[bytes[i]])
                        ++i;
                    if (i >= n || body[i] == '"')
                        break;
                    ++i;  // a backslash: skip the escaped character
                }
                if (i >= n)
                    return false;
                break;
            case '[':
            case '{':
                if (++depth > kMaxDepth)
                    return false;
                break;
            case ']':
            case '}':
                if (--depth < 0)
                    return false;
                break;
            case ',':
                if (depth == 0) {
                    auto element = trimmed(body.substr(start, i - start));
                    if (element.empty())
                        return false;
                    elements.push_back(element);
                    start = i + 1;
                }
                break;
            default:
                break;
        }
    }
    if (depth != 0)
        return false;
    auto last = trimmed(body.substr(start));
    if (last.empty())
        return false;
    elements.push_back(last);
    return true;
}

// A close estimate of the list's text, so the buffer is sized once and never
// copied while it grows.
size_t estimateText(const std::vector<DownloadItem>& items) {
    size_t estimate = 2;
    for (const auto& item : items) {
        estimate += 400 + item.url.string().size() + item.fileName.size() +
                    item.directory.native().size() * 2 + item.segments.size() * 64;
        if (item.sourcePage)
            estimate += item.sourcePage->string().size();
        if (item.errorMessage)
            estimate += item.errorMessage->size() + 24;
        if (item.etag)
            estimate += item.etag->size() + 16;
        if (item.mime)
            estimate += item.mime->size() + 16;
        for (const auto& [name, value] : item.headers)
            estimate += name.size() + value.size() + 8;
    }
    return estimate;
}

// The list as a JSON array in `out`.
void encodeList(const std::vector<DownloadItem>& items, std::string& out) {
    out.reserve(out.size() + estimateText(items));
    JsonWriter writer(out);
    writer.beginArray();
    for (const auto& item : items)
        item.write(writer);
    writer.endArray();
}

}  // namespace

// The writer: writes run one at a time in the order they were asked for, on
// a job of the pool while there are any, or on a thread that waits for them
// to end (flush(), the store's end) when no job has taken them yet.
struct ItemStore::Writer : std::enable_shared_from_this<Writer> {
    explicit Writer(BackgroundWork& pool) : pool(pool) {}

    BackgroundWork& pool;
    std::mutex mutex;
    std::condition_variable done;
    std::deque<std::function<void()>> pending;
    uint64_t asked = 0;     // writes handed over so far
    uint64_t finished = 0;  // writes done so far
    // A thread is taking writes off `pending`; it goes on until none is left.
    bool draining = false;
    // A job of the pool is queued to drain; it may find the work done.
    bool queued = false;
    std::string buffer;                    // used by the draining thread only
    std::optional<std::string> saveError;  // guarded by mutex
    // The last list written, guarded by mutex.
    size_t lastBytes = 0;
    std::chrono::steady_clock::duration lastTook{};
    std::chrono::steady_clock::time_point lastEnded{};

    void enqueue(std::function<void()> write) {
        bool post = false;
        {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(write));
            ++asked;
            post = !draining && !queued;
            queued = post;
        }
        if (post && !pool.post([self = shared_from_this()] { self->drainOnPool(); })) {
            // The pool has shut down (a quit): flush() or the end writes it.
            std::lock_guard lock(mutex);
            queued = false;
        }
    }

    // Writes `data` and notes how long that took; for the list itself
    // (`isList`) also what went wrong, if anything.
    // Whether it worked.
    bool write(const fs::path& file, std::string_view data, bool isList) {
        const auto start = std::chrono::steady_clock::now();
        const auto written = writeFileAtomically(file, data, kFileMode);
        std::lock_guard lock(mutex);
        lastBytes = data.size();
        lastEnded = std::chrono::steady_clock::now();
        lastTook = lastEnded - start;
        if (!isList)
            return written.has_value();
        if (written) {
            saveError.reset();
        } else {
            saveError = written.error().message();
        }
        return written.has_value();
    }

    // Blocks until every write asked for so far is done, writing on this
    // thread what no job has taken yet.
    void waitForAll() {
        std::unique_lock lock(mutex);
        const uint64_t target = asked;
        while (finished < target) {
            if (draining) {
                done.wait(lock);
            } else {
                drain(lock);
            }
        }
    }

    void drainOnPool() {
        std::unique_lock lock(mutex);
        queued = false;
        if (!draining)
            drain(lock);
    }

    // Writes until none is left, with `lock` held on entry and return.
    void drain(std::unique_lock<std::mutex>& lock) {
        draining = true;
        while (!pending.empty()) {
            auto write = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            write();
            lock.lock();
            ++finished;
            done.notify_all();
            // The list's copy is freed after waiters are released, off the lock.
            lock.unlock();
            write = nullptr;
            lock.lock();
        }
        draining = false;
        done.notify_all();
    }
};

ItemStore::ItemStore(std::optional<fs::path> fileURL, BackgroundWork* work)
    : m_fileURL(fileURL ? std::move(*fileURL) : defaultFile()),
      m_ownWork(work != nullptr ? nullptr : std::make_unique<BackgroundWork>()),
      m_work(work != nullptr ? *work : *m_ownWork),
      m_writer(std::make_shared<Writer>(m_work)) {}

ItemStore::~ItemStore() {
    m_writer->waitForAll();
}

fs::path ItemStore::backupURL() const {
    return withExtension(m_fileURL, "bak");
}

fs::path ItemStore::corruptURL() const {
    return withExtension(m_fileURL, "corrupt");
}

void ItemStore::save(std::vector<DownloadItem> items) {
    m_writer->enqueue([writer = m_writer.get(), file = m_fileURL, items = std::move(items)] {
        // The text buffer is kept between saves: fresh memory of this size
        // costs more in page faults than encoding into it.
        writer->buffer.clear();
        encodeList(items, writer->buffer);
        writer->write(file, writer->buffer, true);
    });
}

void ItemStore::saveEncoded(std::vector<EncodedRun> runs, std::function<void()> written,
                            std::vector<std::filesystem::path> syncFirst) {
    m_writer->enqueue([writer = m_writer.get(), file = m_fileURL, runs = std::move(runs),
                       written = std::move(written), syncFirst = std::move(syncFirst),
                       sync = m_dataSync ? m_dataSync : DataSync(syncData)] {
        for (const auto& path : syncFirst) {
            sync(path);
        }
        // The array's text is its elements' texts joined by commas, as
        // encodeList() writes it.
        std::string& out = writer->buffer;
        out.clear();
        size_t size = 2;
        for (const auto& run : runs)
            for (const auto& item : *run)
                size += 1 + item.text().size();
        out.reserve(size);
        out += '[';
        bool first = true;
        for (const auto& run : runs) {
            for (const auto& item : *run) {
                if (!item)
                    continue;
                if (!first)
                    out += ',';
                first = false;
                out += item.text();
            }
        }
        out += ']';
        if (writer->write(file, writer->buffer, true) && written)
            written();
    });
}

ItemStore::EncodedItem::EncodedItem(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    m_text = *owned;
    m_owner = std::move(owned);
}

std::string ItemStore::encodeItem(const DownloadItem& item) {
    std::string out;
    JsonWriter writer(out);
    item.write(writer);
    return out;
}

std::vector<ItemStore::EncodedItem> ItemStore::encodeEach(const std::vector<DownloadItem>& items,
                                                          const BackgroundWork::Spread& spread) {
    std::vector<EncodedItem> encoded(items.size());
    const size_t slices =
        std::min(kDecodeThreads, (items.size() + kItemsPerThread - 1) / kItemsPerThread);
    const size_t chunk = slices == 0 ? 0 : (items.size() + slices - 1) / slices;
    spreadOr(spread, slices, [&](size_t slice) {
        const size_t to = std::min(items.size(), (slice + 1) * chunk);
        for (size_t i = slice * chunk; i < to; ++i)
            encoded[i] = EncodedItem(encodeItem(items[i]));
    });
    return encoded;
}

void ItemStore::flush() {
    m_writer->waitForAll();
}

bool ItemStore::saveWouldCrowd() const {
    std::lock_guard lock(m_writer->mutex);
    if (m_writer->lastBytes < kSpacedSaveBytes)
        return false;
    return m_writer->finished < m_writer->asked ||
           std::chrono::steady_clock::now() - m_writer->lastEnded < 9 * m_writer->lastTook;
}

std::optional<std::string> ItemStore::lastSaveError() const {
    std::lock_guard lock(m_writer->mutex);
    return m_writer->saveError;
}

void ItemStore::copyAside(const fs::path& file, std::shared_ptr<const LargeBuffer> data) {
    m_writer->enqueue([writer = m_writer.get(), file, data = std::move(data)] {
        // A start that changed nothing finds the backup holding the list
        // already: reading it back costs a fraction of writing and syncing
        // the megabytes again.
        if (!fileHolds(file, data->view()))
            writer->write(file, data->view(), false);
    });
}

std::string ItemStore::encode(const std::vector<DownloadItem>& items) {
    std::string out;
    encodeList(items, out);
    return out;
}

std::optional<ItemStore::Decoded> ItemStore::decode(std::string_view data,
                                                    std::shared_ptr<const void> owner,
                                                    const BackgroundWork::Spread& spread) {
    if (data.starts_with("\xEF\xBB\xBF"))
        data.remove_prefix(3);

    // First pass: find where the top-level elements begin and end, minding
    // strings and nesting but checking nothing else yet.
    std::vector<std::string_view> elements;
    if (!splitArray(data, elements))
        return std::nullopt;

    // Second pass: each element on its own, so a bad entry costs only itself.
    // Every element is also checked to be well-formed JSON: if all are, the
    // whole text is; a syntax error anywhere means nothing decodes, as with a
    // truncated file. Long lists are split over a few threads; each slot is
    // written by one of them.
    // Items are decoded in place into the result and the bad ones squeezed
    // out afterwards: fresh memory is costly to touch, so it is touched once.
    Decoded result;
    // Room for the list to grow by half: the manager appends to it, and
    // moving 100,000 items to a larger block stalls it for a visible moment.
    // Memory not yet used costs nothing.
    result.items.reserve(growthRoom(elements.size()));
    // The items' own block is fresh memory too.
    LargeBuffer::preferHugePages(result.items.data(),
                                 result.items.capacity() * sizeof(DownloadItem));
    if (owner)
        result.texts.reserve(elements.size());
    // Sizes both lists to the elements, making the items in the block.
    auto makeSlots = [&]() noexcept {
        result.items.resize(elements.size());
        if (owner)
            result.texts.resize(elements.size());
    };
    std::vector<char> good(elements.size(), 0);
    std::atomic<bool> malformed = false;
    std::atomic<size_t> reencoded = 0;
    std::mutex renamedLock;  // names are cleaned seldom: a lock costs nothing
    auto decodeRange = [&](size_t from, size_t to) {
        std::string text;  // each item encoded again, to compare with the file
        for (size_t i = from; i < to && !malformed.load(std::memory_order_relaxed); ++i) {
            JsonReader element(elements[i], kMaxDepth - 1);
            std::optional<std::string> storedName;
            if (auto item = DownloadItem::read(element, &storedName); item && element.atEnd()) {
                if (storedName) {
                    std::lock_guard lock(renamedLock);
                    result.renamed.push_back({item->id, std::move(*storedName)});
                }
                if (owner) {
                    // A list saved by this program holds each item as it
                    // is written today: the file's own bytes serve. Any
                    // other (older fields, other spacing) is written anew.
                    text.clear();
                    JsonWriter writer(text);
                    item->write(writer);
                    if (text == elements[i]) {
                        result.texts[i] = EncodedItem(owner, elements[i]);
                    } else {
                        result.texts[i] = EncodedItem(text);
                        reencoded.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                result.items[i] = std::move(*item);
                good[i] = 1;
                continue;
            }
            JsonReader check(elements[i], kMaxDepth - 1);
            if (!check.skipValue() || !check.atEnd())
                malformed = true;
        }
    };
    const size_t threads =
        std::min(kDecodeThreads, (elements.size() + kItemsPerThread - 1) / kItemsPerThread);
    if (threads <= 1 || !spread) {
        makeSlots();
        decodeRange(0, elements.size());
    } else {
        // The first write to each page of a fresh block is what costs, a
        // fault per page, far more than making the items: the pool's threads
        // first touch the pages of the slots side by side, and the items are
        // then made on pages already there.
        const size_t chunk = (elements.size() + threads - 1) / threads;
        spread(threads, [&](size_t slice) {
            const size_t from = std::min(elements.size(), slice * chunk);
            const size_t to = std::min(elements.size(), from + chunk);
            LargeBuffer::touchPages(result.items.data() + from, (to - from) * sizeof(DownloadItem));
            if (owner)
                LargeBuffer::touchPages(result.texts.data() + from,
                                        (to - from) * sizeof(EncodedItem));
        });
        makeSlots();
        // Then the threads take small runs of elements in turn, so that a
        // thread slowed down (by fresh memory of its own, or by the machine)
        // leaves more of the list to the others.
        constexpr size_t kRun = 256;
        spread((elements.size() + kRun - 1) / kRun, [&](size_t run) {
            decodeRange(run * kRun, std::min(elements.size(), (run + 1) * kRun));
        });
    }
    if (malformed)
        return std::nullopt;

    size_t kept = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        if (!good[i])
            continue;
        if (kept != i) {
            result.items[kept] = std::move(result.items[i]);
            if (owner)
                result.texts[kept] = std::move(result.texts[i]);
        }
        ++kept;
    }
    result.badEntries = result.items.size() - kept;
    result.reencoded = reencoded.load();
    result.items.resize(kept);
    if (owner)
        result.texts.resize(kept);
    return result;
}

std::vector<DownloadItem> ItemStore::load() {
    return load(false).items;
}

ItemStore::Loaded ItemStore::loadEncoded() {
    return load(true);
}

ItemStore::Loaded ItemStore::load(bool withTexts) {
    Loaded loaded = readList(withTexts);
    m_reading = loaded.reading;
    return loaded;
}

bool ItemStore::rewriteDue() const {
    // A list file that exists but cannot be read is left alone until the
    // list changes: its bytes were not copied aside.
    return m_recovered || m_reading == Reading::missingBesideBackup;
}

ItemStore::Loaded ItemStore::readList(bool withTexts) {
    std::error_code ec;
    const bool backupThere = fs::exists(backupURL(), ec);
    const auto standIn = [&](Reading reading) {
        if (!backupThere)
            return Loaded{{}, {}, false, Reading::damaged, {}};
        Loaded backup = loadBackup(withTexts);
        backup.reading = reading;
        return backup;
    };
    auto read = readLargeFile(m_fileURL, kMaxListBytes, m_work.spreader());
    if (!read) {
        if (read.error() != std::errc::no_such_file_or_directory)
            return standIn(Reading::fromBackup);
        return backupThere ? standIn(Reading::missingBesideBackup)
                           : Loaded{{}, {}, false, Reading::missing, {}};
    }
    auto data = std::make_shared<const LargeBuffer>(std::move(*read));
    if (auto decoded = decode(data->view(), withTexts ? data : nullptr, m_work.spreader())) {
        if (decoded->badEntries == 0) {
            Reading reading = Reading::whole;
            if (!decoded->items.empty())
                copyAside(backupURL(), data);
            else if (backupThere)
                reading = Reading::emptyBesideBackup;
            const bool asStored = withTexts && decoded->reencoded == 0;
            return {std::move(decoded->items), std::move(decoded->texts), asStored, reading,
                    std::move(decoded->renamed)};
        }
        copyAside(corruptURL(), data);
        m_recovered = true;
        // A list that reads but lost all or most of its entries is worse
        // than the last clean one: saved as it is, it would soon replace
        // that backup too.
        const size_t total = decoded->items.size() + decoded->badEntries;
        if (decoded->items.empty() || decoded->badEntries * 2 > total) {
            Loaded backup = loadBackup(withTexts);
            if (backup.items.size() > decoded->items.size()) {
                KESTO_LOG(store, warning,
                          "the item list lost " + std::to_string(decoded->badEntries) + " of " +
                              std::to_string(total) + " entries; the backup is loaded instead");
                Loaded merged = withNewer(std::move(backup), std::move(*decoded), withTexts);
                merged.reading = Reading::fromBackup;
                return merged;
            }
        }
        KESTO_LOG(store, warning,
                  "dropped " + std::to_string(decoded->badEntries) +
                      " unreadable entries of the item list");
        return {std::move(decoded->items), std::move(decoded->texts), false, Reading::damaged,
                std::move(decoded->renamed)};
    }
    // Saves replace the file whole, an empty list included ("[]"): a file
    // of no bytes was cut by something else, and is damage like any other.
    copyAside(corruptURL(), data);
    KESTO_LOG(store, warning, "the item list does not read; the backup is loaded");
    m_recovered = true;
    return standIn(Reading::fromBackup);
}

ItemStore::Loaded ItemStore::withNewer(Loaded backup, Decoded list, bool withTexts) {
    // The damaged list is newer than the backup: what of it still reads
    // wins over the backup's copy of the same item, and its items that the
    // backup never had are kept after the backup's.
    std::unordered_map<Uuid, size_t> newer;
    newer.reserve(list.items.size());
    for (size_t i = 0; i < list.items.size(); ++i) {
        newer.try_emplace(list.items[i].id, i);
    }
    std::vector<char> placed(list.items.size(), 0);
    auto take = [&](size_t from, size_t into) {
        backup.items[into] = std::move(list.items[from]);
        if (withTexts) {
            backup.texts[into] = std::move(list.texts[from]);
        }
        placed[from] = 1;
    };
    for (size_t i = 0; i < backup.items.size(); ++i) {
        if (const auto found = newer.find(backup.items[i].id);
            found != newer.end() && !placed[found->second]) {
            take(found->second, i);
        }
    }
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (!placed[i] && newer.at(list.items[i].id) == i) {
            backup.items.push_back(std::move(list.items[i]));
            if (withTexts) {
                backup.texts.push_back(std::move(list.texts[i]));
            }
        }
    }
    backup.renamed.insert(backup.renamed.end(), std::make_move_iterator(list.renamed.begin()),
                          std::make_move_iterator(list.renamed.end()));
    return backup;
}

ItemStore::Loaded ItemStore::loadBackup(bool withTexts) {
    std::error_code ec;
    if (!fs::exists(backupURL(), ec))
        return {};
    auto backup = readLargeFile(backupURL(), kMaxListBytes, m_work.spreader());
    if (!backup)
        return {};
    auto data = std::make_shared<const LargeBuffer>(std::move(*backup));
    auto decoded = decode(data->view(), withTexts ? data : nullptr, m_work.spreader());
    if (!decoded)
        return {};
    return {std::move(decoded->items), std::move(decoded->texts), false, Reading::missing,
            std::move(decoded->renamed)};
}

}  // namespace kesto
