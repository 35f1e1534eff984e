#pragma once

#include <QWidget>
#include <vector>

namespace kesto {

// The total speed of the last samples (one a second) as an amber area with
// its peak written at the trailing edge; a short placeholder while nothing
// worth a curve (1024 B/s) has been reached.
class SpeedChart : public QWidget {
    Q_OBJECT

  public:
    explicit SpeedChart(QWidget* parent = nullptr);

    void setValues(std::vector<double> values);
    const std::vector<double>& values() const { return m_values; }

    // The largest sample, at least 1.
    static double top(const std::vector<double>& values);
    static bool showsPlaceholder(const std::vector<double>& values) { return top(values) < 1024; }
    // The text at the peak.
    static QString peakText(const std::vector<double>& values);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<double> m_values;
};

}  // namespace kesto
