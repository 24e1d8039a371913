/*
 * Keeps one QApplication and its temporary folder in two globals between the start and stop calls,
 * and compares images pixel by pixel for the drawing tests.
 */
#include "offscreen_app.h"

#include "support/temp_folder.h"

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<TempFolder> g_home;
std::unique_ptr<QApplication> g_app;

}  // namespace

void StartOffscreenApplication()
{
    // The environment has to be set before the QApplication is constructed, since Qt picks its
    // platform plugin then.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_home = std::make_unique<TempFolder>();
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        setenv(variable, g_home->Path().c_str(), 1);
    }
    // QApplication keeps references to argc and argv, so they are static to outlive this call.
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    g_app = std::make_unique<QApplication>(argc, argv);
}

void StopOffscreenApplication()
{
    // The application goes first, while the folder its variables point to still exists.
    g_app.reset();
    g_home.reset();
}

testing::AssertionResult SamePixels(const QImage& actual, const QImage& expected)
{
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure() << "sizes differ: " << actual.width() << "x" << actual.height()
                                           << " and " << expected.width() << "x" << expected.height();
    }
    int differing = 0;
    QPoint first;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            // The counter is raised only for a differing pixel, so first keeps the earliest one in
            // row order.
            if (actual.pixel(x, y) != expected.pixel(x, y) && differing++ == 0) {
                first = QPoint(x, y);
            }
        }
    }
    if (differing == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << differing << " pixels differ, the first at (" << first.x() << ", "
                                       << first.y() << "): " << std::hex << actual.pixel(first) << " instead of "
                                       << expected.pixel(first);
}
