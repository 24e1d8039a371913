#pragma once

// Where the progress window goes: its outer rectangle, caption and border included, centred on
// the primary screen. Plain integers, so the arithmetic can be checked without a screen.

inline constexpr int kFrameWidth = 480;
inline constexpr int kFrameHeight = 100;

struct ScreenRect
{
    int left;
    int top;
    int right;   // exclusive
    int bottom;  // exclusive

    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Each halving is a signed division that truncates toward zero, so a screen narrower than the
// frame gives a negative (or zero) left edge and the frame sticks out.
ScreenRect CentredFrameRect(int screenWidth, int screenHeight);
