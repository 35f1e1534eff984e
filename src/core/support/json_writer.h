#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// Appends compact JSON straight to a string. The item list is written once a
// second and can hold 100,000 items; building a document tree first costs
// several times more than the text itself.
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : m_out(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Starts a member; the key must not need escaping beyond what string() does.
    void key(std::string_view name);

    // Invalid UTF-8 is replaced by U+FFFD so the file always parses again.
    void string(std::string_view text);
    void integer(int64_t value);
    // The shortest text that reads back as the same double; non-finite
    // values, which JSON cannot hold, are written as null.
    void number(double value);
    void boolean(bool value);
    void null();

  private:
    void separate();

    std::string& m_out;
    bool m_first = true;
};

}  // namespace kesto
