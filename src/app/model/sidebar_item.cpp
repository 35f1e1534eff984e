/*
 * Decides which downloads a list filter lets through and which symbol stands for it. The state
 * filters ignore the category and the category filter ignores the state, so a failed download
 * shows under both its category and the problems.
 */
#include "app/model/sidebar_item.h"

#include "app/base/symbol_names.h"

namespace kesto {

bool SidebarItem::matches(DownloadState state, FileCategory category) const {
    switch (m_kind) {
        case Kind::all:
            return true;
        case Kind::active:
            // Paused and queued items count as active too, though nothing is being transferred for
            // them.
            return state == DownloadState::probing || state == DownloadState::downloading ||
                   state == DownloadState::queued || state == DownloadState::paused;
        case Kind::done:
            return state == DownloadState::completed;
        case Kind::problems:
            return state == DownloadState::failed || state == DownloadState::needsNewLink;
        case Kind::category:
            return category == m_category;
    }
    // Reached only if the kind holds a value outside the enumeration.
    return false;
}

std::string SidebarItem::icon() const {
    switch (m_kind) {
        case Kind::all:
            return "tray.full";
        case Kind::active:
            return "arrow.down.circle";
        case Kind::done:
            return "checkmark.circle";
        case Kind::problems:
            return "exclamationmark.triangle";
        case Kind::category:
            break;
    }
    return categoryIcon(m_category);
}

const char* SidebarItem::categoryIcon(FileCategory category) {
    return SymbolNames::category(category);
}

}  // namespace kesto
