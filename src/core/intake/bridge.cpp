/*
 * Passes records between processes as small JSON files: requests go into an inbox folder, tasks
 * into an outbox, both below one root. Writers end in writeText(), which puts each record down
 * whole under a name that sorts by time, so name order is the order of writing. Readers go through
 * walk(), which sorts the names, parses each file and lets a callback decide whether the file goes
 * or stays. Requests can be taken at once, or listed with their files left in place until
 * finishRequest() or keepRequestFrom() settles them. Links are read either from a parsed document
 * or straight from a JsonReader, under the same rules for types and headers.
 */
#include "core/intake/bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/model/file_names.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "core/support/json_reader.h"
#include "core/support/json_writer.h"
#include "core/support/log.h"
#include "core/support/paths.h"
#include "core/support/uuid.h"

namespace kesto::Bridge {

namespace fs = std::filesystem;

namespace {

// Optional string field: absent or null is fine, another type is not.
bool readOptionalString(const Json& json, const char* key, std::optional<std::string>& out) {
    if (jsonMissing(json, key))
        return true;
    out = jsonString(json, key);
    return out.has_value();
}

bool headerValueIsSafe(std::string_view value) {
    // The length 3 is needed: a view made from the literal alone would end at the NUL and not
    // search for it. CR or LF inside a value would end the header line and begin another.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}

// Empty until the first root() or setRoot(). It hands out a reference, so the caller must hold
// rootMutex() for as long as it uses the slot.
std::optional<fs::path>& rootSlot() {
    static std::optional<fs::path> slot;
    return slot;
}

fs::path defaultRoot() {
    const char* home = std::getenv("KESTO_HOME");
    if (home && *home) {
        fs::path p(home);
        // A relative value is tied to the working folder of this moment; root() keeps the result,
        // so a later change of folder does not move the queues. If the working folder cannot be
        // read, the path stays relative.
        if (p.is_relative()) {
            std::error_code ec;
            fs::path cwd = fs::current_path(ec);
            if (!ec)
                p = cwd / p;
        }
        return p;
    }
    return paths::appSupport();
}

// Call it straight after the failed system call, before anything else can change errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Creates each missing folder of the chain owner-only; existing ones are kept.
std::expected<void, std::error_code> makeFolders(const fs::path& folder) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0)
            continue;
        // An existing folder is the normal case: for "/a/b" the loop tries "/", "/a" and "/a/b" in
        // turn.
        if (errno != EEXIST)
            return std::unexpected(lastError());
    }
    // EEXIST is also reported for a plain file, so the end of the chain is checked once more. stat
    // follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return std::unexpected(lastError());
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

// Gives the shortest fixed text that reads back as the same double, so different stamps never
// share a text. A whole number gets a fraction: 1700000000 becomes "1700000000.0". In a file name
// a '-' follows, which sorts before the digits, so "1.2-" comes before "1.25-" as the numbers do.
std::string stampText(double seconds) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

bool isFinishedName(const std::string& name) {
    // The leading dot marks the hidden temporaries of a write still under way, which readers must
    // not touch. The size check asks for at least one character before ".json".
    return name.size() > 5 && name.front() != '.' && name.ends_with(".json");
}

// Both take and drop unlink the file; drop also logs a warning.
enum class Decision { take, drop, keep, stop };

// Walks the finished files in name order. Each one that parses as a JSON
// object goes to `decide` with its path; taken and dropped files are unlinked,
// `keep` leaves that file, and `stop` leaves that file and every later one in
// place. Only unlink is ever used, so
// a directory that happens to be named "x.json" is never emptied.
void walk(const fs::path& folder,
          const std::function<Decision(const Json&, const fs::path&)>& decide) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist yet simply holds no records; only writing creates it.
    if (ec)
        return;
    // The names are gathered before any file is touched, so unlinking cannot disturb the
    // iteration. A record that arrives after this waits for the next walk.
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (isFinishedName(name))
            names.push_back(std::move(name));
    }
    // A directory lists its entries in no set order; sorting the stamped names restores the order
    // of writing.
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path file = folder / name;
        // No symlinks (they could lead anywhere) and no FIFOs or devices
        // (opening one must not block): only regular files of sane size.
        auto text = readFile(file, maxRecordBytes, /*followSymlinks=*/false);
        // Stays drop when the file cannot be read, is not JSON or is not an object. Such a file
        // would otherwise be met again on every walk.
        Decision decision = Decision::drop;
        if (text) {
            if (auto json = parseJson(*text); json && json->is_object())
                decision = decide(*json, file);
        }
        if (decision == Decision::stop)
            return;
        if (decision == Decision::keep)
            continue;
        if (decision == Decision::drop)
            KESTO_LOG(intake, warning, "dropped " + file.string() + ": not a record this reads");
        ::unlink(file.c_str());
    }
}

}  // namespace

bool isHttpToken(std::string_view text) {
    // An empty name is no token. "X-Id" passes, while "X Id" and "X:Id" fail on the blank and the
    // colon.
    if (text.empty())
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

Json Link::toJson() const {
    Json json = Json::object();
    json["url"] = url;
    if (pageUrl)
        json["pageUrl"] = *pageUrl;
    if (fileName)
        json["fileName"] = *fileName;
    // An empty map is written as {} and reads back as an empty map, which stays distinct from no
    // headers at all.
    if (headers) {
        Json h = Json::object();
        for (const auto& [name, value] : *headers)
            h[name] = value;
        json["headers"] = std::move(h);
    }
    if (kind)
        json["kind"] = *kind;
    return json;
}

// A missing url or a field of the wrong type refuses the whole link, whereas a header with an
// unusable name or value is only left out. Keys not known here are ignored.
std::optional<Link> Link::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    Link link;
    auto url = jsonString(json, "url");
    if (!url)
        return std::nullopt;
    link.url = *url;
    if (!readOptionalString(json, "pageUrl", link.pageUrl) ||
        !readOptionalString(json, "fileName", link.fileName) ||
        !readOptionalString(json, "kind", link.kind)) {
        return std::nullopt;
    }
    // The browser's suggestion comes from a web page: never a path.
    if (link.fileName)
        link.fileName = FileNames::sanitize(*link.fileName);
    if (!jsonMissing(json, "headers")) {
        const Json& h = json["headers"];
        if (!h.is_object())
            return std::nullopt;
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : h.items()) {
            // The type is checked before the name, so a value that is not a string refuses the
            // link even under a name that would have been left out.
            if (!value.is_string())
                return std::nullopt;
            const auto& text = value.get_ref<const std::string&>();
            if (isHttpToken(name) && headerValueIsSafe(text))
                headers[name] = text;
        }
        link.headers = std::move(headers);
    }
    return link;
}

namespace {

// One key's last value while a link object is read: absent, null, a string,
// or anything else (which refuses the link unless a later value replaces it).
struct TextSlot {
    enum class State { absent, null, text, other };
    State state = State::absent;
    std::string text;

    // Consumes the value; false only on a syntax error.
    bool read(JsonReader& reader) {
        switch (reader.peek()) {
            case JsonReader::Kind::string:
                state = State::text;
                return reader.readString(text);
            case JsonReader::Kind::null:
                state = State::null;
                return reader.readNull();
            default:
                state = State::other;
                return reader.skipValue();
        }
    }

    // An optional field: absent and null are fine, another type is not.
    bool optional(std::optional<std::string>& out) const {
        // After a repeated key, text may still hold an earlier value, so state alone decides
        // whether it counts.
        if (state == State::text)
            out = text;
        return state != State::other;
    }
};

}  // namespace

// Reads one link from the stream without building a document. A refusal over types comes only once
// the whole value has been consumed, so the reader stands behind it and can go on; a syntax error
// returns at once.
std::optional<Link> Link::read(JsonReader& reader) {
    if (reader.peek() != JsonReader::Kind::object) {
        reader.skipValue();
        return std::nullopt;
    }
    TextSlot url;
    TextSlot pageUrl;
    TextSlot fileName;
    TextSlot kind;
    enum class HeadersState { absent, null, object, other };
    HeadersState headersState = HeadersState::absent;
    // A name whose last value is not a string refuses the link.
    std::map<std::string, std::optional<std::string>> headers;
    std::string key;
    std::string name;
    reader.beginObject();
    while (reader.nextKey(key)) {
        bool ok = true;
        if (key == "url") {
            ok = url.read(reader);
        } else if (key == "pageUrl") {
            ok = pageUrl.read(reader);
        } else if (key == "fileName") {
            ok = fileName.read(reader);
        } else if (key == "kind") {
            ok = kind.read(reader);
        } else if (key == "headers") {
            // A repeated "headers" key replaces the earlier one and is not merged with it:
            // {"A":"1"} followed by {"B":"2"} leaves only B.
            headers.clear();
            switch (reader.peek()) {
                case JsonReader::Kind::object:
                    headersState = HeadersState::object;
                    reader.beginObject();
                    while (reader.nextKey(name)) {
                        auto& value = headers[name];
                        if (reader.peek() == JsonReader::Kind::string) {
                            value.emplace();
                            ok = reader.readString(*value);
                        } else {
                            // The name stays in the map without a value, which refuses the link at
                            // the end. So "A":"1" then "A":2 is refused, and the reverse order
                            // keeps "1".
                            value.reset();
                            ok = reader.skipValue();
                        }
                        // Leaves only the inner loop; ok carries the failure to the check after
                        // the branches.
                        if (!ok)
                            break;
                    }
                    break;
                case JsonReader::Kind::null:
                    headersState = HeadersState::null;
                    ok = reader.readNull();
                    break;
                default:
                    headersState = HeadersState::other;
                    ok = reader.skipValue();
                    break;
            }
        } else {
            ok = reader.skipValue();
        }
        if (!ok || reader.failed())
            return std::nullopt;
    }
    // nextKey() returns false at the end of the object and on a syntax error alike, so failed()
    // has to tell them apart.
    if (reader.failed() || url.state != TextSlot::State::text)
        return std::nullopt;
    Link link;
    link.url = std::move(url.text);
    if (!pageUrl.optional(link.pageUrl) || !fileName.optional(link.fileName) ||
        !kind.optional(link.kind) || headersState == HeadersState::other) {
        return std::nullopt;
    }
    if (link.fileName)
        link.fileName = FileNames::sanitize(*link.fileName);
    if (headersState == HeadersState::object) {
        std::map<std::string, std::string> kept;
        for (auto& [header, value] : headers) {
            if (!value)
                return std::nullopt;
            if (isHttpToken(header) && headerValueIsSafe(*value))
                kept.emplace(header, std::move(*value));
        }
        link.headers = std::move(kept);
    }
    return link;
}

void Link::write(JsonWriter& writer) const {
    // The keys in the order toJson's document writes them (sorted).
    writer.beginObject();
    if (fileName) {
        writer.key("fileName");
        writer.string(*fileName);
    }
    if (headers) {
        writer.key("headers");
        writer.beginObject();
        // The map already iterates in name order, so the headers come out sorted too. A new field
        // of Link must be added at its sorted place here as well as in toJson().
        for (const auto& [name, value] : *headers) {
            writer.key(name);
            writer.string(value);
        }
        writer.endObject();
    }
    if (kind) {
        writer.key("kind");
        writer.string(*kind);
    }
    if (pageUrl) {
        writer.key("pageUrl");
        writer.string(*pageUrl);
    }
    writer.key("url");
    writer.string(url);
    writer.endObject();
}

Json Request::toJson() const {
    Json json = Json::object();
    json["kind"] = kind;
    if (items) {
        Json array = Json::array();
        for (const auto& item : *items)
            array.push_back(item.toJson());
        json["items"] = std::move(array);
    }
    if (id)
        json["id"] = *id;
    if (link)
        json["link"] = link->toJson();
    if (silent)
        json["silent"] = *silent;
    return json;
}

// One refused link refuses the whole request, so a request is never carried out with some of its
// links silently gone.
std::optional<Request> Request::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    Request request;
    auto kind = jsonString(json, "kind");
    if (!kind)
        return std::nullopt;
    request.kind = *kind;
    if (!jsonMissing(json, "items")) {
        const Json& array = json["items"];
        if (!array.is_array())
            return std::nullopt;
        std::vector<Link> items;
        for (const auto& element : array) {
            auto link = Link::fromJson(element);
            if (!link)
                return std::nullopt;
            items.push_back(std::move(*link));
        }
        request.items = std::move(items);
    }
    if (!readOptionalString(json, "id", request.id))
        return std::nullopt;
    if (!jsonMissing(json, "link")) {
        // Here an empty result means a refused link, not an absent one, so it must not pass as a
        // request without a link.
        request.link = Link::fromJson(json["link"]);
        if (!request.link)
            return std::nullopt;
    }
    if (!jsonMissing(json, "silent")) {
        const Json& s = json["silent"];
        if (!s.is_boolean())
            return std::nullopt;
        request.silent = s.get<bool>();
    }
    return request;
}

Json Task::toJson() const {
    Json json = Json::object();
    json["type"] = type;
    json["id"] = id;
    json["pageUrl"] = pageUrl;
    json["fileName"] = fileName;
    if (size)
        json["size"] = *size;
    return json;
}

std::optional<Task> Task::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    auto type = jsonString(json, "type");
    auto id = jsonString(json, "id");
    auto pageUrl = jsonString(json, "pageUrl");
    auto fileName = jsonString(json, "fileName");
    if (!type || !id || !pageUrl || !fileName)
        return std::nullopt;
    // The values follow the order of the fields in Task. Four of them are strings, so a swap would
    // compile without complaint.
    Task task{*type, *id, *pageUrl, *fileName, std::nullopt};
    if (!jsonMissing(json, "size")) {
        task.size = jsonInt(json, "size");
        // A size that is present but not readable as an integer refuses the task; it is not taken
        // for an unknown size.
        if (!task.size)
            return std::nullopt;
    }
    return task;
}

// Works out the default on the first call only and then keeps it. A copy is returned, so the
// caller needs no lock.
fs::path root() {
    std::lock_guard lock(rootMutex());
    auto& slot = rootSlot();
    if (!slot)
        slot = defaultRoot();
    return *slot;
}

// Takes effect at the next call of inbox() or outbox(), since both ask root() each time. Set
// before the first root(), it keeps the environment from being looked at.
void setRoot(const fs::path& folder) {
    std::lock_guard lock(rootMutex());
    rootSlot() = folder;
}

fs::path inbox() {
    return root() / "inbox";
}
fs::path outbox() {
    return root() / "outbox";
}

std::string finishedName() {
    // Two records written within one clock tick (or across a clock step back)
    // would otherwise sort by their random UUIDs.
    static std::atomic<double> last{0};
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double previous = last.load();
    double stamp = 0;
    do {
        // A stamp not beyond the last one becomes the next double above it, about 0.24
        // microseconds later for present-day times. When another thread gets in first, the
        // exchange reloads previous and the stamp is worked out again. This orders the names of
        // one process; between processes the clock orders them and the UUID keeps them apart.
        stamp = now > previous ? now : std::nextafter(previous, INFINITY);
    } while (!last.compare_exchange_weak(previous, stamp));
    return stampText(stamp) + "-" + Uuid::make().string() + ".json";
}

std::expected<void, std::error_code> write(const Json& record, const fs::path& folder,
                                           size_t maxBytes) {
    return writeText(dumpJson(record), folder, maxBytes);
}

std::expected<void, std::error_code> writeText(std::string_view record, const fs::path& folder,
                                               size_t maxBytes) {
    if (auto made = makeFolders(folder); !made)
        return made;
    // Refused here, the writer learns of it; a record beyond maxRecordBytes would otherwise be
    // dropped by walk().
    if (record.size() > maxBytes) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    // writeFileAtomically creates its hidden temporary with O_EXCL|O_NOFOLLOW,
    // removes it on failure, and renames it into place only when complete.
    return writeFileAtomically(folder / finishedName(), record, 0600);
}

// Each file is unlinked once its record has been copied, so afterwards the caller holds the only
// copy.
std::vector<Json> drain(const fs::path& folder) {
    std::vector<Json> records;
    walk(folder, [&](const Json& json, const fs::path&) {
        records.push_back(json);
        return Decision::take;
    });
    return records;
}

std::expected<void, std::error_code> post(const Request& request) {
    return write(request.toJson(), inbox());
}

std::vector<Request> takeRequests() {
    std::vector<Request> requests;
    for (const auto& json : drain(inbox())) {
        // drain() has already removed the file, so an object that is not a request is passed over
        // here without a log line.
        if (auto request = Request::fromJson(json))
            requests.push_back(std::move(*request));
    }
    return requests;
}

// The files stay, so a second call returns the same requests again until finishRequest() removes
// them. Work cut off by a crash is thus offered again at the next start.
std::vector<InboxRequest> pendingRequests() {
    std::vector<InboxRequest> pending;
    walk(inbox(), [&](const Json& json, const fs::path& file) {
        auto request = Request::fromJson(json);
        if (!request)
            return Decision::drop;
        pending.push_back({std::move(*request), file});
        return Decision::keep;
    });
    return pending;
}

// Takes a path as pendingRequests() gave it. The folder is compared as text, so after a setRoot()
// to another folder the older paths no longer match and nothing is removed.
void finishRequest(const fs::path& file) {
    // Only ever a finished record of the inbox, never a path from elsewhere.
    if (file.parent_path() != inbox() || !isFinishedName(file.filename().string()))
        return;
    ::unlink(file.c_str());
}

void keepRequestFrom(const fs::path& file, const Request& request, size_t from) {
    if (file.parent_path() != inbox() || !isFinishedName(file.filename().string()))
        return;
    // The write below would create the file anew, so a request already removed must stop here or
    // it would come back. The status is that of the name itself, so a link is refused too.
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error)))
        return;
    Request rest = request;
    // Drops the links already dealt with: of five items, from 2 leaves the last three, and from 9
    // is held to five and leaves an empty list. The other fields and the file's name stay, so the
    // request keeps its place in the order.
    if (rest.items) {
        rest.items->erase(
            rest.items->begin(),
            rest.items->begin() + static_cast<std::ptrdiff_t>(std::min(from, rest.items->size())));
    }
    // Replaced in one rename: a crash leaves the old links or the new ones.
    (void)writeFileAtomically(file, dumpJson(rest.toJson()), 0600);
}

std::expected<void, std::error_code> postTask(const Task& task) {
    return write(task.toJson(), outbox());
}

std::vector<Task> takeTasks() {
    return takeTasks(SIZE_MAX);
}

// Takes tasks in order while their JSON array fits in maxArrayBytes. With a limit of 100 and tasks
// of 40 bytes, used goes from 2 to 42 to 83; the third would make 124, so it stays on disk for the
// next call.
std::vector<Task> takeTasks(size_t maxArrayBytes) {
    std::vector<Task> tasks;
    size_t used = 2;  // "[" and "]"
    walk(outbox(), [&](const Json& json, const fs::path&) {
        auto task = Task::fromJson(json);
        if (!task)
            return Decision::drop;
        // Measured on the task written out again, not on the file, which may hold other keys or
        // spacing. The 1 is the comma before every task but the first.
        const size_t cost = dumpJson(task->toJson()).size() + (tasks.empty() ? 0 : 1);
        if (used + cost > maxArrayBytes) {
            // A task that could never fit in any reply would block every poll.
            return tasks.empty() ? Decision::drop : Decision::stop;
        }
        used += cost;
        tasks.push_back(std::move(*task));
        return Decision::take;
    });
    return tasks;
}

}  // namespace kesto::Bridge
