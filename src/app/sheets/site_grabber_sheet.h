#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/model_parts.h"
#include "app/model/toast.h"
#include "core/engine/link_batch.h"
#include "core/support/background_work.h"
#include "core/support/lifetime_guard.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QWidget;

namespace kesto {

class BackgroundWork;
class FoundFilesModel;

// Crawls a web site from a start address, lists the file links it finds and
// queues the picked ones, each with the page it was found on.
class SiteGrabberSheet : public QDialog {
    Q_OBJECT

  public:
    SiteGrabberSheet(const ModelParts& parts, QWidget* parent);
    ~SiteGrabberSheet() override;

    // The extension set of a typed list: lower case, split at ",", ";" and
    // spaces, dots removed, empty pieces dropped.
    static std::set<std::string> parseExtensions(const std::string& text);

    // The outcome toast of adding found files.
    struct Outcome {
        int added = 0;
        int duplicates = 0;
        int failed = 0;
    };
    static Toast outcomeToast(const Outcome& outcome);

    // Starts a crawl with the sheet's options; nothing when the start text
    // does not parse.
    void run();
    // The main button: adds the picked files, or stops or starts a crawl.
    void mainAction();
    void stop();
    // Queues the picked files and closes the sheet.
    void addPicked();
    void pickAll();
    void pickNone();

    // Read by tests and the screenshots.
    bool running() const { return m_crawl.pending(); }
    bool done() const { return m_done; }
    bool stopped() const { return m_stopped; }
    int pages() const { return m_pages; }
    // The files found, each with its page as the source page.
    const std::vector<AddRequest>& found() const;
    size_t pickedCount() const;
    const std::optional<std::string>& failure() const { return m_failure; }
    QString summaryText() const;
    QString mainButtonText() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Crawled;

    void finished(Crawled crawled);
    void progressed(int pagesViewed, int filesFound);
    void refresh();
    bool startIsValid() const;
    // The address as typed differs from the one the files listed came from.
    bool startChanged() const;

    // The links found go to the manager, the outcome to the toasts.
    ModelParts m_parts;
    BackgroundWork& m_background;
    int m_pages = 0;
    bool m_done = false;
    bool m_stopped = false;
    int m_foundSoFar = 0;
    std::optional<std::string> m_failure;
    // The address of the last crawl as it was typed.
    QString m_crawledStart;
    // The crawl out, if any; its late results go with the sheet.
    BackgroundWork::Task m_crawl;

    QLineEdit* m_start = nullptr;
    QSpinBox* m_depth = nullptr;
    QLabel* m_depthLabel = nullptr;
    QCheckBox* m_sameHost = nullptr;
    QCheckBox* m_anyFile = nullptr;
    QLineEdit* m_exts = nullptr;
    QWidget* m_progressRow = nullptr;
    QLabel* m_progressText = nullptr;
    QWidget* m_failureRow = nullptr;
    QLabel* m_failureLabel = nullptr;
    QWidget* m_summaryRow = nullptr;
    QLabel* m_summary = nullptr;
    QLabel* m_pagesText = nullptr;
    QPushButton* m_again = nullptr;
    QPushButton* m_all = nullptr;
    QPushButton* m_none = nullptr;
    // The files found and which of them are picked.
    FoundFilesModel* m_files = nullptr;
    QListView* m_list = nullptr;
    QPushButton* m_main = nullptr;
    // The crawl's thread reports through callbacks made with it.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
