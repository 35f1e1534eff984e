#pragma once

#include <QListWidget>
#include <QWidget>
#include <cstdint>
#include <string>

#include "app/model/once_per_turn.h"
#include "app/model/sidebar_item.h"

namespace kesto {

class WindowRequests;

class AppModel;
class DownloadManager;
class VisibleList;
class InterfaceState;
class Intake;
struct ModelParts;

// The first column: the list filters with their counts, the one-click tools
// and the file kinds present, over the disk card. The counts follow the list
// once per turn of the main executor, however many changes the turn brought.
//
// Main thread only.
class Sidebar : public QWidget {
    Q_OBJECT
  public:
    explicit Sidebar(const ModelParts& parts, WindowRequests* requests = nullptr,
                     QWidget* parent = nullptr);

    enum class Tool { schedule, paste, batch, grabber, dropPanel };
    // The schedule tool's label: the start time while the schedule is on.
    static std::string scheduleLabel(bool on, int64_t startMinutes);
    static std::string scheduleHelp(bool on);

    QListWidget& list() const { return *m_list; }
    // The row of a filter; null when it is not present.
    QListWidgetItem* rowOf(const SidebarItem& item) const;
    QListWidgetItem* rowOf(Tool tool) const;
    // Runs a tool as a click on its row would.
    void run(Tool tool);
    // Where the disk card goes (below the list).
    QWidget* bottom() const { return m_bottom; }

  private:
    void refresh();
    void selectCurrent();
    QListWidgetItem* addHeader(const std::string& text);
    QListWidgetItem* addFilter(const SidebarItem& item, const std::string& text);
    QListWidgetItem* addTool(Tool tool, const std::string& text, const char* symbol);

    AppModel& m_model;
    DownloadManager& m_manager;
    VisibleList& m_visible;
    InterfaceState& m_ui;
    Intake& m_intake;
    WindowRequests* m_requests;
    QListWidget* m_list;
    QWidget* m_bottom;
    bool m_syncing = false;
    OncePerTurn m_refreshSoon;
};

}  // namespace kesto
