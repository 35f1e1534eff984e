#pragma once

#include <QMenu>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/uuid.h"

class QActionGroup;

namespace kesto {

class DownloadManager;

// The item menu's submenu that caps one download's speed on top of the
// global limit; the limit in force carries the check mark.
class ItemSpeedMenu : public QMenu {
    Q_OBJECT

  public:
    // KB/s; 0 follows the general setting.
    static constexpr std::array<int64_t, 7> presets{0, 128, 256, 512, 1024, 2048, 5120};

    struct Entry {
        int64_t kbps = 0;
        std::string title;
        bool checked = false;
    };
    // The entries for an item with this limit of its own (none: no limit).
    static std::vector<Entry> entries(std::optional<int64_t> itemLimit);

    ItemSpeedMenu(DownloadManager& manager, const Uuid& id, QWidget* parent = nullptr);

    // Fills the entries from the item as it is now (also done on every show).
    void refresh();

  private:
    DownloadManager& m_manager;
    Uuid m_id;
    QActionGroup* m_group = nullptr;
};

}  // namespace kesto
