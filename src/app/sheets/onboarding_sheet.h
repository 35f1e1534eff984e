#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <cstdint>
#include <optional>

#include "app/sheets/browser_connect_view.h"

class QCheckBox;
class QPushButton;
class QVariantAnimation;

namespace kesto {

class AppModel;
class DesktopServices;
class DownloadManager;
class InterfaceState;
struct ModelParts;

// The first-run guide: a welcome, connecting the browsers, and the automatic
// pause switches with the choice of counting feature use. The switches write
// the settings at once; the counting choice is stored only when finished.
class OnboardingSheet : public QDialog {
    Q_OBJECT

  public:
    // `places` are where the browsers' page looks.
    OnboardingSheet(const ModelParts& parts, BrowserConnectView::Places places, QWidget* parent);

    // The first page from KESTO_ONBOARD_STEP: a whole decimal number (an
    // optional sign and digits, nothing else) that fits 64 bits, else 0.
    static int64_t startStep(const char* value);
    // One page on or back, stopping at the ends of the number range.
    static int64_t stepForward(int64_t step);
    static int64_t stepBack(int64_t step);

    int64_t step() const { return m_step; }
    bool shareUsage() const;
    void setStep(int64_t step);
    void next();
    void back();
    void skip();
    // Stores the counting choice, marks the guide as seen and closes it.
    void finish();
    // The widths of the three step dots as they are drawn now.
    std::array<double, 3> dotWidths() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Only the guide's own buttons move it: Escape does nothing, and the
    // window manager's close button jumps to the last page as "Bỏ qua" does,
    // so the guide cannot end unfinished and come back at every start. A
    // close asked by the program itself (quitting) still closes it.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    class Dots;
    void showStep();
    QWidget* makePage();
    // Puts the pages where a page change `progress` (0 to 1) of the way
    // through has them: the new page slides in from the trailing edge while
    // it fades in, the old one fades out where it stands.
    void placePages(double progress);
    // Ends a running page change at once.
    void settlePages();

    AppModel& m_model;
    DownloadManager& m_manager;
    DesktopServices& m_desktop;
    InterfaceState& m_ui;
    BrowserConnectView::Places m_places;
    int64_t m_step = 0;
    bool m_shareUsage = false;
    Dots* m_dots = nullptr;
    QWidget* m_stage = nullptr;
    QWidget* m_page = nullptr;
    QPointer<QWidget> m_leaving;
    QVariantAnimation* m_pageChange = nullptr;
    QCheckBox* m_share = nullptr;
    QPushButton* m_skip = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_main = nullptr;
};

}  // namespace kesto
