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
    // The window is small: its pixels cost less to send over the socket than through shared
    // memory, whose every flush waits for the server to be done with the segment. Only the way
    // the pixels travel changes, not what is drawn or when.
    setenv("QT_XCB_NO_MITSHM", "1", 0);
    if (PlatformChosenByUser()) {
        return true;
    }
    if (!XServerAnswers()) {
        return false;
    }
    return setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;
}
