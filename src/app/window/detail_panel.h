#pragma once

#include <QScrollArea>
#include <QStringList>
#include <optional>
#include <string>

#include "core/model/download_item.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kesto {

class AppModel;
class DownloadManager;
class InterfaceState;
class BackgroundWork;
class DesktopServices;
struct ModelParts;
class ChecksumBox;
class FileBadge;
class SegmentBar;
class SymbolLabel;
class WrapText;

// The inspector of the selected download: its badge and name, its
// connections, the facts, its error, the actions its state allows and, once
// finished, the checksum box. Empty while nothing is selected.
class DetailPanel : public QScrollArea {
    Q_OBJECT

  public:
    DetailPanel(const ModelParts& parts, QWidget* parent = nullptr);

    // Reads the selected item again. The widgets are made once and only
    // filled in; texts are set only when more than the figures changed, so
    // a running download does not lose the text being selected.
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
    // One row of the facts: its name and its value.
    struct Fact {
        QLabel* name = nullptr;
        WrapText* value = nullptr;
    };
    Shape shapeOf(const DownloadItem& item) const;
    // Makes every widget the panel may show, once.
    void build();
    // Shows the item: texts, the sections and actions its state allows.
    void fill(const DownloadItem& item);
    void updateFigures(const DownloadItem& item);
    // Puts the visible small actions in as many lines as the width needs.
    void arrangeSmallActions();
    void showNothing();
    void dropChecksum();

    AppModel& m_model;
    DownloadManager& m_manager;
    BackgroundWork& m_background;
    DesktopServices& m_desktop;
    InterfaceState& m_ui;
    std::optional<DownloadItem> m_item;
    std::shared_ptr<Shape> m_shape;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_header = nullptr;
    FileBadge* m_badge = nullptr;
    WrapText* m_name = nullptr;
    QLabel* m_kind = nullptr;
    QWidget* m_connections = nullptr;
    QLabel* m_connectionsTitle = nullptr;
    SegmentBar* m_segments = nullptr;
    QLabel* m_connectionsNote = nullptr;
    QWidget* m_factsBox = nullptr;
    QGridLayout* m_facts = nullptr;
    Fact m_size;
    Fact m_downloaded;
    Fact m_ranges;
    Fact m_folder;
    Fact m_added;
    Fact m_source;
    Fact m_link;
    SymbolLabel* m_error = nullptr;
    QPushButton* m_open = nullptr;
    QPushButton* m_reveal = nullptr;
    QPushButton* m_preview = nullptr;
    QPushButton* m_relink = nullptr;
    QPushButton* m_prioritize = nullptr;
    QPushButton* m_restart = nullptr;
    QPushButton* m_openSource = nullptr;
    QVBoxLayout* m_smallLines = nullptr;
    // The finished item's, made again only for another item.
    ChecksumBox* m_checksum = nullptr;
};

}  // namespace kesto
