/*
 * Keeps the table of choices, built on first use, and looks entries up by their stored value.
 */
#include "app/kit/when_done_options.h"

#include "core/model/localization.h"

namespace kesto::WhenDoneOptions {

const std::vector<Option>& all() {
    static const std::vector<Option> table = {
        {"none", L("Không làm gì"), "moon.zzz"},
        {"sound", L("Phát tiếng báo"), "bell.fill"},
        {"sleep", L("Cho máy ngủ"), "powersleep"},
        {"quit", L("Thoát Mirelund"), "xmark.circle"},
    };
    return table;
}

const Option& of(const std::string& id) {
    for (const Option& entry : all()) {
        if (entry.id == id) {
            return entry;
        }
    }
    // The table has four fixed entries, so front() exists: "none".
    return all().front();
}

}  // namespace kesto::WhenDoneOptions
