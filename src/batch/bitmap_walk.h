#pragma once

#include "batch/directory_search.h"
#include "conversion/move_transparent_to_zero.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

// How each file the walk stepped came out once its group was on disk, for a report of the folder:
// converted, left as it was because its key already sat at index 0 or because it is no 8-bit
// bitmap, or not converted for a reason that the walk's unconverted files name.
struct WalkSummary
{
    std::vector<std::string> converted;  // in the order met
    int alreadyAtZero = 0;
    int notBitmaps = 0;
    int failed = 0;
};

// One run over the "*.bmp" entries of the working directory: the listing, the counts a window
// shows, and the conversions. The walk runs once; a run of another folder takes a walk of its own.
class BitmapWalk
{
public:
    // Its records go to the state folder under stateHome. A file whose rewrite writes more than
    // mostRecordedWhole is recorded window by window.
    explicit BitmapWalk(std::string stateHome = StateHomeOfEnvironment(),
                        std::int64_t mostRecordedWhole = kMostRecordedWhole)
        : m_conversion(std::move(stateHome), mostRecordedWhole)
    {
    }
    ~BitmapWalk();  // stops the walk where it was not over
    BitmapWalk(const BitmapWalk&) = delete;
    BitmapWalk& operator=(const BitmapWalk&) = delete;

    // Counts the "*.bmp" entries and opens the listing at the first, once every rewrite an earlier
    // run left unfinished is settled. Returns the listing, which callers may ignore.
    const DirectorySearch& BeginBitmapWalk();

    // Converts the entry in the listing record, counts it and advances the listing. Converted files
    // reach the disk in groups; the step that ends the walk syncs the last group. A symbolic link
    // that another user may have planted in a shared folder is not followed (link_rule.h), and is
    // told of. Returns 1 while another entry is waiting, 0 when the walk is over.
    int ConvertNextBitmap();

    // Ends the walk before its end: what it converted is brought to disk, the rest stays as it was.
    void StopBitmapWalk();

    // The whole walk with no window, as scripts and the benchmark run it: begins it, steps until its
    // end or a stop signal, calling afterEachStep after each, and ends it.
    WalkSummary ConvertFolderWithoutWindow(const std::function<void()>& afterEachStep = {});

    std::int32_t ProcessedCount() const { return m_processedCount; }  // entries stepped, converted or not
    std::int32_t TotalCount() const { return m_totalCount; }          // matches counted when the walk began
    const std::string& CurrentName() const { return m_currentName; }  // the entry the latest step handled
    // The files met that qualified but could not be converted, in the order met.
    const std::vector<UnconvertedFile>& Unconverted() const { return m_conversion.Unconverted(); }

private:
    struct Step
    {
        bool more = false;
        bool listed = false;  // false for the one step of a folder with nothing to list
        std::string name;
        FileResult result;
    };
    Step ConvertNext();
    WalkSummary Summarised(const std::vector<Step>& steps) const;

    FolderConversion m_conversion;
    std::int32_t m_processedCount = 0;
    std::int32_t m_totalCount = 0;
    DirectorySearch m_listing;
    SearchRecord m_listingRecord;  // the entry the next step will handle
    std::string m_currentName;
};

// Readies the process for walks before it starts threads of its own (PrepareProcessForRewrites).
void PrepareProcessForWalks();

// What an undo of the working directory's conversions on record found and did.
struct FolderUndo
{
    UndoCount count;
    std::vector<UnconvertedFile> unconverted;  // each file on record not undone, and why
};
FolderUndo UndoConversionsInFolder(std::string stateHome = StateHomeOfEnvironment());

// Changes nothing: the "*.bmp" entries of the working directory that a walk would convert, and
// those it could not look at, each with why, both sorted by name.
struct BitmapsLookedAt
{
    std::vector<std::string> toConvert;
    std::vector<UnconvertedFile> notLookedAt;
};
BitmapsLookedAt BitmapsAConversionWouldChange();

// One line per file on the stream: the program, the name and what happened, each file on its own
// line whatever its name holds. With folder, each name as a path in the folder as it was given, so
// that files of two folders can be told apart.
void ReportUnconvertedFiles(std::FILE* stream, std::span<const UnconvertedFile> files, const std::string& folder = {});

// Whether what was told stops every folder alike (the folder for the records may not be used), so
// that the run ends as one that could not start.
bool AnyStopsEveryFolder(std::span<const UnconvertedFile> files);
