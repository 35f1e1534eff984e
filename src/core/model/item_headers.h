#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesto {

// The request headers an item keeps (a browser's cookie, referrer, agent):
// a few pairs, ordered and unique by name as a map of them would be, held in
// one block. A list of 100,000 items made a tree node per header otherwise,
// and reading it back spent more on that memory than on the text. Converts
// to and from the map the engine's calls take. A plain value, any thread.
class ItemHeaders {
  public:
    using Map = std::map<std::string, std::string>;
    using Field = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Field>::const_iterator;

    ItemHeaders() = default;
    ItemHeaders(const Map& map);  // NOLINT(google-explicit-constructor): a map is headers
    // A later field of a name replaces an earlier one, as assigning into a
    // map would.
    ItemHeaders(std::initializer_list<Map::value_type> fields);
    // The same from fields in any order, names possibly repeated.
    static ItemHeaders fromFields(std::vector<Field> fields);

    operator Map() const;  // NOLINT(google-explicit-constructor)

    const_iterator begin() const { return m_fields.begin(); }
    const_iterator end() const { return m_fields.end(); }
    size_t size() const { return m_fields.size(); }
    bool empty() const { return m_fields.empty(); }

    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    // The value of `name`; throws std::out_of_range without one, as a map does.
    const std::string& at(std::string_view name) const;
    void insert_or_assign(std::string_view name, std::string value);

    bool operator==(const ItemHeaders&) const = default;

  private:
    std::vector<Field> m_fields;  // ascending by name, each name once
};

}  // namespace kesto
