/*
 * Builds download records, names their files on disk, and turns them into stored JSON and back.
 * write() spells out the keys itself while read() looks each one up in kKeys, so a new field has
 * to be added to both, and to Field at the matching position. Two bit masks in read() track which
 * keys were met and which required ones had a value; the item is accepted only after the object
 * has ended and the second mask is full. Folder texts and scratch vectors are kept per thread,
 * which lets several threads read and write items without locking.
 */
#include "core/model/download_item.h"

#include <limits>
#include <string>
#include <string_view>

#include "core/model/file_names.h"
#include "core/model/relocalizer.h"
#include "core/support/file_url.h"
#include "core/support/json_writer.h"
#include "core/support/log.h"

namespace kesto {

namespace {

// A partial file hides beside the finished one under the same name.
constexpr std::string_view kPartPrefix = ".";
constexpr std::string_view kPartSuffix = ".kesto";

// The item's keys in field order; the bit of a field is 1 << its value.
enum Field : unsigned {
    fId,
    fUrl,
    fFileName,
    fDirectory,
    fTotalBytes,
    fAcceptsRanges,
    fSegments,
    fState,
    fErrorMessage,
    fNetworkFailure,
    fHeaders,
    fSourcePage,
    fCreatedAt,
    fCompletedAt,
    fEtag,
    fMime,
    fCategory,
    fSpeedLimitKBps,
    // Stays last: its value, 18, is both the number of known keys, where fieldFor() stops, and the
    // answer for a key outside the table.
    fUnknown,
};

// Indexed by Field, so both lists must keep the same order; swapping two entries here would store
// one key's value in the other's member.
constexpr std::string_view kKeys[] = {
    "id",        "url",         "fileName",     "directory",      "totalBytes", "acceptsRanges",
    "segments",  "state",       "errorMessage", "networkFailure", "headers",    "sourcePage",
    "createdAt", "completedAt", "etag",         "mime",           "category",   "speedLimitKBps",
};

// fId is 0 and gives 1; fSegments is 6 and gives 64. With 18 known keys the masks fit a 32-bit
// unsigned.
constexpr unsigned bit(Field f) {
    return 1u << f;
}

// The eleven keys write() puts out unconditionally. The other seven belong to optionals, and
// read() accepts an object without them.
constexpr unsigned kRequired =
    bit(fId) | bit(fUrl) | bit(fFileName) | bit(fDirectory) | bit(fAcceptsRanges) | bit(fSegments) |
    bit(fState) | bit(fNetworkFailure) | bit(fHeaders) | bit(fCreatedAt) | bit(fCategory);

// The match is exact, case included: "URL" is not "url" and comes back as fUnknown. Comparing
// sizes first settles most mismatches without looking at the characters.
Field fieldFor(std::string_view key) {
    for (unsigned f = 0; f < fUnknown; ++f) {
        if (kKeys[f].size() == key.size() && kKeys[f] == key)
            return static_cast<Field>(f);
    }
    return fUnknown;
}

// Reads one element of "segments". The keys may come in any order and unknown ones are skipped,
// but all three numbers are required. Whether the numbers make sense is not judged here: read()
// checks the whole list with segmentsHold() once the size and state are known.
std::optional<Segment> readSegment(JsonReader& r) {
    if (!r.beginObject())
        return std::nullopt;
    std::optional<int64_t> start, end, received;
    std::string key;
    while (r.nextKey(key)) {
        // Points at the number this key fills; null stands for a key that is not one of the three.
        std::optional<int64_t>* field = key == "start"      ? &start
                                        : key == "end"      ? &end
                                        : key == "received" ? &received
                                                            : nullptr;
        if (field == nullptr) {
            if (!r.skipValue())
                return std::nullopt;
            continue;
        }
        if (field->has_value())
            return std::nullopt;  // a key twice: see read()
        *field = r.readInt();
        if (!*field)
            return std::nullopt;
    }
    // The loop ends both at the closing brace and on malformed text, and failed() tells the two
    // apart.
    if (r.failed() || !start || !end || !received)
        return std::nullopt;
    return Segment{*start, *end, *received};
}

}  // namespace

// The category is worked out from this->fileName because the parameter of the same name has been
// moved from by then. This relies on fileName being declared before category in the struct, since
// members are initialised in declaration order.
DownloadItem::DownloadItem(Uuid id, Url url, std::string fileName, SharedPath directory,
                           ItemHeaders headers, std::optional<Url> sourcePage)
    : id(id),
      url(std::move(url)),
      fileName(std::move(fileName)),
      directory(std::move(directory)),
      headers(std::move(headers)),
      sourcePage(std::move(sourcePage)),
      createdAt(Date::now()),
      category(FileCategory::from(this->fileName)) {}

std::filesystem::path DownloadItem::destinationURL() const {
    return directory / fileName;
}

// "clip.mp4" becomes ".clip.mp4.kesto". nameOfPart() undoes this using the same two constants.
std::filesystem::path DownloadItem::partPath(const std::filesystem::path& directory,
                                             const std::string& fileName) {
    return directory / (std::string(kPartPrefix) + fileName + std::string(kPartSuffix));
}

// The result is a view into the caller's text, not a copy, so it must not outlive what partName
// points to.
std::optional<std::string_view> DownloadItem::nameOfPart(std::string_view partName) {
    // No finished file has an empty name, so "..kesto" is no partial file.
    if (partName.size() <= kPartPrefix.size() + kPartSuffix.size() ||
        !partName.starts_with(kPartPrefix) || !partName.ends_with(kPartSuffix)) {
        return std::nullopt;
    }
    // The size check above guarantees that the two cuts do not overlap and leave at least one
    // character: ".a.kesto" has 8, loses 1 in front and 6 behind, and gives "a".
    partName.remove_prefix(kPartPrefix.size());
    partName.remove_suffix(kPartSuffix.size());
    return partName;
}

int64_t DownloadItem::downloadedBytes() const {
    return receivedTotal(segments);
}

std::optional<double> DownloadItem::progress() const {
    // A size of zero or less is treated like an unknown one, which also keeps the division below
    // away from zero.
    if (!totalBytes || *totalBytes <= 0) {
        if (state == DownloadState::completed)
            return 1.0;
        return std::nullopt;
    }
    // Both sides are converted first, as integer division would give 0 until the end: 250 of 1000
    // bytes is 0.25.
    const double fraction =
        static_cast<double>(downloadedBytes()) / static_cast<double>(*totalBytes);
    if (fraction < 0)
        return 0.0;
    // More bytes than the stated size, say 1200 of 1000, still show as 1.
    return fraction < 1.0 ? fraction : 1.0;
}

// Optionals are left out rather than written as null, so an item with none of them set has 11
// keys. The keys follow the order of Field, though read() does not depend on it.
void DownloadItem::write(JsonWriter& w) const {
    w.beginObject();
    w.key("id");
    w.string(id.string());
    w.key("url");
    w.string(url.string());
    w.key("fileName");
    w.string(fileName);
    w.key("directory");
    // Most items of a list share a few folders; their URL text is built once.
    thread_local std::filesystem::path lastDirectory;
    thread_local std::string lastDirectoryUrl;
    // An empty URL text means this thread has cached nothing yet. The paths are compared as raw
    // text, so another spelling of the same folder simply rebuilds the URL.
    if (lastDirectoryUrl.empty() || directory.native() != lastDirectory.native()) {
        lastDirectory = directory.path();
        lastDirectoryUrl = fileUrlString(directory.path(), true);
    }
    w.string(lastDirectoryUrl);
    if (totalBytes) {
        w.key("totalBytes");
        w.integer(*totalBytes);
    }
    w.key("acceptsRanges");
    w.boolean(acceptsRanges);
    w.key("segments");
    // Written even when there are no segments: read() requires the key, and an empty array
    // satisfies it. The headers object below works the same way.
    w.beginArray();
    for (const auto& segment : segments) {
        w.beginObject();
        w.key("start");
        w.integer(segment.start);
        w.key("end");
        w.integer(segment.end);
        w.key("received");
        w.integer(segment.received);
        w.endObject();
    }
    w.endArray();
    w.key("state");
    w.string(state.rawValue());
    if (errorMessage) {
        w.key("errorMessage");
        w.string(*errorMessage);
    }
    w.key("networkFailure");
    w.boolean(networkFailure);
    w.key("headers");
    w.beginObject();
    for (const auto& [name, value] : headers) {
        w.key(name);
        w.string(value);
    }
    w.endObject();
    if (sourcePage) {
        w.key("sourcePage");
        w.string(sourcePage->string());
    }
    w.key("createdAt");
    // Dates are stored as the bare number in sinceReference, which read() puts straight back into
    // a Date.
    w.number(createdAt.sinceReference);
    if (completedAt) {
        w.key("completedAt");
        w.number(completedAt->sinceReference);
    }
    if (etag) {
        w.key("etag");
        w.string(*etag);
    }
    if (mime) {
        w.key("mime");
        w.string(*mime);
    }
    w.key("category");
    w.string(category.rawValue());
    if (speedLimitKBps) {
        w.key("speedLimitKBps");
        w.integer(*speedLimitKBps);
    }
    w.endObject();
}

// Each turn of the loop handles one key: the duplicate check, then null, then the switch, which
// reads the value. The first value that does not fit ends the whole read, so a half-filled item
// never leaves this function.
std::optional<DownloadItem> DownloadItem::read(JsonReader& r,
                                               std::optional<std::string>* storedName) {
    if (!r.beginObject())
        return std::nullopt;
    DownloadItem item;
    unsigned seen = 0;     // required fields read with a value
    unsigned present = 0;  // every known key met so far
    std::string key;
    // Scratch for the string fields, reused from key to key. A case that keeps the text has to
    // copy or parse it before the next key is read.
    std::string text;
    bool renamed = false;

    // Generic because it fills both the plain url and the optional sourcePage. The field is
    // assigned only after the text has parsed.
    auto readUrl = [&](auto& field) {
        std::optional<Url> url;
        if (!r.readString(text) || !(url = Url::parse(text)))
            return false;
        field = std::move(*url);
        return true;
    };

    while (r.nextKey(key)) {
        const Field field = fieldFor(key);
        // A key given twice is refused rather than read as its first or its
        // last value: parsers differ there, and the stored list must mean
        // the same to every reader.
        if (field != fUnknown) {
            // Unknown keys have no bit, so a repeated one is skipped each time rather than
            // refused.
            if (present & bit(field))
                return std::nullopt;
            present |= bit(field);
        }
        // The switch further down relies on readNull() leaving any other value unread. A null
        // under an unknown key is left to skipValue().
        if (field != fUnknown && r.readNull()) {
            // A null required key counts as missing; a null optional as absent.
            seen &= ~bit(field);
            switch (field) {
                case fTotalBytes:
                    item.totalBytes.reset();
                    break;
                case fErrorMessage:
                    item.errorMessage.reset();
                    break;
                case fSourcePage:
                    item.sourcePage.reset();
                    break;
                case fCompletedAt:
                    item.completedAt.reset();
                    break;
                case fEtag:
                    item.etag.reset();
                    break;
                case fMime:
                    item.mime.reset();
                    break;
                case fSpeedLimitKBps:
                    item.speedLimitKBps.reset();
                    break;
                // Required keys end up here. Their bit stays out of seen, so the comparison with
                // kRequired after the loop rejects the item.
                default:
                    break;
            }
            continue;
        }
        bool ok = false;
        switch (field) {
            case fId: {
                std::optional<Uuid> id;
                // The parse runs only when a string was read, and its result is assigned inside
                // the condition; text that is no valid id makes ok false.
                ok = r.readString(text) && (id = Uuid::parse(text));
                if (ok)
                    item.id = *id;
                break;
            }
            case fUrl:
                ok = readUrl(item.url);
                break;
            case fFileName:
                // A name that reaches outside the item's folder, or that a
                // terminal would act on, is not one this build stores; the
                // item is kept under the name the cleaning rule makes of it.
                ok = r.readString(item.fileName);
                // storedName is written only for a name that is not plain, and never reset, so the
                // caller should pass it empty. It may also be filled for an item that a later key
                // then refuses.
                renamed = ok && !FileNames::isPlain(item.fileName);
                if (renamed) {
                    // Its files on disk still carry the stored name: whoever
                    // moves them needs it.
                    if (storedName != nullptr)
                        *storedName = item.fileName;
                    // Comes after the copy into storedName, because the stored spelling is lost
                    // once this line has run.
                    item.fileName = FileNames::sanitize(item.fileName);
                }
                break;
            case fDirectory: {
                // Most items of a list share a few folders: the last one read
                // on this thread is shared rather than read again.
                thread_local std::string lastText;
                thread_local SharedPath lastDirectory;
                // False until a text has parsed, and again after one that has not. A bad text is
                // thus parsed anew each time and never taken for a cached folder.
                thread_local bool lastRead = false;
                ok = r.readString(text);
                if (ok && (!lastRead || text != lastText)) {
                    auto path = pathFromFileUrl(text);
                    lastRead = path.has_value();
                    // Clearing the folder on failure keeps the previous item's path from standing
                    // beside a text it does not belong to.
                    lastDirectory = path ? SharedPath(std::move(*path)) : SharedPath();
                    lastText = text;
                }
                ok = ok && lastRead;
                if (ok)
                    item.directory = lastDirectory;
                break;
            }
            case fTotalBytes:
                item.totalBytes = r.readInt();
                ok = item.totalBytes.has_value();
                break;
            case fAcceptsRanges:
            case fNetworkFailure: {
                auto value = r.readBool();
                ok = value.has_value();
                if (ok)
                    (field == fAcceptsRanges ? item.acceptsRanges : item.networkFailure) = *value;
                break;
            }
            case fSegments: {
                // Gathered aside and then copied into one block of the exact
                // size: growing the item's own vector costs a long list a few
                // allocations per item, on memory touched for the first time.
                thread_local std::vector<Segment> segments;
                // The vector still holds the previous item's segments; clearing drops them but
                // keeps the memory.
                segments.clear();
                ok = r.beginArray();
                while (ok && r.nextElement()) {
                    auto segment = readSegment(r);
                    if (segment) {
                        segments.push_back(*segment);
                    } else {
                        ok = false;
                    }
                }
                // nextElement() also returns false on malformed text, so a list cut short must be
                // told from one that ended.
                ok = ok && !r.failed();
                if (ok)
                    item.segments.assign(segments.begin(), segments.end());
                break;
            }
            case fState: {
                std::optional<DownloadState> state;
                ok = r.readString(text) && (state = DownloadState::fromRaw(text));
                if (ok)
                    item.state = *state;
                break;
            }
            case fErrorMessage:
            case fEtag:
            case fMime:
                ok = r.readString(text);
                if (ok) {
                    (field == fErrorMessage ? item.errorMessage
                     : field == fEtag       ? item.etag
                                            : item.mime) = text;
                }
                break;
            case fHeaders: {
                // Read aside, then kept in a block of the exact size.
                thread_local std::vector<ItemHeaders::Field> fields;
                fields.clear();
                ok = r.beginObject();
                // Overwrites the key of the outer loop, which is harmless because field was worked
                // out from it beforehand.
                while (ok && r.nextKey(key)) {
                    // Names are not checked for repeats here: all pairs reach fromFields() in the
                    // order they were stored.
                    fields.emplace_back(key, std::string());
                    ok = r.readString(fields.back().second);
                }
                ok = ok && !r.failed();
                if (ok) {
                    // The strings are moved out of the scratch vector, which keeps the emptied
                    // pairs until the next clear().
                    item.headers = ItemHeaders::fromFields(
                        std::vector<ItemHeaders::Field>(std::make_move_iterator(fields.begin()),
                                                        std::make_move_iterator(fields.end())));
                }
                break;
            }
            case fSourcePage:
                ok = readUrl(item.sourcePage);
                break;
            case fCreatedAt:
            case fCompletedAt: {
                auto value = r.readDouble();
                ok = value.has_value();
                if (ok && field == fCreatedAt)
                    item.createdAt = Date{*value};
                if (ok && field == fCompletedAt)
                    item.completedAt = Date{*value};
                break;
            }
            case fCategory: {
                std::optional<FileCategory> category;
                ok = r.readString(text) && (category = FileCategory::fromRaw(text));
                if (ok)
                    item.category = *category;
                break;
            }
            case fSpeedLimitKBps:
                item.speedLimitKBps = r.readInt();
                ok = item.speedLimitKBps.has_value();
                break;
            case fUnknown:
                // Keys outside the table do not fail the item, but it has no place for them
                // either, so the next write() leaves them out.
                ok = r.skipValue();
                break;
        }
        if (!ok)
            return std::nullopt;
        // Masked so that only required keys count. Without it an item with an "etag" would carry
        // bit 14 as well and fail the exact comparison below.
        seen |= bit(field) & kRequired;
    }
    if (r.failed() || seen != kRequired)
        return std::nullopt;
    // Damaged ranges would resume into a file with a hole in it; a finished
    // item's ranges are never used again.
    if (item.state != DownloadState::completed && !segmentsHold(item.segments, item.totalBytes))
        item.segments.clear();
    // Logged only here because the id may come after the file name in the object, and so that an
    // item refused by a later key leaves no such line.
    if (renamed) {
        KESTO_LOG(store, warning,
                  "the stored file name of item " + item.id.string() +
                      " is not a plain name; the item is kept under the name \"" + item.fileName +
                      "\"");
    }
    return item;
}

std::optional<std::string> DownloadItem::errorText() const {
    if (!errorMessage)
        return std::nullopt;
    // Rendered on each call and not kept, so the stored message remains as it was written.
    return relocalize(*errorMessage);
}

}  // namespace kesto
