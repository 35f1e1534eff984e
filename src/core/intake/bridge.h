#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/support/json_fwd.h"

namespace kesto {
class JsonReader;
class JsonWriter;
}  // namespace kesto

// The file spool between the native-messaging host and the application: an
// "inbox" of requests (host to application) and an "outbox" of tasks
// (application to host), one JSON file per record. A record appears under its
// final name only by the rename of a complete file; drains skip hidden names.
namespace kesto::Bridge {

// One link from the browser.
struct Link {
    std::string url;
    std::optional<std::string> pageUrl;
    std::optional<std::string> fileName;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> kind;  // "file": a known file download

    Json toJson() const;
    // Strict: a missing "url" or a key of the wrong type refuses the link.
    // Headers that could not be sent as written (a name that is not an HTTP
    // token, a value holding CR, LF or NUL) are dropped, and the suggested
    // file name is made safe for the file system.
    static std::optional<Link> fromJson(const Json& json);
    // The same decoding straight from a reader positioned at the value, for
    // requests too large to hold as a document tree: an object key given
    // twice counts with its last value, as in fromJson. The value is consumed
    // whatever it holds; a syntax error leaves the reader failed.
    static std::optional<Link> read(JsonReader& reader);
    // Writes the same object as toJson, keys in the same order.
    void write(JsonWriter& writer) const;
    bool operator==(const Link&) const = default;
};

// One message from the browser side to the application.
struct Request {
    std::string kind;  // "add" or "refreshed"
    std::optional<std::vector<Link>> items;
    std::optional<std::string> id;
    std::optional<Link> link;
    std::optional<bool> silent;

    Json toJson() const;
    static std::optional<Request> fromJson(const Json& json);
    bool operator==(const Request&) const = default;
};

// One job from the application for the browser extension.
struct Task {
    std::string type;  // "refresh"
    std::string id;
    std::string pageUrl;
    std::string fileName;
    std::optional<int64_t> size;

    Json toJson() const;
    static std::optional<Task> fromJson(const Json& json);
    bool operator==(const Task&) const = default;
};

// Records larger than this are neither written nor read.
inline constexpr size_t maxRecordBytes = size_t(96) << 20;

// $KESTO_HOME (relative to the working folder when relative), else the
// application's data folder. Computed once; setRoot replaces it.
std::filesystem::path root();
void setRoot(const std::filesystem::path& folder);
std::filesystem::path inbox();
std::filesystem::path outbox();

// The name a finished record gets: seconds since 1970 (shortest decimal that
// reads back, always with a fraction), "-", a fresh UUID, ".json". Within one
// process the stamps strictly increase, so records drain in the order written.
std::string finishedName();

// Writes one record as a finished file into `folder` (created 0700 with its
// parents when missing). The file is 0600; a failed write leaves nothing. A
// record whose text passes `maxBytes` is refused (EFBIG).
std::expected<void, std::error_code> write(const Json& record, const std::filesystem::path& folder,
                                           size_t maxBytes = maxRecordBytes);
// The same for a record already serialised (it must be one JSON object).
std::expected<void, std::error_code> writeText(std::string_view record,
                                               const std::filesystem::path& folder,
                                               size_t maxBytes = maxRecordBytes);

// Reads and removes the finished files of `folder` in name order, returning
// the ones that are regular files within the size limit and parse as JSON
// objects. Never fails; a missing folder gives nothing and creates nothing.
std::vector<Json> drain(const std::filesystem::path& folder);

std::expected<void, std::error_code> post(const Request& request);
std::vector<Request> takeRequests();
// A request still in the inbox, with the file that holds it.
struct InboxRequest {
    Request request;
    std::filesystem::path file;
};
// Reads the inbox's requests in name order and leaves their files in place,
// so that a request survives a quit until it has been acted on; files that
// hold no request are removed. The host keeps using takeRequests().
std::vector<InboxRequest> pendingRequests();
// Removes the file of a request that has been acted on; a path that is not a
// finished file of the inbox is left alone.
void finishRequest(const std::filesystem::path& file);
// Leaves in the file of an "add" request only its links from `from` on, the
// ones before having been acted on. The file keeps its name, so its place
// in the order; a file that is gone, or is not a finished file of the
// inbox, is left as it is.
void keepRequestFrom(const std::filesystem::path& file, const Request& request, size_t from);

std::expected<void, std::error_code> postTask(const Task& task);
std::vector<Task> takeTasks();

// Takes tasks in name order only while their compact JSON array stays within
// `maxArrayBytes`; the rest stay for the next call. Files not returned are not
// removed, except unreadable ones and a task too large for any reply.
std::vector<Task> takeTasks(size_t maxArrayBytes);

// True for an RFC 9110 token (a header name that can be sent as is).
bool isHttpToken(std::string_view text);

}  // namespace kesto::Bridge
