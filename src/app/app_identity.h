#pragma once

// Names the running program by the installed desktop entry's id, which a Wayland compositor takes
// as the app id to find the entry and its icon by, and gives its windows and boxes the package's
// icon: the one installed in the icon theme, else the one built into the program. Called once the
// application object exists.
void PresentAsInstalledApplication();
