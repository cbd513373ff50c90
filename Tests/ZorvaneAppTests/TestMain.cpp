// The application's tests share one QApplication on Qt's offscreen platform, unless a test
// environment names another platform (a virtual X display for screenshots).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
