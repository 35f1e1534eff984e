#pragma once

#include <QMenu>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "app/kit/quick_pill.h"

namespace kesto {

// A dashboard pill whose menu picks one value of a setting out of a few: the
// pill's text tells the value, and the menu's entries are made each time it
// opens (the only time they show), the current one marked with a check mark.
// The kit reads no model, so the owner hands in what the pill says and what
// its menu offers as plain functions, and calls showCurrent() when the value
// may have changed. Main thread.
class ChoicePill : public QuickPill {
    Q_OBJECT

  public:
    struct Content {
        QString text;  // in the interface language
        bool on = false;
    };
    struct Choice {
        QString title;         // in the interface language
        std::string symbol;    // drawn before the title; empty for none
        bool current = false;  // drawn with the check mark instead
        std::function<void()> choose;
    };

    // `heading` titles the menu; empty for none. Both functions are called
    // from the start on.
    ChoicePill(std::string icon, QString heading, std::function<Content()> content,
               std::function<std::vector<Choice>()> choices, QWidget* parent = nullptr);

    // Shows what content() says now.
    void showCurrent();
    // The menu as it would open now.
    QMenu& menu() { return m_menu; }
    void rebuildMenu();

  private:
    QString m_heading;
    std::function<Content()> m_content;
    std::function<std::vector<Choice>()> m_choices;
    QMenu m_menu;
};

}  // namespace kesto
