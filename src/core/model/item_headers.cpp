/*
 * Keeps header fields in a vector sorted by name, so lookups are binary searches and no tree is
 * needed. Every way of filling it must leave the names ascending and unique, because find() and
 * insert_or_assign() rely on that order.
 */
#include "core/model/item_headers.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace kesto {

namespace {

// Compares by view, so a lookup makes no temporary string.
bool nameBefore(const ItemHeaders::Field& field, std::string_view name) {
    return std::string_view(field.first) < name;
}

}  // namespace

// A map iterates in ascending key order without repeats, so its pairs can be copied straight in.
ItemHeaders::ItemHeaders(const Map& map) : m_fields(map.begin(), map.end()) {}

ItemHeaders::ItemHeaders(std::initializer_list<Map::value_type> fields) {
    m_fields.reserve(fields.size());
    for (const auto& [name, value] : fields)
        insert_or_assign(name, value);
}

ItemHeaders ItemHeaders::fromFields(std::vector<Field> fields) {
    ItemHeaders headers;
    const auto ascending = [](const Field& a, const Field& b) { return a.first < b.first; };
    // Lists this program wrote hold the names already in order, once each.
    if (std::ranges::adjacent_find(fields, std::not_fn(ascending)) != fields.end()) {
        // Stability keeps repeated names in their given order: b=1, a=2, b=3 sorts to a=2, b=1,
        // b=3, and the loop below leaves a=2, b=3.
        std::ranges::stable_sort(fields, ascending);
        // Of a name given twice, the last one stands.
        std::vector<Field> unique;
        unique.reserve(fields.size());
        for (auto& field : fields) {
            if (!unique.empty() && unique.back().first == field.first)
                unique.back() = std::move(field);
            else
                unique.push_back(std::move(field));
        }
        fields = std::move(unique);
    }
    headers.m_fields = std::move(fields);
    return headers;
}

ItemHeaders::operator Map() const {
    return Map(m_fields.begin(), m_fields.end());
}

ItemHeaders::const_iterator ItemHeaders::find(std::string_view name) const {
    const auto found = std::lower_bound(m_fields.begin(), m_fields.end(), name, nameBefore);
    return found != m_fields.end() && found->first == name ? found : m_fields.end();
}

const std::string& ItemHeaders::at(std::string_view name) const {
    const auto found = find(name);
    if (found == end())
        throw std::out_of_range("no header of that name");
    return found->second;
}

void ItemHeaders::insert_or_assign(std::string_view name, std::string value) {
    // The position found is also where a new name belongs, so inserting there keeps the order.
    const auto found = std::lower_bound(m_fields.begin(), m_fields.end(), name, nameBefore);
    if (found != m_fields.end() && found->first == name)
        found->second = std::move(value);
    else
        m_fields.emplace(found, std::string(name), std::move(value));
}

}  // namespace kesto
