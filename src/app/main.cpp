#include "app/display_check.h"
#include "app/qt_translation.h"
#include "app/transparency_app.h"
#include "batch/stop_signals.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Before anything else: a stop signal during start-up must not take its default action.
    WatchStopSignals();
    if (!SettleOnDisplay()) {
        std::fputs("transparency: no display to show the progress window on "
                   "(DISPLAY is unset or no X server answers there); nothing was converted.\n",
                   stderr);
        return 2;
    }
    EndByStopSignal();
    HoldQtMessagesWhilePlatformStarts();
    CTransparencyApp app(argc, argv);
    PassOnQtMessages();
    InstallQtTranslation(app);
    if (app.BeginWalkAndShowWindow() == 0) {
        std::fputs("transparency: the progress window could not be shown; nothing was converted.\n",
                   stderr);
        return 2;
    }
    return app.ConvertFolderWhileShowing();
}
