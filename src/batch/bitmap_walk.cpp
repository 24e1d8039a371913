#include "batch/bitmap_walk.h"

#include "batch/name_on_one_line.h"
#include "batch/stop_signals.h"
#include "bitmap/path_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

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
    g_unconvertedFiles.clear();
    // A rewrite an earlier run left unfinished is settled before any other file is touched.
    RecoverRewritesCutShort(".");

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
    MoveTransparentToZeroInGroup(name);
    ++g_processedCount;

    if (FindNextMatch(g_listingHandle, g_listingRecord) != 0) {
        StopBitmapWalk();
        return 0;
    }
    return 1;
}

void ConvertFolderWithoutWindow(const std::function<void()>& afterEachStep)
{
    BeginBitmapWalk();
    while (StopSignal() == 0) {
        const int more = ConvertNextBitmap();
        if (afterEachStep) {
            afterEachStep();
        }
        if (more == 0) {
            return;
        }
    }
    StopBitmapWalk();
}

BitmapsLookedAt BitmapsAConversionWouldChange()
{
    BitmapsLookedAt looked;
    SearchRecord record;
    const SearchHandle search = FindFirstMatch(kBitmapPattern, record);
    for (int found = search != kNoSearch ? 0 : 1; found == 0; found = FindNextMatch(search, record)) {
        const std::string name = record.name.data();
        LookResult look = WouldConvert(name);
        if (look.wouldConvert) {
            looked.toConvert.push_back(name);
        } else if (look.failure) {
            looked.notLookedAt.push_back({name, std::move(*look.failure)});
        }
    }
    CloseSearch(search);
    // The order the directory lists them in changes from copy to copy: sorted, two runs compare.
    std::ranges::sort(looked.toConvert);
    std::ranges::sort(looked.notLookedAt, {}, &UnconvertedFile::name);
    return looked;
}

void StopBitmapWalk()
{
    CloseSearch(g_listingHandle);
    g_listingHandle = kNoSearch;
    EndRewrites();
}

void ReportUnconvertedFiles(std::FILE* stream, std::size_t first, const std::string& folder)
{
    for (const UnconvertedFile& file : std::span(g_unconvertedFiles).subspan(std::min(first, g_unconvertedFiles.size()))) {
        FileResult result = file.result;
        result.detail = result.detail.empty() ? std::string() : NameOnOneLine(result.detail);
        std::fprintf(stream, "%s: %s: %s\n", program_invocation_short_name, NameOnOneLine(PathIn(folder, file.name)).c_str(),
                     DescribeOutcome(result).c_str());
    }
}

bool AnyStopsEveryFolder()
{
    return std::ranges::any_of(g_unconvertedFiles, [](const UnconvertedFile& file) { return StopsEveryFolder(file.result.outcome); });
}
