#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto {

// A pull reader over JSON text that decodes straight into records, without
// building a document tree (the item list can hold 100,000 items and is read
// at every start). Never throws and never recurses.
//
// Two kinds of failure are kept apart: a syntax error (the text is not JSON,
// or nests deeper than the limit) sets failed() and stops the reader; a value
// of an unexpected kind only makes the typed read return nothing and leaves
// the value unread, so the caller decides what a wrong type means.
class JsonReader {
  public:
    enum class Kind { null, boolean, number, string, array, object, invalid };

    explicit JsonReader(std::string_view text, int maxDepth = 64);

    // The kind of the next value, after whitespace; invalid at the end of the
    // text, at a closing bracket or after an error.
    Kind peek();

    // Containers. A loop reads `while (nextKey(key)) { read or skip the value }`;
    // nextKey/nextElement return false once the closing bracket is consumed
    // (or on a syntax error).
    bool beginObject();
    bool nextKey(std::string& key);
    bool beginArray();
    bool nextElement();

    // Typed reads; nothing when the next value is of another kind or, for
    // integers, not an integral number within 64 bits (1e3 and 5.0 count).
    std::optional<std::string> readString();
    bool readString(std::string& out);
    std::optional<int64_t> readInt();
    std::optional<double> readDouble();
    std::optional<bool> readBool();
    bool readNull();

    // Consumes one whole value of any kind, checking its syntax.
    bool skipValue();
    // True when only whitespace is left and nothing failed.
    bool atEnd();

    bool failed() const { return m_failed; }
    size_t offset() const { return m_pos; }

  private:
    void skipSpace();
    bool fail();
    bool scanString(std::string* out);
    bool scanNumber(std::string_view& token);
    bool expectLiteral(std::string_view literal);
    // After a value inside a container: a ',' or the closing bracket must follow.
    bool afterValue();

    bool open(char bracket);
    bool close(char bracket);

    std::string_view m_text;
    size_t m_pos = 0;
    size_t m_maxDepth;
    bool m_failed = false;
    // A comma was just consumed: a key or element must follow, not a bracket.
    bool m_afterComma = false;
    std::vector<char> m_open;  // '{' or '[' per open container
};

}  // namespace kesto
