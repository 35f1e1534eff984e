#pragma once

namespace kesto {

class UsageCounter;
class UserDefaults;

// Notices a start after a run that did not end cleanly (a crash, a forced
// quit, a power loss) and counts it. A flag in the user defaults is set at
// start and cleared at a clean exit, so a run that never clears it leaves it
// set for the next start to find. Linux has no system crash or hang reports
// to subscribe to, so the flag is all there is.
class CrashWatch {
  public:
    static constexpr const char* runActiveKey = "QKRunActive";

    CrashWatch(UserDefaults& defaults, UsageCounter& counter);

    // On the standard defaults and the shared counter.
    static CrashWatch& shared();

    // Counts "app.unclean" when the previous run left the flag set, then sets
    // it. Runs once per watch; later calls do nothing. Main thread.
    void start();
    // Clears the flag; called when the application quits normally.
    void cleanExit();

  private:
    UserDefaults& m_defaults;
    UsageCounter& m_counter;
    bool m_started = false;
};

}  // namespace kesto
