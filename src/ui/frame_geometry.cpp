/*
 * Centres the fixed-size frame: a 1920 x 1080 screen gives 720, 490, 1200, 590.
 */
#include "ui/frame_geometry.h"

ScreenRect CentredFrameRect(int screenWidth, int screenHeight)
{
    const int left = (screenWidth - kFrameWidth) / 2;
    const int top = (screenHeight - kFrameHeight) / 2;
    return {left, top, left + kFrameWidth, top + kFrameHeight};
}
