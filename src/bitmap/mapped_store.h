#pragma once

#include "bitmap/transfers.h"

#include <cstdint>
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

// Unmaps the window, before the file is closed or another is stored into.
void ReleaseMapping();
