#pragma once

#include "bitmap/file_exchange.h"
#include "journal/rewrite_loop.h"
#include "journal/record.h"

#include <cstdint>
#include <vector>

// How a file's recorded sectors came out of being brought to one side of its rewrite.
struct SectorsBrought
{
    bool foreign = false;          // some sector holds what neither side of the exchange would
    std::int64_t sectorsLeft = 0;  // sectors the disk would not take to the side they were brought to
    int error = 0;
};

// Brings every sector on record to one side of the rewrite: back to how it was (a put-back) or on
// to how the rewrite makes it (finishing one cut short). What each sector holds is told from its
// bytes against the record, never from what the rewrite believes it wrote: after a write-back
// error the page cache may have let the new bytes go and read back the disk's old ones. Where the
// disk refuses part, the rest is tried again a page at a time, each page synced on its own, so
// that the pages it does take are not failed along with their neighbours. A foreign sector is
// never written; with leaveForeignFileAlone, none is.
SectorsBrought BringSectorsToSide(const OpenRewrite& rewrite, const RecordedSectors& sectors, Direction side,
                         bool leaveForeignFileAlone);
