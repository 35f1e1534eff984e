#pragma once

#include <functional>
#include <string>

namespace kesto {

class AppModel;

// The actions other programs can ask of the running application (the
// command-line verbs and the launcher's shortcuts): add a link, pause or
// resume everything, tell the status. Each answers with a short text and a
// code: 0 done, 2 duplicate, 1 failed. None shows a toast or a notification.
namespace AppIntents {

struct Answer {
    int code = 0;
    std::string text;
};
using Done = std::function<void(Answer)>;

// Adds the link as written (probing it first); answers once that is over,
// or after 100 seconds that the link is listed and still being probed.
void addLink(AppModel& model, const std::string& link, Done done);
Answer pauseAll(AppModel& model);
Answer resumeAll(AppModel& model);
Answer status(AppModel& model);

// Runs one verb of the single-instance socket: "add" with its link,
// "pause-all", "resume-all" or "status".
void perform(AppModel& model, const std::string& verb, const std::string& argument, Done done);

}  // namespace AppIntents

}  // namespace kesto
