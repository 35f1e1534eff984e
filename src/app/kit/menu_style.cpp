/*
 * Adjusts a menu entry's style option and then leaves the drawing to the base style. Actions are
 * marked through a dynamic property, apply() gives a menu the one shared style, and drawControl()
 * reads the property back at paint time, so marking may come before or after apply().
 */
#include "app/kit/menu_style.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionMenuItem>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

namespace {

constexpr const char* destructiveProperty = "destructive";

}  // namespace

void MenuStyle::setDestructive(QAction& action) {
    action.setProperty(destructiveProperty, true);
}

bool MenuStyle::isDestructive(const QAction& action) {
    return action.property(destructiveProperty).toBool();
}

void MenuStyle::apply(QMenu& menu) {
    static QPointer<MenuStyle> shared;
    // QWidget::setStyle() takes no ownership, so the application object owns the style. The
    // QPointer turns null when that object deletes it, and a later apply() makes a new one.
    if (!shared) {
        shared = new MenuStyle;
        // Freed with the application, after every menu is gone.
        shared->setParent(QCoreApplication::instance());
    }
    menu.setStyle(shared);
}

QColor MenuStyle::destructiveColor(const QPalette&) {
    // The error red reads on light and dark menus alike.
    return Theme::bad();
}

void MenuStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    const auto* menu = qobject_cast<const QMenu*>(widget);
    if (element != CE_MenuItem || !item || !menu) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    QStyleOptionMenuItem drawn(*item);
    const bool selected = (item->state & State_Selected) && (item->state & State_Enabled);
    if (item->checkType == QStyleOptionMenuItem::Exclusive) {
        // As not checkable, the entry gets no mark from the base style; the check mark goes into
        // the icon instead, replacing any icon the entry had.
        drawn.checkType = QStyleOptionMenuItem::NotCheckable;
        drawn.checked = false;
        if (item->checked) {
            const QColor ink =
                item->palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            const int side = proxy()->pixelMetric(PM_SmallIconSize, option, widget);
            drawn.icon = QIcon(Symbols::pixmap("checkmark", side, ink, ratio));
        }
    }
    // The option names no action: the entry is the one drawn at its place.
    const QAction* action = menu->actionAt(item->rect.center());
    if (action && isDestructive(*action) && !selected && (item->state & State_Enabled)) {
        const QColor color = destructiveColor(item->palette);
        // Styles differ in which of these roles they take the text colour from, so all three are
        // set. The Disabled group is left alone, as disabled entries do not get here.
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
                drawn.palette.setColor(group, role, color);
            }
        }
    }
    QProxyStyle::drawControl(element, &drawn, painter, widget);
}

}  // namespace kesto
