#include "app/app_identity.h"
#include "app/descriptor_room.h"
#include "app/display_check.h"
#include "app/qt_translation.h"
#include "app/refusal.h"
#include "app/thread_room.h"
#include "app/transparency_app.h"
#include "batch/bitmap_walk.h"
#include "batch/stop_signals.h"
#include "bitmap/translated_text.h"

#include <cstdio>
#include <string>

namespace {

// For a start that cannot go on: the line on stderr, and the exit status 2.
int SayNothingWasConverted(const std::string& line)
{
    std::fprintf(stderr, "transparency: %s\n", line.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    InstallOwnTranslation();
    // The program converts the folder it is started in, and nothing else: an argument is most
    // likely a folder someone meant to have converted instead, or an option it does not have.
    // Nothing is begun yet, so a signal may end the refusal as it ends any command.
    if (argc > 1) {
        return RefuseToConvert(
            {Translated("Program", "no arguments are taken: this program converts the folder it is started in"),
             Translated("Program", "to convert named folders, run: transparency-in-folder FOLDER...")},
            Box::MayShow);
    }
    // Before anything else: a stop signal during start-up must not take its default action.
    WatchStopSignals();
    if (const std::string shortage = DescriptorShortage(); !shortage.empty()) {
        return SayNothingWasConverted(Translated("Program", "%1; nothing was converted.").Arg(shortage));
    }
    PrepareProcessForWalks();
    if (const std::string shortage = MakeRoomForThreads(); !shortage.empty()) {
        return SayNothingWasConverted(Translated("Program", "%1; nothing was converted.").Arg(shortage));
    }
    if (const std::string platform = PlatformWithoutScreen(); !platform.empty()) {
        return SayNothingWasConverted(
            Translated("Program", "the Qt platform '%1' shows no window, and its boxes would wait for nobody; "
                                  "nothing was converted (transparency-in-folder --no-window FOLDER converts "
                                  "without a window).")
                .Arg(platform));
    }
    if (!ChooseDisplayPlatform()) {
        return SayNothingWasConverted(Translated("Program", "no display to show the progress window on "
                                                            "(neither an X server on DISPLAY nor a Wayland "
                                                            "compositor on WAYLAND_DISPLAY answers); nothing was "
                                                            "converted (transparency-in-folder --no-window FOLDER "
                                                            "converts without a window)."));
    }
    EndByStopSignal();
    HoldQtMessagesWhilePlatformStarts();
    MakeDescriptorTableRoom();
    CTransparencyApp app(argc, argv);
    PassOnQtMessages();
    EndWhereAThreadCannotStart();
    PresentAsInstalledApplication();
    InstallQtTranslation(app);
    if (app.BeginWalkAndShowWindow() == 0) {
        return SayNothingWasConverted(
            Translated("Program", "the progress window could not be shown; nothing was converted."));
    }
    return app.ConvertFolderWhileShowing();
}
