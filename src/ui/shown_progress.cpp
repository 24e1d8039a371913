/*
 * Clamps the count into 0..maximum, maximum at least 1: 7 of 5 becomes 5 of 5.
 */
#include "ui/shown_progress.h"

#include <algorithm>

ProgressSetting ShownProgress(int processed, int total)
{
    const int maximum = std::max(total, 1);
    return {maximum, std::clamp(processed, 0, maximum)};
}
