/*
 * Keeps a pill's face and its menu in step with a setting that lives elsewhere. The content
 * function feeds the face at construction and at each showCurrent(), and the choices function
 * feeds the menu, which is emptied and refilled on aboutToShow. Picking an entry runs its choose
 * function and does not itself refresh the face.
 */
#include "app/kit/choice_pill.h"

#include "app/kit/symbols.h"

namespace kesto {

ChoicePill::ChoicePill(std::string icon, QString heading, std::function<Content()> content,
                       std::function<std::vector<Choice>()> choices, QWidget* parent)
    : QuickPill(std::move(icon), parent),
      m_heading(std::move(heading)),
      m_content(std::move(content)),
      m_choices(std::move(choices)) {
    setMenu(&m_menu);
    connect(&m_menu, &QMenu::aboutToShow, this, &ChoicePill::rebuildMenu);
    showCurrent();
}

void ChoicePill::showCurrent() {
    const Content now = m_content();
    setContent(now.text, now.on);
}

void ChoicePill::rebuildMenu() {
    m_menu.clear();
    if (!m_heading.isEmpty()) {
        m_menu.addSection(m_heading);
    }
    const QColor ink = palette().color(QPalette::Text);
    // The returned vector lives until the loop ends, so each choose can be moved out of it.
    for (Choice& choice : m_choices()) {
        const std::string_view symbol =
            choice.current ? std::string_view("checkmark") : std::string_view(choice.symbol);
        QAction* action = m_menu.addAction(choice.title);
        if (!symbol.empty()) {
            action->setIcon(QIcon(Symbols::pixmap(symbol, 16, ink, devicePixelRatioF())));
        }
        // Chosen again also when it is the current value: the owner's setter
        // may do more than store it.
        connect(action, &QAction::triggered, this, std::move(choice.choose));
    }
}

}  // namespace kesto
