#pragma once

#include <QColor>
#include <QProxyStyle>

class QAction;
class QMenu;
class QPalette;

namespace kesto {

// Draws what a menu's entries carry that the platform style draws otherwise
// or not at all:
// - an entry marked destructive (it deletes the user's files) is written in
//   the theme's error colour, except while highlighted, where the
//   highlight's own text colour keeps it readable;
// - of an exclusive choice (a checkable entry of an exclusive action group)
//   only the entry in force carries a mark, the check mark that the other
//   choice menus show in their icon column; the rest show nothing, where
//   styles would draw a radio button on each.
//
// Main thread only. One style serves every menu of the process; it lives as
// long as the application object.
class MenuStyle : public QProxyStyle {
    Q_OBJECT

  public:
    static void setDestructive(QAction& action);
    static bool isDestructive(const QAction& action);
    // Has `menu` draw its entries' roles.
    static void apply(QMenu& menu);
    // The colour of a destructive entry's text in `palette`.
    static QColor destructiveColor(const QPalette& palette);

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

  private:
    MenuStyle() = default;
};

}  // namespace kesto
