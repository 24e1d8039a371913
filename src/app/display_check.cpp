#include "app/display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

bool PlatformChosenByUser()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform != nullptr && *platform != '\0';
}

bool XServerAnswers()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);  // also frees a connection in error
    return answers;
}

}  // namespace

bool SettleOnDisplay()
{
    if (PlatformChosenByUser()) {
        return true;
    }
    if (!XServerAnswers()) {
        return false;
    }
    return setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;
}
