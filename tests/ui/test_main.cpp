// Runs the user-interface tests with a QGuiApplication on the offscreen platform, so that models,
// widgets and the clipboard work without a display. The test's thread is the main thread.
//
// The time zone is fixed at UTC+05:45 so that a time shown in UTC instead of local time, or off by
// whole hours, fails the tests on any machine.
#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "KRT-05:45");
    QGuiApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
