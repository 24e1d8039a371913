// The batch core alone, without a window: converts the working directory the way the program
// does. For timing against the whole program and for checks over sample folders.
#include "batch/bitmap_walk.h"

int main()
{
    BeginBitmapWalk();
    while (ConvertNextBitmap() != 0) {
    }
    return 0;
}
