#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_reader.h"

namespace kesto {

// The top level of one incoming message, read without building a document
// tree: a browser may send an "add" of tens of megabytes, and a tree of it
// costs many times its text. Only the keys the host acts on are noted, each
// as where its last value starts (a key given twice counts with its last
// value, as a document parser would keep it). Holds a view of the body, which
// must outlive it. Single-threaded, like the host.
class HostMessage {
  public:
    // Nothing unless the body is one JSON object with nothing but white space
    // around it, within the usual nesting limit.
    static std::optional<HostMessage> scan(std::string_view body);

    // The string under "type"; empty when it is missing or not a string.
    const std::string& type() const { return m_type; }
    // The whole body's length in bytes.
    size_t size() const { return m_body.size(); }
    bool has(std::string_view key) const { return start(key).has_value(); }
    // A reader at the value of a key the host acts on ("items", "silent",
    // "id", "link"); it reads that one value. Only for a key that `has`.
    JsonReader valueOf(std::string_view key) const;

  private:
    std::optional<size_t> start(std::string_view key) const;

    std::string_view m_body;
    std::string m_type;
    std::optional<size_t> m_items;
    std::optional<size_t> m_silent;
    std::optional<size_t> m_id;
    std::optional<size_t> m_link;
};

}  // namespace kesto
