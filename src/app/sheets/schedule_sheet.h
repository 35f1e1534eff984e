#pragma once

#include <QDialog>
#include <QTimeEdit>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace kesto {

class DownloadManager;
struct ModelParts;

// An hour-and-minute field bound to minutes after midnight.
class TimePicker : public QTimeEdit {
    Q_OBJECT

  public:
    explicit TimePicker(const QString& label, QWidget* parent = nullptr);
    // Shown as hours and minutes; a value outside the day is brought into it.
    void setMinutes(int64_t minutes);
    int64_t minutes() const;
    static int64_t minutesOf(const QTime& time);

  Q_SIGNALS:
    void minutesEdited(int64_t minutes);
};

// The daily schedule and the action once everything is done. Every control
// writes its one setting at once; there is nothing to save or cancel.
class ScheduleSheet : public QDialog {
    Q_OBJECT

  public:
    ScheduleSheet(const ModelParts& parts, QWidget* parent = nullptr);

    QCheckBox* startSwitch() const { return m_startOn; }
    QCheckBox* stopSwitch() const { return m_stopOn; }
    TimePicker* startPicker() const { return m_start; }
    TimePicker* stopPicker() const { return m_stop; }
    QComboBox* whenDonePicker() const { return m_whenDone; }
    QWidget* offHint() const { return m_offHint; }
    QWidget* startRow() const { return m_startRow; }
    QWidget* stopRow() const { return m_stopRow; }

  private:
    // Shows the live settings (they may change elsewhere too).
    void sync();

    DownloadManager& m_manager;
    QCheckBox* m_startOn = nullptr;
    QCheckBox* m_stopOn = nullptr;
    TimePicker* m_start = nullptr;
    TimePicker* m_stop = nullptr;
    QComboBox* m_whenDone = nullptr;
    QWidget* m_startRow = nullptr;
    QWidget* m_stopRow = nullptr;
    QWidget* m_offHint = nullptr;
};

}  // namespace kesto
