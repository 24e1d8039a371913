#pragma once

#include "batch/directory_search.h"
#include "bitmap/move_transparent_to_zero.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The batch state. It lives for the whole process; the application shell reads it, along with
// g_unconvertedFiles, the files the walk met that qualified but could not be converted.
extern std::int32_t g_processedCount;   // entries stepped so far, converted or not
extern std::int32_t g_totalCount;       // matches counted when the walk began
extern SearchHandle g_listingHandle;    // the walk's search, kNoSearch when nothing matched
extern SearchRecord g_listingRecord;    // the entry the next step will handle
extern std::string g_currentName;       // the entry the latest step handled

// Counts the "*.bmp" entries of the working directory and opens the listing at the first.
SearchHandle BeginBitmapWalk();

// Converts the entry in the listing record, counts it and advances the listing. Converted files
// reach the disk in groups; the step that ends the walk syncs the last group. A symbolic link that
// another user may have planted in a shared folder is not followed (link_rule.h), and is told of.
// Returns 1 while another entry is waiting, 0 when the walk is over.
int ConvertNextBitmap();

// How each file the walk stepped came out once its group was on disk, for a report of the folder:
// converted, left as it was because its key already sat at index 0 or because it is no 8-bit
// bitmap, or not converted for a reason that g_unconvertedFiles names.
struct WalkSummary
{
    std::vector<std::string> converted;  // in the order met
    int alreadyAtZero = 0;
    int notBitmaps = 0;
    int failed = 0;
};

// The whole walk with no window, as scripts and the benchmark run it: begins it, steps until its end
// or a stop signal, calling afterEachStep after each, and ends it.
WalkSummary ConvertFolderWithoutWindow(const std::function<void()>& afterEachStep = {});

// Changes nothing: the "*.bmp" entries of the working directory that a walk would convert, and
// those it could not look at, each with why, both sorted by name.
struct BitmapsLookedAt
{
    std::vector<std::string> toConvert;
    std::vector<UnconvertedFile> notLookedAt;
};
BitmapsLookedAt BitmapsAConversionWouldChange();

// Ends the walk before its end: what it converted is brought to disk, the rest stays as it was.
void StopBitmapWalk();

// One line per unconverted file on the stream: the program, the name and what happened, each file
// on its own line whatever its name holds. From the entry at first on; with folder, each name as a
// path in the folder as it was given, so that files of two folders can be told apart.
void ReportUnconvertedFiles(std::FILE* stream, std::size_t first = 0, const std::string& folder = {});

// Whether what was reported stops every folder alike (the folder for the records may not be
// used), so that the run ends as one that could not start.
bool AnyStopsEveryFolder();
