#include "app/app_identity.h"
#include "app/descriptor_room.h"
#include "app/display_check.h"
#include "app/qt_translation.h"
#include "app/refusal.h"
#include "app/thread_room.h"
#include "app/transparency_app.h"
#include "batch/stop_signals.h"
#include "bitmap/move_transparent_to_zero.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // The program converts the folder it is started in, and nothing else: an argument is most
    // likely a folder someone meant to have converted instead, or an option it does not have.
    // Nothing is begun yet, so a signal may end the refusal as it ends any command.
    if (argc > 1) {
        return RefuseToConvert({"no arguments are taken: this program converts the folder it is started in",
                                "to convert named folders, run: transparency-in-folder FOLDER..."});
    }
    // Before anything else: a stop signal during start-up must not take its default action.
    WatchStopSignals();
    if (const std::string shortage = DescriptorShortage(); !shortage.empty()) {
        std::fprintf(stderr, "transparency: %s; nothing was converted.\n", shortage.c_str());
        return 2;
    }
    PrepareProcessForRewrites();
    if (const std::string shortage = MakeRoomForThreads(); !shortage.empty()) {
        std::fprintf(stderr, "transparency: %s; nothing was converted.\n", shortage.c_str());
        return 2;
    }
    if (const std::string platform = PlatformWithoutScreen(); !platform.empty()) {
        std::fprintf(stderr,
                     "transparency: the Qt platform '%s' shows no window, and its boxes would wait for nobody; "
                     "nothing was converted (transparency-in-folder --no-window FOLDER converts without a window).\n",
                     platform.c_str());
        return 2;
    }
    if (!SettleOnDisplay()) {
        std::fputs("transparency: no display to show the progress window on (neither an X server on DISPLAY "
                   "nor a Wayland compositor on WAYLAND_DISPLAY answers); nothing was converted.\n",
                   stderr);
        return 2;
    }
    EndByStopSignal();
    HoldQtMessagesWhilePlatformStarts();
    CTransparencyApp app(argc, argv);
    PassOnQtMessages();
    EndWhereAThreadCannotStart();
    PresentAsInstalledApplication();
    InstallQtTranslation(app);
    if (app.BeginWalkAndShowWindow() == 0) {
        std::fputs("transparency: the progress window could not be shown; nothing was converted.\n",
                   stderr);
        return 2;
    }
    return app.ConvertFolderWhileShowing();
}
