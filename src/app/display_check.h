#pragma once

// Settles which display the window goes to, before the application object exists: Qt's own
// failure to find one is an abort with a core dump. A Qt platform the user chose (QT_QPA_PLATFORM)
// is left alone; otherwise an X server must answer on DISPLAY, and Qt is told to use it, since
// the window is placed at screen coordinates, which only X lets a client choose.
// Returns false when there is no display to show the window on.
bool SettleOnDisplay();
