#include <gtest/gtest.h>

#include <QApplication>

// The suite runs in its own private D-Bus session (tests/support/test_session.sh).
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
