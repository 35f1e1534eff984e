#pragma once

#include <QFrame>
#include <filesystem>
#include <optional>
#include <string>

#include "core/engine/checksum.h"
#include "core/support/background_work.h"
#include "core/support/lifetime_guard.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kesto {
class SymbolLabel;
}

namespace kesto {

class DesktopServices;

// Checks a finished file: its SHA-256 and MD5 in one pass with progress,
// each with a copy button, compared with a digest the user pastes. One box
// belongs to one file; another item gets a new box.
class ChecksumBox : public QFrame {
    Q_OBJECT

  public:
    enum class Phase { idle, running, done };

    ChecksumBox(std::filesystem::path file, BackgroundWork& work, DesktopServices& desktop,
                QWidget* parent = nullptr);
    // Stops hashing for a box nobody sees any more.
    ~ChecksumBox() override;

    void run();

    Phase phase() const;
    const std::optional<Checksum::Digests>& result() const { return m_result; }
    const std::optional<double>& progress() const { return m_progress; }
    const std::optional<std::string>& error() const { return m_error; }
    // The verdict shown for the pasted text: none, match or mismatch.
    std::optional<bool> verdict() const;
    QString verdictText() const;
    QString progressText() const;
    QLineEdit* expectedField() const { return m_expected; }
    QPushButton* computeButton() const { return m_compute; }

  Q_SIGNALS:
    void phaseChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void rebuild();
    void setProgress(double value);
    void finish(Checksum::Result result);
    void updateVerdict();
    QWidget* hashRow(const QString& label, const QString& value);

    std::filesystem::path m_file;
    BackgroundWork& m_work;
    DesktopServices& m_desktop;
    std::optional<Checksum::Digests> m_result;
    std::optional<double> m_progress;
    std::optional<std::string> m_error;
    // Hashing stops, and its late reports fall on the floor, with the box.
    BackgroundWork::Task m_hashing;

    QVBoxLayout* m_layout = nullptr;
    QWidget* m_body = nullptr;
    QPushButton* m_compute = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_barLabel = nullptr;
    QLineEdit* m_expected = nullptr;
    SymbolLabel* m_verdict = nullptr;
    // The hashing thread reports through callbacks made with it.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
