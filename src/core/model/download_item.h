#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/download_state.h"
#include "core/model/file_category.h"
#include "core/model/item_headers.h"
#include "core/model/segment.h"
#include "core/support/date.h"
#include "core/support/json_reader.h"
#include "core/support/json_writer.h"
#include "core/support/shared_path.h"
#include "core/support/url.h"
#include "core/support/uuid.h"

namespace kesto {

// The one record of a download: what is fetched, where it goes, how far it
// got. A plain value, copied freely between the main thread, the downloader
// and the store.
struct DownloadItem {
    Uuid id;
    Url url;
    std::string fileName;
    // Shared by the items of one folder: copying an item copies no path.
    SharedPath directory;
    std::optional<int64_t> totalBytes;
    bool acceptsRanges = false;
    std::vector<Segment> segments;
    DownloadState state = DownloadState::queued;
    // Stored in the language that was current when the error happened; show
    // it through errorText().
    std::optional<std::string> errorMessage;
    bool networkFailure = false;
    ItemHeaders headers;
    std::optional<Url> sourcePage;
    Date createdAt;
    std::optional<Date> completedAt;
    std::optional<std::string> etag;
    std::optional<std::string> mime;
    FileCategory category = FileCategory::other;
    std::optional<int64_t> speedLimitKBps;

    // For decoders and containers; a real item comes from the other constructor.
    DownloadItem() = default;
    // A new queued item created now, its category taken from the file name.
    DownloadItem(Uuid id, Url url, std::string fileName, SharedPath directory, ItemHeaders headers,
                 std::optional<Url> sourcePage = std::nullopt);

    // Where the finished file lives.
    std::filesystem::path destinationURL() const;
    // The hidden partial file beside it: "." + fileName + ".kesto".
    std::filesystem::path partPath() const { return partPath(directory, fileName); }
    // The partial file a download named `fileName` in `directory` writes,
    // for the places that ask before any item has that name.
    static std::filesystem::path partPath(const std::filesystem::path& directory,
                                          const std::string& fileName);
    // The finished file's name that the partial file named `partName` stands
    // for, or none when that is not a partial file's name; the inverse of
    // partPath() on the last path component.
    static std::optional<std::string_view> nameOfPart(std::string_view partName);
    // Sum of the bytes received in all segments (saturating).
    int64_t downloadedBytes() const;
    // Received part of the size, in [0, 1]; 1 for a completed item of unknown
    // size; none when the size is unknown otherwise.
    std::optional<double> progress() const;
    // errorMessage rendered again in the current language; none without one.
    std::optional<std::string> errorText() const;

    // Appends the stored object form as compact text: 18 keys, absent
    // optionals left out.
    void write(JsonWriter& writer) const;
    // The one decoder of the stored object, reading it from the reader.
    // Strict: a missing or null required key, a key given twice, any value of
    // the wrong type, an invalid URL or an unknown state or category fails the
    // whole item. A file name that is not plain (FileNames::isPlain) does
    // not: the item keeps what FileNames::sanitize makes of it, and the log
    // says so; `storedName`, when given, then receives the name as stored.
    // It reads text rather than a parsed tree because a tree has already
    // kept one of a key's two values. On failure the reader is left inside
    // the object; callers that go on reading skip the element themselves.
    // Any thread.
    static std::optional<DownloadItem> read(JsonReader& reader,
                                            std::optional<std::string>* storedName = nullptr);

    bool operator==(const DownloadItem&) const = default;
};

}  // namespace kesto
