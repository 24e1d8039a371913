#pragma once

#include "system/transfers.h"

#include <cstdint>
#include <functional>
#include <span>

// Writes that can never make a file longer. A length check before a pwrite cannot stop another
// process from cutting the file short right after it, and the pwrite would then lengthen the file
// again. A store through a shared mapping never lengthens a file: past its end it raises SIGBUS,
// which ends the write there. For files that no lease guards against truncation.

// Installs the SIGBUS handler, once. A fault that is not one of these stores meets the handler that
// was there before.
void PrepareMappedStores();

// Stores the bytes at the position of the open file, whose length was inspected as length, through
// a window of its mapping. Stops short where the file ends now, or where it cannot be mapped.
Transferred StoreThroughMapping(int fd, std::int64_t length, std::span<const std::uint8_t> bytes,
                                std::int64_t position);

// Gives the bytes [begin, end) of the open file to look, in order, a quarter mebibyte at a time
// through a read-only mapping, so that no buffer holds them and the process does not grow by them.
// Each piece begins where the one before ended, and all but the last are 256 KiB long, so that
// pieces from an aligned begin hold whole sectors and pages. False where the file cannot be mapped or ends
// short of them (another program cut it): a read past its end raises SIGBUS too, which leaves
// look at once, so look must neither allocate nor own anything.
using LookAtBytes = std::function<void(std::span<const std::uint8_t> bytes, std::int64_t at)>;
bool ReadThroughMapping(int fd, std::int64_t begin, std::int64_t end, const LookAtBytes& look);

// Unmaps the window, before the file is closed or another is stored into.
void ReleaseMapping();
