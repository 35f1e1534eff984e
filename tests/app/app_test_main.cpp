#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Every app suite shares one QApplication on the offscreen platform, with a
// desktop's screen.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM",
           "offscreen:configfile=" KESTO_SOURCE_DIR "/tests/app/offscreen_screen.json", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
