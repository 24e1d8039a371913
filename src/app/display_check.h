#pragma once

#include <string>

// Chooses which display the window goes to, before the application object exists: Qt's own
// failure to find one is an abort with a core dump. A Qt platform the user chose (QT_QPA_PLATFORM)
// is left alone. Otherwise Qt is told to use the X server on DISPLAY where one answers, since
// only X lets the window place itself at screen coordinates, and else the Wayland compositor on
// WAYLAND_DISPLAY (or wayland-0) where one answers, which places the window itself.
// Returns false when neither answers: no display to show the window on.
// Where no session bus is running, D-Bus is told not to start one (see display_check.cpp).
bool ChooseDisplayPlatform();

// The Qt platform chosen, where it is one that shows nothing on any screen (offscreen, minimal): the
// window and the boxes would wait there for a person who cannot see them. Empty otherwise.
std::string PlatformWithoutScreen();

// Qt's messages while the application object starts the platform are held back. Should the
// platform not start (QT_QPA_PLATFORM names a plugin that is not installed, or the plugin finds
// no display), Qt would abort with a core dump in the folder; instead one line on stderr says
// so and the process exits with code 2, with nothing converted.
void HoldQtMessagesWhilePlatformStarts();

// The platform has started: what was held back is passed on, and later messages go out as usual.
void PassOnQtMessages();
