// The batch core alone, without a window: converts the working directory the way the program
// does, stops the way it does at SIGINT, SIGTERM or SIGHUP, and says which files it could not
// convert. For timing against the whole program and for checks over sample folders.
#include "batch/bitmap_walk.h"
#include "batch/stop_signals.h"

#include <cstdio>

int main()
{
    WatchStopSignals();
    BitmapWalk walk;
    walk.ConvertFolderWithoutWindow();
    ReportUnconvertedFiles(stderr, walk.Unconverted());
    EndByStopSignal();
    return walk.Unconverted().empty() ? 0 : 1;
}
