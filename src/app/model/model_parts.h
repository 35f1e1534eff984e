#pragma once

namespace kesto {

class AfterDownload;
class AppModel;
class BackgroundWork;
class DesktopServices;
class DownloadManager;
class Executor;
class InterfaceState;
class Intake;
class Toasts;
class Undo;
class VisibleList;

// The application model's parts as boot hands them to the views. A view
// keeps the ones it reads and acts through and includes only their headers,
// so that a change to one part rebuilds only its users. References into the
// model, valid while it lives; main thread, as the parts themselves.
struct ModelParts {
    // The item actions that span parts (open, reveal, restart, remove to
    // the trash, open the schedule), the usage counts and the clipboard's
    // watch, made when the model starts.
    AppModel& model;
    DownloadManager& manager;
    Executor& executor;
    // Where views run their slow work.
    BackgroundWork& background;
    DesktopServices& desktop;
    VisibleList& list;
    InterfaceState& ui;
    Toasts& toasts;
    Intake& intake;
    AfterDownload& afterDownload;
    Undo& undo;
};

}  // namespace kesto
