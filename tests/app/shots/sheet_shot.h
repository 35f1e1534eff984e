#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "core/model/localization.h"
#include "shots/shots.h"
#include "support/model_harness.h"

namespace kesto::shots {

// What every picture of a sheet, a settings page or a menu starts from: a
// model with its real manager, speaking the picture's language.
struct SheetShot {
    // The harness speaks Vietnamese; the language below, made after it, wins
    // while the picture is taken.
    test::ModelHarness h;
    ScopedLanguage language;

    explicit SheetShot(const ShotEnv& env);
};

// Lets queued events run for a while (real time: pictures only).
void settle(int ms = 60);
// Ends every animation under `root` where it would stop, so that a picture
// shows the settled look.
void finishAnimations(QObject& root);
// A queued item of `total` bytes (none: size unknown) with `received` done.
DownloadItem withProgress(const test::ModelHarness& h, const std::string& name,
                          std::optional<int64_t> total, int64_t received);

}  // namespace kesto::shots
