// The application's tests share one QApplication on Qt's offscreen platform, unless a test
// environment names another platform. Preferences go to a folder of the run's own, never to
// the account's ~/.config.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include "OrvixAppearance.hpp"
#include "TestSupport.hpp"

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    orvix::testing::TemporaryDirectory preferences("zorvane-preferences");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(preferences.path().string()));
    QCoreApplication::setOrganizationName(QStringLiteral("Zorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("ZorvaneAppTests"));
    QApplication application(argc, argv);
    orvix::OrvixAppearance::apply(orvix::Appearance::light);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
