#include "batch/bitmap_walk.h"

#include "batch/name_on_one_line.h"
#include "batch/stop_signals.h"
#include "bitmap/path_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <span>

std::int32_t g_processedCount = 0;
std::int32_t g_totalCount = 0;
SearchHandle g_listingHandle = kNoSearch;
SearchRecord g_listingRecord;
std::string g_currentName;

namespace {

constexpr const char* kBitmapPattern = "*.bmp";

struct Step
{
    bool more = false;
    std::string name;
    FileResult result;
};

Step ConvertNext()
{
    Step step{.more = false, .name = g_listingRecord.name.data(), .result = {}};
    g_currentName = step.name;
    step.result = MoveTransparentToZeroInGroup(step.name);
    ++g_processedCount;
    step.more = FindNextMatch(g_listingHandle, g_listingRecord) == 0;
    if (!step.more) {
        StopBitmapWalk();
    }
    return step;
}

// A file that counted as converted at its step may still fail at its group's sync, and is named then.
WalkSummary Summarised(const std::vector<Step>& steps)
{
    std::set<std::string> named;
    for (const UnconvertedFile& file : g_unconvertedFiles) {
        named.insert(file.name);
    }
    WalkSummary summary;
    for (const Step& step : steps) {
        if (step.name.empty()) {
            continue;  // the one step of a folder with nothing to list
        }
        const Outcome outcome = named.contains(step.name) ? Outcome::WriteFailed : step.result.outcome;
        if (outcome == Outcome::Converted) {
            summary.converted.push_back(step.name);
        } else if (outcome == Outcome::AlreadyAtZero) {
            ++summary.alreadyAtZero;
        } else if (outcome == Outcome::NotConvertible) {
            ++summary.notBitmaps;
        } else {
            ++summary.failed;
        }
    }
    return summary;
}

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
    return ConvertNext().more ? 1 : 0;
}

WalkSummary ConvertFolderWithoutWindow(const std::function<void()>& afterEachStep)
{
    std::vector<Step> steps;
    BeginBitmapWalk();
    while (StopSignal() == 0) {
        steps.push_back(ConvertNext());
        if (afterEachStep) {
            afterEachStep();
        }
        if (!steps.back().more) {
            return Summarised(steps);
        }
    }
    StopBitmapWalk();
    return Summarised(steps);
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
