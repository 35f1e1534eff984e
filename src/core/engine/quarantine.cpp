#include "core/engine/quarantine.h"

#include <sys/xattr.h>

namespace kesto::KestoNet {

void quarantine(const std::filesystem::path& file, const Url& link,
                const std::optional<Url>& page) {
    // A link whose login cannot be taken out is not written at all.
    const auto origin = link.withoutCredentials();
    if (!origin)
        return;
    // A symbolic link in the download folder is not ours to mark.
    const std::string& originText = origin->string();
    if (::lsetxattr(file.c_str(), originAttribute, originText.data(), originText.size(), 0) != 0)
        return;
    if (const auto referrer = page ? page->withoutCredentials() : std::nullopt) {
        const std::string& text = referrer->string();
        ::lsetxattr(file.c_str(), referrerAttribute, text.data(), text.size(), 0);
    }
}

}  // namespace kesto::KestoNet
