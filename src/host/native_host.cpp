#include "native_host.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/intake/bridge.h"
#include "core/support/json.h"
#include "core/support/json_writer.h"
#include "core/support/log.h"

namespace kesto {

namespace {

// Reads up to `size` bytes, fewer only when the input ends.
size_t readUpTo(int fd, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Browsers' JSON has only one kind of number; 0 and 1 stand for booleans in
// extensions that send them that way.
std::optional<bool> looseBool(const HostMessage& message, const char* key) {
    if (!message.has(key))
        return std::nullopt;
    JsonReader value = message.valueOf(key);
    switch (value.peek()) {
        case JsonReader::Kind::boolean:
            return value.readBool();
        case JsonReader::Kind::number:
            if (const auto d = value.readDouble()) {
                if (*d == 0)
                    return false;
                if (*d == 1)
                    return true;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

Json failure(std::string error) {
    return Json{{"ok", false}, {"error", std::move(error)}};
}

}  // namespace

NativeHost::NativeHost(int input, int output, std::function<void()> wake)
    : m_input(input), m_output(output), m_wake(std::move(wake)) {}

void NativeHost::run() {
    while (auto body = readBody()) {
        const auto message = HostMessage::scan(*body);
        if (!message) {
            KESTO_LOG(intake, warning,
                      "refused a message that is not a JSON object (" +
                          std::to_string(body->size()) + " bytes); closing");
            return;
        }
        if (!send(handle(*message)))
            return;
    }
}

std::optional<std::string> NativeHost::readBody() {
    unsigned char header[4];
    if (readUpTo(m_input, reinterpret_cast<char*>(header), 4) < 4)
        return std::nullopt;
    const uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                            uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    if (length == 0 || length > maxMessageBytes) {
        KESTO_LOG(intake, warning,
                  "refused a message of " + std::to_string(length) + " bytes; closing");
        return std::nullopt;
    }
    // Reserving only maps the memory; pages count once bytes land in them,
    // so a false length costs nothing, and a true one is never copied twice.
    // Read straight into the body, a step at a time: a copy through a
    // buffer cost a tenth of a large add's processor time.
    std::string body;
    body.reserve(length);
    constexpr size_t step = 1 << 20;
    while (body.size() < length) {
        const size_t want = std::min<size_t>(step, length - body.size());
        size_t got = 0;
        body.resize_and_overwrite(body.size() + want, [&](char* data, size_t size) {
            got = readUpTo(m_input, data + size - want, want);
            return size - want + got;
        });
        if (got < want) {
            // The browser went before the whole message came: what did come
            // may read as a message, but not as the one it sent.
            KESTO_LOG(intake, warning,
                      "the input ended " + std::to_string(length - body.size()) +
                          " bytes short of a message; closing");
            return std::nullopt;
        }
    }
    return body;
}

bool NativeHost::send(const Json& reply) {
    const std::string body = dumpJson(reply);
    const auto n = static_cast<uint32_t>(body.size());
    const unsigned char header[4] = {
        static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    return writeAll(m_output, reinterpret_cast<const char*>(header), 4) &&
           writeAll(m_output, body.data(), body.size());
}

Json NativeHost::handle(const HostMessage& message) {
    const std::string& type = message.type();
    if (type == "ping")
        return Json{{"ok", true}, {"app", "Kesto"}, {"version", "0.1"}};
    if (type == "add")
        return handleAdd(message);
    if (type == "refreshed")
        return handleRefreshed(message);
    if (type == "poll")
        return handlePoll();
    KESTO_LOG(intake, info, "refused a message of unknown type \"" + type.substr(0, 40) + "\"");
    return failure("unknown type " + type);
}

Json NativeHost::handleAdd(const HostMessage& message) {
    // The request record is written link by link as each is decoded, in the
    // form Bridge::Request::toJson gives ("items", "kind", "silent"); one
    // link that does not decode refuses them all.
    size_t count = 0;
    std::string record;
    // The record is about as long as the message: growing it by doubling
    // would copy a large add several times over.
    record.reserve(message.size());
    if (message.has("items")) {
        JsonReader items = message.valueOf("items");
        if (items.beginArray()) {
            JsonWriter writer(record);
            writer.beginObject();
            writer.key("items");
            writer.beginArray();
            while (items.nextElement()) {
                const auto link = Bridge::Link::read(items);
                if (!link) {
                    count = 0;
                    break;
                }
                link->write(writer);
                ++count;
            }
            if (count > 0 && !items.failed()) {
                writer.endArray();
                writer.key("kind");
                writer.string("add");
                if (const auto silent = looseBool(message, "silent")) {
                    writer.key("silent");
                    writer.boolean(*silent);
                }
                writer.endObject();
            } else {
                count = 0;
            }
        }
    }
    if (count == 0) {
        KESTO_LOG(intake, info, "refused an add without readable links");
        return failure("no items");
    }
    if (auto posted = Bridge::writeText(record, Bridge::inbox()); !posted) {
        KESTO_LOG(intake, warning, "cannot write to the inbox: " + posted.error().message());
        return failure(posted.error().message());
    }
    KESTO_LOG(intake, debug, "handed " + std::to_string(count) + " link(s) to the application");
    m_wake();
    return Json{{"ok", true}, {"count", count}};
}

Json NativeHost::handleRefreshed(const HostMessage& message) {
    std::optional<std::string> id;
    if (message.has("id"))
        id = message.valueOf("id").readString();
    std::optional<Bridge::Link> link;
    if (message.has("link")) {
        JsonReader value = message.valueOf("link");
        link = Bridge::Link::read(value);
    }
    if (!id || !link) {
        KESTO_LOG(intake, info, "refused a refreshed link without an id or a readable link");
        return Json{{"ok", false}};
    }
    Bridge::Request request;
    request.kind = "refreshed";
    request.id = *id;
    request.link = std::move(*link);
    if (auto posted = Bridge::post(request); !posted) {
        KESTO_LOG(intake, warning, "cannot write to the inbox: " + posted.error().message());
        return failure(posted.error().message());
    }
    m_wake();
    return Json{{"ok", true}};
}

Json NativeHost::handlePoll() {
    // The reply wraps the array in {"ok":true,"tasks":...}; leave room for it.
    constexpr size_t wrapper = 32;
    Json tasks = Json::array();
    for (const auto& task : Bridge::takeTasks(maxReplyBytes - wrapper))
        tasks.push_back(task.toJson());
    return Json{{"ok", true}, {"tasks", std::move(tasks)}};
}

}  // namespace kesto
