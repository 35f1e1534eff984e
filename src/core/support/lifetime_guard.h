#pragma once

#include <memory>
#include <utility>

namespace kesto {

// Tells a callback whether its owner still lives: timers, posted tasks and
// answers from services that outlive the object that asked for them. The
// owner keeps a guard as its last member (so that it goes first) and hands
// out callbacks made through it; once the owner is gone, or has ended the
// guard at the start of its destructor, they do nothing.
//
// Threads: a guarded callback checks and runs in one step, so it must run on
// the thread that destroys the owner (the main thread, for the application's
// parts and the download manager). Callbacks and watches may be copied and
// carried through any thread.
class LifetimeGuard {
  public:
    // A copyable view of the guard, for a callback that checks more than
    // once or that must do something else when its owner is gone.
    class Watch {
      public:
        explicit operator bool() const { return !m_token.expired(); }

      private:
        friend class LifetimeGuard;
        explicit Watch(const std::shared_ptr<const void>& token) : m_token(token) {}
        std::weak_ptr<const void> m_token;
    };

    LifetimeGuard() = default;
    // The owner's `this` does not follow a copy or a move.
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    Watch watch() const { return Watch(m_token); }

    // `callback` wrapped to run only while the guard lives; what it returns
    // is dropped. Like std::function, the wrapper calls even a mutable
    // callback through a const reference.
    template <typename Callback>
    class Guarded {
      public:
        Guarded(Watch alive, Callback callback)
            : m_alive(std::move(alive)), m_callback(std::move(callback)) {}
        template <typename... Args>
        void operator()(Args&&... args) const {
            if (m_alive) {
                m_callback(std::forward<Args>(args)...);
            }
        }

      private:
        Watch m_alive;
        mutable Callback m_callback;
    };
    template <typename Callback>
    Guarded<Callback> guard(Callback callback) const {
        return Guarded<Callback>(watch(), std::move(callback));
    }

    // Ends the guard early, for an owner whose teardown could run its own
    // callbacks.
    void end() { m_token.reset(); }

  private:
    std::shared_ptr<const void> m_token = std::make_shared<char>();
};

}  // namespace kesto
