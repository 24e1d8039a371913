#pragma once

#include "batch/directory_search.h"

#include <cstdint>
#include <string>

// The batch state. It lives for the whole process; the application shell reads it.
extern std::int32_t g_processedCount;   // entries stepped so far, converted or not
extern std::int32_t g_totalCount;       // matches counted when the walk began
extern SearchHandle g_listingHandle;    // the walk's search, kNoSearch when nothing matched
extern SearchRecord g_listingRecord;    // the entry the next step will handle
extern std::string g_currentName;       // the entry the latest step handled

// Counts the "*.bmp" entries of the working directory and opens the listing at the first.
SearchHandle BeginBitmapWalk();

// Converts the entry in the listing record, counts it and advances the listing.
// Returns 1 while another entry is waiting, 0 when the walk is over.
int ConvertNextBitmap();
