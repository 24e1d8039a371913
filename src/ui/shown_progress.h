#pragma once

// What the progress bar is given for processed out of total. QProgressBar shows a busy
// animation for the range 0..0 and ignores a value outside its range, so an empty walk
// (0 of 0, position 1) and a position past the total are both shown as a still, full bar.
struct ProgressSetting
{
    int maximum;  // the range is 0..maximum
    int value;

    friend bool operator==(const ProgressSetting&, const ProgressSetting&) = default;
};

ProgressSetting ShownProgress(int processed, int total);
