/*
 * Walks the "*.bmp" entries of the working directory and converts them one per step, for a caller
 * that shows each step or for a run with no window. Beginning the walk loads the first name into
 * the listing record; each step handles the name held there and then loads the next, so it knows
 * at once whether another follows. Converted files reach the disk in groups, so the failures are
 * complete only once the walk is stopped. The free functions undo, preview and report without a
 * walk.
 */
#include "batch/bitmap_walk.h"

#include "batch/name_on_one_line.h"
#include "batch/stop_signals.h"
#include "bitmap/path_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

namespace {

constexpr const char* kBitmapPattern = "*.bmp";

}  // namespace

BitmapWalk::~BitmapWalk()
{
    StopBitmapWalk();
}

BitmapWalk::Step BitmapWalk::ConvertNext()
{
    // The name is copied here because advancing the listing overwrites the record.
    Step step{.more = false, .listed = m_listing.IsOpen(), .name = m_listingRecord.name.data(), .result = {}};
    m_currentName = step.name;
    // A folder with nothing to list still takes its one step, which has no file to convert.
    if (step.listed) {
        step.result = m_conversion.MoveTransparentToZeroInGroup(step.name);
    }
    // The single step of an empty folder is counted too: processed becomes 1 while the total stays
    // 0.
    ++m_processedCount;
    step.more = m_listing.FindNextMatch(m_listingRecord) == 0;
    if (!step.more) {
        // Syncs the last group before the step returns, so a caller that sees no more entries can
        // read the final failures.
        StopBitmapWalk();
    }
    return step;
}

// A file that counted as converted at its step may still fail at its group's sync, and is named then.
WalkSummary BitmapWalk::Summarised(const std::vector<Step>& steps) const
{
    // Needs the walk stopped first, or failures of the last group's sync would be absent from this
    // set.
    std::set<std::string> named;
    for (const UnconvertedFile& file : Unconverted()) {
        named.insert(file.name);
    }
    WalkSummary summary;
    for (const Step& step : steps) {
        if (!step.listed) {
            continue;
        }
        // Being named overrides the step's own result: of three steps that came out converted, one
        // named later gives two converted and one failed.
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

const DirectorySearch& BitmapWalk::BeginBitmapWalk()
{
    // A rewrite an earlier run left unfinished is settled before any other file is touched.
    m_conversion.RecoverRewritesCutShort(".");

    DirectorySearch counting = DirectorySearch::FindFirstMatch(kBitmapPattern, m_listingRecord);
    if (counting.IsOpen()) {
        do {
            ++m_totalCount;
        } while (counting.FindNextMatch(m_listingRecord) == 0);
    }

    // Counting ran its search to the end and left the last match in the record; a second search
    // puts the first match back.
    m_listing = DirectorySearch::FindFirstMatch(kBitmapPattern, m_listingRecord);
    return m_listing;
}

int BitmapWalk::ConvertNextBitmap()
{
    return ConvertNext().more ? 1 : 0;
}

WalkSummary BitmapWalk::ConvertFolderWithoutWindow(const std::function<void()>& afterEachStep)
{
    std::vector<Step> steps;
    BeginBitmapWalk();
    // Checked only between steps, so a file already begun is finished; a signal before the first
    // step gives an empty summary.
    while (StopSignal() == 0) {
        steps.push_back(ConvertNext());
        if (afterEachStep) {
            afterEachStep();
        }
        if (!steps.back().more) {
            return Summarised(steps);
        }
    }
    // Reached only after a signal: the open group must be synced before the summary reads the
    // failures.
    StopBitmapWalk();
    return Summarised(steps);
}

void BitmapWalk::StopBitmapWalk()
{
    m_listing = DirectorySearch();
    m_conversion.EndRewrites();
}

void PrepareProcessForWalks()
{
    PrepareProcessForRewrites();
}

FolderUndo UndoConversionsInFolder(std::string stateHome)
{
    FolderConversion conversion(std::move(stateHome));
    const UndoCount count = conversion.UndoConversions(".");
    return {.count = count, .unconverted = conversion.Unconverted()};
}

BitmapsLookedAt BitmapsAConversionWouldChange()
{
    BitmapsLookedAt looked;
    SearchRecord record;
    DirectorySearch search = DirectorySearch::FindFirstMatch(kBitmapPattern, record);
    for (int found = search.IsOpen() ? 0 : 1; found == 0; found = search.FindNextMatch(record)) {
        const std::string name = record.name.data();
        LookResult look = WouldConvert(name);
        if (look.wouldConvert) {
            // An entry that would not change and gave no failure goes in neither list.
            looked.toConvert.push_back(name);
        } else if (look.failure) {
            looked.notLookedAt.push_back({name, std::move(*look.failure)});
        }
    }
    // The order the directory lists them in changes from copy to copy: sorted, two runs compare.
    std::ranges::sort(looked.toConvert);
    std::ranges::sort(looked.notLookedAt, {}, &UnconvertedFile::name);
    return looked;
}

void ReportUnconvertedFiles(std::FILE* stream, std::span<const UnconvertedFile> files, const std::string& folder)
{
    for (const UnconvertedFile& file : files) {
        FileResult result = file.result;
        result.detail = result.detail.empty() ? std::string() : NameOnOneLine(result.detail);
        std::fprintf(stream, "%s: %s: %s\n", program_invocation_short_name, NameOnOneLine(PathIn(folder, file.name)).c_str(),
                     DescribeOutcome(result).c_str());
    }
}

bool AnyStopsEveryFolder(std::span<const UnconvertedFile> files)
{
    return std::ranges::any_of(files, [](const UnconvertedFile& file) { return StopsEveryFolder(file.result.outcome); });
}
