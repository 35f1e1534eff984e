#include "core/model/download_item.h"

#include <limits>

#include "core/support/file_url.h"
#include "core/support/json_writer.h"

namespace kesto {

namespace {

__extension__ typedef __int128 Wide;

// Reads an optional field: nullopt for a wrong type, an engaged empty
// optional for a missing or null key.
template <typename T, typename Read>
std::optional<std::optional<T>> optionalField(const Json& object, std::string_view key, Read read) {
    if (jsonMissing(object, key))
        return std::optional<T>();
    auto value = read(object, key);
    if (!value)
        return std::nullopt;
    return std::optional<T>(std::move(*value));
}

std::optional<Url> urlField(const Json& object, std::string_view key) {
    auto text = jsonString(object, key);
    if (!text)
        return std::nullopt;
    return Url::parse(*text);
}

std::optional<Segment> segmentFrom(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    auto start = jsonInt(value, "start");
    auto end = jsonInt(value, "end");
    auto received = jsonInt(value, "received");
    if (!start || !end || !received)
        return std::nullopt;
    return Segment{*start, *end, *received};
}

}  // namespace

DownloadItem::DownloadItem(Uuid id, Url url, std::string fileName, std::filesystem::path directory,
                           std::map<std::string, std::string> headers,
                           std::optional<Url> sourcePage)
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

std::filesystem::path DownloadItem::partURL() const {
    return directory / ("." + fileName + ".kesto");
}

int64_t DownloadItem::downloadedBytes() const {
    // Summed wide and clamped so damaged counts cannot wrap around.
    Wide sum = 0;
    for (const auto& segment : segments)
        sum += segment.received;
    if (sum > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (sum < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(sum);
}

std::optional<double> DownloadItem::progress() const {
    if (!totalBytes || *totalBytes <= 0) {
        if (state == DownloadState::completed)
            return 1.0;
        return std::nullopt;
    }
    const double fraction =
        static_cast<double>(downloadedBytes()) / static_cast<double>(*totalBytes);
    if (fraction < 0)
        return 0.0;
    return fraction < 1.0 ? fraction : 1.0;
}

void DownloadItem::write(JsonWriter& w) const {
    w.beginObject();
    w.key("id");
    w.string(id.string());
    w.key("url");
    w.string(url.string());
    w.key("fileName");
    w.string(fileName);
    w.key("directory");
    w.string(fileUrlString(directory, true));
    if (totalBytes) {
        w.key("totalBytes");
        w.integer(*totalBytes);
    }
    w.key("acceptsRanges");
    w.boolean(acceptsRanges);
    w.key("segments");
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

Json DownloadItem::toJson() const {
    std::string text;
    JsonWriter writer(text);
    write(writer);
    return parseJson(text).value_or(Json::object());
}

std::optional<DownloadItem> DownloadItem::fromJson(const Json& object) {
    if (!object.is_object())
        return std::nullopt;
    DownloadItem item;

    auto idText = jsonString(object, "id");
    if (!idText)
        return std::nullopt;
    auto id = Uuid::parse(*idText);
    if (!id)
        return std::nullopt;
    item.id = *id;

    auto url = urlField(object, "url");
    if (!url)
        return std::nullopt;
    item.url = std::move(*url);

    auto fileName = jsonString(object, "fileName");
    if (!fileName)
        return std::nullopt;
    item.fileName = std::move(*fileName);

    auto directoryText = jsonString(object, "directory");
    if (!directoryText)
        return std::nullopt;
    auto directory = pathFromFileUrl(*directoryText);
    if (!directory)
        return std::nullopt;
    item.directory = std::move(*directory);

    auto totalBytes = optionalField<int64_t>(object, "totalBytes", jsonInt);
    if (!totalBytes)
        return std::nullopt;
    item.totalBytes = *totalBytes;

    auto acceptsRanges = jsonBool(object, "acceptsRanges");
    if (!acceptsRanges)
        return std::nullopt;
    item.acceptsRanges = *acceptsRanges;

    auto segments = object.find("segments");
    if (segments == object.end() || !segments->is_array())
        return std::nullopt;
    item.segments.reserve(segments->size());
    for (const auto& value : *segments) {
        auto segment = segmentFrom(value);
        if (!segment)
            return std::nullopt;
        item.segments.push_back(*segment);
    }

    auto stateText = jsonString(object, "state");
    if (!stateText)
        return std::nullopt;
    auto state = DownloadState::fromRaw(*stateText);
    if (!state)
        return std::nullopt;
    item.state = *state;

    auto errorMessage = optionalField<std::string>(object, "errorMessage", jsonString);
    if (!errorMessage)
        return std::nullopt;
    item.errorMessage = std::move(*errorMessage);

    auto networkFailure = jsonBool(object, "networkFailure");
    if (!networkFailure)
        return std::nullopt;
    item.networkFailure = *networkFailure;

    auto headers = object.find("headers");
    if (headers == object.end() || !headers->is_object())
        return std::nullopt;
    for (const auto& [name, value] : headers->items()) {
        if (!value.is_string())
            return std::nullopt;
        item.headers.emplace(name, value.get<std::string>());
    }

    auto sourcePage = optionalField<Url>(object, "sourcePage", urlField);
    if (!sourcePage)
        return std::nullopt;
    item.sourcePage = std::move(*sourcePage);

    auto createdAt = jsonDouble(object, "createdAt");
    if (!createdAt)
        return std::nullopt;
    item.createdAt = Date{*createdAt};

    auto completedAt = optionalField<double>(object, "completedAt", jsonDouble);
    if (!completedAt)
        return std::nullopt;
    if (*completedAt)
        item.completedAt = Date{**completedAt};

    auto etag = optionalField<std::string>(object, "etag", jsonString);
    if (!etag)
        return std::nullopt;
    item.etag = std::move(*etag);

    auto mime = optionalField<std::string>(object, "mime", jsonString);
    if (!mime)
        return std::nullopt;
    item.mime = std::move(*mime);

    auto categoryText = jsonString(object, "category");
    if (!categoryText)
        return std::nullopt;
    auto category = FileCategory::fromRaw(*categoryText);
    if (!category)
        return std::nullopt;
    item.category = *category;

    auto speedLimit = optionalField<int64_t>(object, "speedLimitKBps", jsonInt);
    if (!speedLimit)
        return std::nullopt;
    item.speedLimitKBps = *speedLimit;

    return item;
}

}  // namespace kesto
