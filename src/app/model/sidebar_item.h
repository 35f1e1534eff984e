#pragma once

#include <string>

#include "core/model/download_item.h"
#include "core/model/file_category.h"

namespace kesto {

// The filter of the main window's list.
class SidebarItem {
  public:
    enum class Kind { category, all, active, done, problems };

    constexpr SidebarItem() = default;
    static constexpr SidebarItem all() { return SidebarItem(Kind::all); }
    static constexpr SidebarItem active() { return SidebarItem(Kind::active); }
    static constexpr SidebarItem done() { return SidebarItem(Kind::done); }
    static constexpr SidebarItem problems() { return SidebarItem(Kind::problems); }
    static constexpr SidebarItem of(FileCategory category) {
        SidebarItem item(Kind::category);
        item.m_category = category;
        return item;
    }

    Kind kind() const { return m_kind; }
    // Meaningful for Kind::category only.
    FileCategory category() const { return m_category; }

    // Whether an item in this state and category is listed under this entry.
    bool matches(DownloadState state, FileCategory category) const;
    bool matches(const DownloadItem& item) const { return matches(item.state, item.category); }
    // The symbol name shown beside the entry.
    std::string icon() const;
    // The symbol of a kind of file: its sidebar entry's, also drawn on the
    // file's badge.
    static const char* categoryIcon(FileCategory category);

    bool operator==(const SidebarItem& other) const {
        return m_kind == other.m_kind &&
               (m_kind != Kind::category || m_category == other.m_category);
    }

  private:
    constexpr explicit SidebarItem(Kind kind) : m_kind(kind) {}
    Kind m_kind = Kind::all;
    FileCategory m_category = FileCategory::other;
};

}  // namespace kesto
