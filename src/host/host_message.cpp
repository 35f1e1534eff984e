#include "host_message.h"

namespace kesto {

std::optional<HostMessage> HostMessage::scan(std::string_view body) {
    // A document parser skips a byte-order mark at the start; so does this.
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    HostMessage message;
    message.m_body = body;
    JsonReader reader(body);
    if (!reader.beginObject())
        return std::nullopt;
    std::string key;
    while (reader.nextKey(key)) {
        reader.peek();  // to the value's first byte
        const size_t at = reader.offset();
        bool ok = true;
        if (key == "type") {
            message.m_type.clear();
            if (reader.peek() == JsonReader::Kind::string)
                ok = reader.readString(message.m_type);
            else
                ok = reader.skipValue();
        } else {
            if (key == "items")
                message.m_items = at;
            else if (key == "silent")
                message.m_silent = at;
            else if (key == "id")
                message.m_id = at;
            else if (key == "link")
                message.m_link = at;
            ok = reader.skipValue();
        }
        if (!ok)
            return std::nullopt;
    }
    if (reader.failed() || !reader.atEnd())
        return std::nullopt;
    return message;
}

std::optional<size_t> HostMessage::start(std::string_view key) const {
    if (key == "items")
        return m_items;
    if (key == "silent")
        return m_silent;
    if (key == "id")
        return m_id;
    if (key == "link")
        return m_link;
    return std::nullopt;
}

JsonReader HostMessage::valueOf(std::string_view key) const {
    // At the top level a reader stops after one value: what follows it in the
    // body (a comma, more keys) is never looked at.
    return JsonReader(m_body.substr(start(key).value_or(m_body.size())));
}

}  // namespace kesto
