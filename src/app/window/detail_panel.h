#pragma once

#include <QScrollArea>
#include <QStringList>
#include <optional>
#include <string>

#include "core/model/download_item.h"

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace kesto {

class AppModel;
class DownloadManager;
class InterfaceState;
class BackgroundWork;
class DesktopServices;
struct ModelParts;
class ChecksumBox;
class SegmentBar;
class WrapText;

// The inspector of the selected download: its badge and name, its
// connections, the facts, its error, the actions its state allows and, once
// finished, the checksum box. Empty while nothing is selected.
class DetailPanel : public QScrollArea {
    Q_OBJECT

  public:
    DetailPanel(const ModelParts& parts, QWidget* parent = nullptr);

    // Reads the selected item again; rebuilt only when more than its figures
    // changed, so a running download does not lose the text being selected.
    void refresh();

    // The number of unfinished ranges of a downloading item; 0 otherwise.
    static int runningConnections(const DownloadItem& item);
    // Whether the connections section applies to the item.
    static bool showsConnections(const DownloadItem& item);
    // The source page can be opened only when it is a web page.
    static bool opensSourcePage(const DownloadItem& item);

    // What is shown (tests and screenshots).
    const std::optional<DownloadItem>& shown() const { return m_item; }
    QStringList factLabels() const;
    QString factValue(const QString& label) const;
    QStringList mainActions() const;
    QStringList secondActions() const;
    QString connectionsTitle() const;
    QString errorShown() const;
    ChecksumBox* checksumBox() const { return m_checksum; }
    // Presses the action with this title; false when there is none.
    bool press(const QString& title);

  private:
    struct Shape;
    Shape shapeOf(const DownloadItem& item) const;
    void rebuild(const DownloadItem& item);
    void updateFigures(const DownloadItem& item);
    void clear();

    AppModel& m_model;
    DownloadManager& m_manager;
    BackgroundWork& m_background;
    DesktopServices& m_desktop;
    InterfaceState& m_ui;
    std::optional<DownloadItem> m_item;
    std::shared_ptr<Shape> m_shape;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QLabel* m_connectionsTitle = nullptr;
    SegmentBar* m_segments = nullptr;
    WrapText* m_downloaded = nullptr;
    ChecksumBox* m_checksum = nullptr;
    QGridLayout* m_facts = nullptr;
};

}  // namespace kesto
