#pragma once

#include <QString>

namespace kesto {

// Who the program is to its users and to the desktop. Users read the name
// "Mirelund": the main window's title, the dialogs' (the X11 window manager
// shows "Cài đặt — Mirelund"), the idle tray tooltip, the notifications'
// sender and the application a screen reader announces. The command, the desktop entry's file, the
// files and the folders stay "kesto"/"Kesto". Main thread (apply touches the application object).
class AppIdentity {
  public:
    static QString visibleName();
    // Qt's application name (folders of Qt's own), display name (the suffix
    // of dialog titles) and desktop file name; after the QApplication exists.
    static void apply();
};

}  // namespace kesto
