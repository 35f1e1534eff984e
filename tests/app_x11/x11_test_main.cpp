#include <gtest/gtest.h>

#include <QApplication>

// The suite runs on a private Xvfb display with the xcb platform
// (tests/support/test_session.sh --display xvfb).
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
