#pragma once

#include <string>
#include <vector>

namespace kesto {

// What may happen once every download is done: the stored values of the
// setting with their titles and symbols, shared by the dashboard's pill and
// the schedule sheet. Main thread.
namespace WhenDoneOptions {

struct Option {
    std::string id;     // the stored value
    std::string title;  // in the interface language
    std::string symbol;
};

// In menu order; titles are taken in the language of the first use.
const std::vector<Option>& all();
// The entry of an identifier; the first stands in for an unknown one.
const Option& of(const std::string& id);

}  // namespace WhenDoneOptions

}  // namespace kesto
