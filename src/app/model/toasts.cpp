/*
 * Keeps one toast, one timer handle and two slots for what the button runs. say, offer and
 * offerKept each replace the toast, cancel the old timer and leave at most one slot armed. The
 * slot offer fills works only while the toast with its ID is showing, whereas the one offerKept
 * fills needs no toast; toastAction tries them in that order.
 */
#include "app/model/toasts.h"

#include <algorithm>
#include <chrono>

namespace kesto {

Toasts::Toasts(Executor& main, QObject* parent) : QObject(parent), m_executor(main) {}

Toasts::~Toasts() {
    m_lifetime.end();
    m_toastTask.cancel();
}

void Toasts::setToast(std::optional<Toast> value) {
    if (m_toast == value) {
        return;
    }
    m_toast = std::move(value);
    Q_EMIT toastChanged();
}

void Toasts::say(Toast::Kind kind, std::string text) {
    setToast(Toast{kind, std::move(text), std::nullopt, std::nullopt});
    m_toastHandler.reset();
    m_kept = nullptr;
    // Saying the same text twice sends no second signal, yet the time starts anew. The callback
    // below hides whatever is showing, so the next toast has to cancel it.
    m_toastTask.cancel();
    const auto wait =
        kind == Toast::Kind::error ? std::chrono::seconds(10) : std::chrono::seconds(6);
    m_toastTask = m_executor.after(wait, m_lifetime.guard([this] { setToast(std::nullopt); }));
}

void Toasts::offer(Toast::Kind kind, std::string text, std::string action,
                   std::optional<double> seconds, std::function<void()> handler) {
    const Uuid actionID = Uuid::make();
    m_toastTask.cancel();
    m_kept = nullptr;
    setToast(Toast{kind, std::move(text), std::move(action), actionID});
    m_toastHandler = std::make_pair(actionID, std::move(handler));
    if (seconds) {
        // A negative wait counts as zero: -2.0 gives 0 s.
        hideAfter(std::chrono::duration_cast<Duration>(
                      std::chrono::duration<double>(std::max(0.0, *seconds))),
                  actionID);
    }
}

void Toasts::offerKept(Toast::Kind kind, std::string text, std::optional<std::string> action,
                       Duration wait, std::function<void()> handler) {
    m_toastTask.cancel();
    m_toastHandler.reset();
    const Uuid actionID = Uuid::make();
    // The ID is set even without a button, because hideAfter tells toasts apart by it.
    setToast(Toast{kind, std::move(text), std::move(action), actionID});
    m_kept = std::move(handler);
    hideAfter(wait, actionID);
}

void Toasts::hideAfter(Duration wait, const Uuid& actionID) {
    m_toastTask = m_executor.after(wait, m_lifetime.guard([this, actionID] {
        // A later toast has its own time: this one's timer leaves it alone.
        if (m_toast && m_toast->actionID == actionID) {
            setToast(std::nullopt);
            m_kept = nullptr;
        }
    }));
}

void Toasts::toastAction() {
    // The slot is emptied and the toast hidden before the handler runs, so a toast raised by the
    // handler keeps its own action and timer.
    auto handler = std::move(m_toastHandler);
    m_toastHandler.reset();
    if (handler && m_toast && m_toast->actionID == handler->first) {
        setToast(std::nullopt);
        m_toastTask.cancel();
        if (handler->second) {
            handler->second();
        }
        return;
    }
    auto kept = std::move(m_kept);
    m_kept = nullptr;
    setToast(std::nullopt);
    if (kept) {
        kept();
    }
}

void Toasts::withdraw(const std::string& text) {
    if (m_toast && m_toast->text == text) {
        setToast(std::nullopt);
        m_toastTask.cancel();
    }
}

}  // namespace kesto
