#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

namespace kesto::shots {

// Where and how one run takes its pictures.
struct ShotEnv {
    QString outDir;
    QString lang;  // "vi" or "en"
    bool dark = false;
    // Saves the widget as OUT/NAME-LANG-THEME.png (grabbed offscreen).
    void save(QWidget& widget, const QString& name) const;
};

using ShotFn = std::function<void(const ShotEnv&)>;

// Registers a group of pictures under a name; files register themselves with
// a static KESTO_SHOT(name) { ... } block.
bool registerShot(const std::string& name, ShotFn fn);

}  // namespace kesto::shots

#define KESTO_SHOT_CAT2(a, b) a##b
#define KESTO_SHOT_CAT(a, b) KESTO_SHOT_CAT2(a, b)
#define KESTO_SHOT(name)                                                                  \
    static void KESTO_SHOT_CAT(kestoShot_, name)(const ::kesto::shots::ShotEnv&);         \
    [[maybe_unused]] static const bool KESTO_SHOT_CAT(kestoShotRegistered_, name) =       \
        ::kesto::shots::registerShot(#name, KESTO_SHOT_CAT(kestoShot_, name));           \
    static void KESTO_SHOT_CAT(kestoShot_, name)([[maybe_unused]] const ::kesto::shots::ShotEnv& env)
