/*
 * Runs the registered picture groups from the command line and holds the registry and the saving
 * code they use. The groups register before main starts; main then sets up the platform, style,
 * palette and language, and calls the chosen groups one after another in the same process.
 * Application-wide changes made by a group therefore last into the next one unless it undoes them.
 */
#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>
#include <cstdio>
#include <map>

#include "core/model/localization.h"
#include "shots/shots.h"

namespace kesto::shots {
namespace {

// Groups register while static objects are being set up, in no fixed order between source files. A
// static inside the function is made on first use, so the map exists for whichever comes first.
std::map<std::string, ShotFn>& registry() {
    static std::map<std::string, ShotFn> shots;
    return shots;
}

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x24, 0x24, 0x27));
    p.setColor(QPalette::WindowText, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1e));
    p.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2d));
    p.setColor(QPalette::Text, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x37));
    p.setColor(QPalette::ButtonText, QColor(0xec, 0xec, 0xee));
    p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    p.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4a));
    p.setColor(QPalette::Highlight, QColor(0x7c, 0x5c, 0xff));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(0x33, 0x33, 0x37));
    p.setColor(QPalette::ToolTipText, QColor(0xec, 0xec, 0xee));
    // Disabled controls must look disabled in the dark pictures too.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(0x6e, 0x6e, 0x73));
    }
    return p;
}

}  // namespace

bool registerShot(const std::string& name, ShotFn fn) {
    // A second group with the same name replaces the first. The map is sorted, so groups run in
    // order of name, not of registration.
    registry()[name] = std::move(fn);
    return true;
}

void ShotEnv::save(QWidget& widget, const QString& name) const {
    widget.ensurePolished();
    // Pending layout and paint work is done first, so the grab shows the widget's current state.
    QApplication::processEvents();
    const QString file = QDir(outDir).filePath(
        QStringLiteral("%1-%2-%3.png")
            .arg(name, lang, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    if (!widget.grab().save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    } else {
        std::printf("%s\n", qPrintable(file));
    }
}

}  // namespace kesto::shots

// kesto_shots OUT_DIR LANG(vi|en) THEME(light|dark) [NAME...]
int main(int argc, char** argv) {
    using namespace kesto;
    // Qt picks its platform when the application object is made, so this comes before it. A
    // platform that is already set is kept; an empty or unset one becomes offscreen.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Counted after QApplication has taken its own options out of argc and argv.
    if (argc < 4) {
        std::fprintf(stderr, "usage: kesto_shots OUT_DIR vi|en light|dark [NAME...]\n");
        return 2;
    }
    shots::ShotEnv env{QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                       std::string(argv[3]) == "dark"};
    QDir().mkpath(env.outDir);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (env.dark) {
        QApplication::setPalette(shots::darkPalette());
    }
    ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                             : Language::english);
    int ran = 0;
    for (const auto& [name, fn] : shots::registry()) {
        // With no names given, argc is 4 and all groups run. Otherwise a group runs if its exact
        // name is listed, so a misspelled name runs nothing and shows only in the final count.
        bool wanted = argc == 4;
        for (int i = 4; i < argc; ++i) {
            wanted = wanted || name == argv[i];
        }
        if (wanted) {
            fn(env);
            ++ran;
        }
    }
    std::fprintf(stderr, "%d shot groups\n", ran);
    return 0;
}
