#pragma once

#include <QPushButton>
#include <QString>
#include <optional>
#include <string>

namespace kesto {

// A capsule button of the dashboard: a symbol and a short text, amber while
// the feature it stands for is on. In the narrow header only the symbol
// shows; the text then becomes its tooltip.
class QuickPill : public QPushButton {
    Q_OBJECT

  public:
    QuickPill(std::string icon, QWidget* parent = nullptr);

    // `text` is already in the interface language.
    void setContent(const QString& text, bool on);
    void setIconOnly(bool iconOnly);
    // The pill's own tooltip, kept in every layout.
    void setHelp(const QString& help);

    bool on() const { return m_on; }
    bool iconOnly() const { return m_iconOnly; }
    const QString& label() const { return m_text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();

    std::string m_icon;
    QString m_text;
    QString m_help;
    bool m_on = false;
    bool m_iconOnly = false;
    // Measured once per text: the header places its pills on every change.
    mutable std::optional<QSize> m_size;
};

}  // namespace kesto
