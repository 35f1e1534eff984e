#include "core/engine/quarantine.h"

#include <sys/xattr.h>

namespace kesto::KestoNet {

void quarantine(const std::filesystem::path& file, const Url& link,
                const std::optional<Url>& page) {
    const std::string origin = link.withoutCredentials().string();
    // A symbolic link in the download folder is not ours to mark.
    if (::lsetxattr(file.c_str(), originAttribute, origin.data(), origin.size(), 0) != 0)
        return;
    if (page) {
        const std::string referrer = page->withoutCredentials().string();
        ::lsetxattr(file.c_str(), referrerAttribute, referrer.data(), referrer.size(), 0);
    }
}

}  // namespace kesto::KestoNet
