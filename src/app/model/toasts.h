#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/model/toast.h"
#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"
#include "core/support/uuid.h"

namespace kesto {

// The one in-window message at a time: what it says, how long it stays, and
// what its button does. A new toast replaces the one shown, its timer and
// its action.
//
// Main thread only; timers run on the executor given. `toast` notifies
// through its signal only when the new value differs.
class Toasts : public QObject {
    Q_OBJECT

  public:
    // `main` outlives the toasts.
    explicit Toasts(Executor& main, QObject* parent = nullptr);
    ~Toasts() override;

    const std::optional<Toast>& toast() const { return m_toast; }
    void setToast(std::optional<Toast> value);

    // A message without a button, gone after 6 s (an error after 10 s).
    void say(Toast::Kind kind, std::string text);
    // A message with a button that runs `handler`; it stays until replaced
    // unless `seconds` is given.
    void offer(Toast::Kind kind, std::string text, std::string action,
               std::optional<double> seconds, std::function<void()> handler);
    // A message whose action stays armed after it is closed, until another
    // toast or the end of `wait` disarms it; `action` names its button, when
    // it has one.
    void offerKept(Toast::Kind kind, std::string text, std::optional<std::string> action,
                   Duration wait, std::function<void()> handler);
    // The toast's button.
    void toastAction();
    // The toast bar's close button: hides the toast, leaves its handler.
    void closeToast() { setToast(std::nullopt); }
    // Hides the toast, and its timer, when it still says `text`.
    void withdraw(const std::string& text);

  Q_SIGNALS:
    void toastChanged();

  private:
    // Hides the toast with this action once `wait` is over.
    void hideAfter(Duration wait, const Uuid& actionID);

    Executor& m_executor;
    std::optional<Toast> m_toast;
    TimerHandle m_toastTask;
    std::optional<std::pair<Uuid, std::function<void()>>> m_toastHandler;
    // What offerKept() armed: runs on the button while no other toast came.
    std::function<void()> m_kept;
    // Callbacks handed to timers check this before they touch the toasts.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
