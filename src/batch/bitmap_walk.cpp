#include "batch/bitmap_walk.h"

#include "bitmap/move_transparent_to_zero.h"

std::int32_t g_processedCount = 0;
std::int32_t g_totalCount = 0;
SearchHandle g_listingHandle = kNoSearch;
SearchRecord g_listingRecord;
std::string g_currentName;

namespace {

constexpr const char* kBitmapPattern = "*.bmp";

}  // namespace

SearchHandle BeginBitmapWalk()
{
    g_processedCount = 0;
    g_totalCount = 0;

    const SearchHandle counting = FindFirstMatch(kBitmapPattern, g_listingRecord);
    if (counting != kNoSearch) {
        do {
            ++g_totalCount;
        } while (FindNextMatch(counting, g_listingRecord) == 0);
    }
    CloseSearch(counting);

    g_listingHandle = FindFirstMatch(kBitmapPattern, g_listingRecord);
    return g_listingHandle;
}

int ConvertNextBitmap()
{
    const std::string name = g_listingRecord.name.data();
    g_currentName = name;
    MoveTransparentToZero(name);
    ++g_processedCount;

    if (FindNextMatch(g_listingHandle, g_listingRecord) != 0) {
        CloseSearch(g_listingHandle);
        return 0;
    }
    return 1;
}
