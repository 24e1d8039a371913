#pragma once

#include "bitmap/file_exchange.h"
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

// Checksums (Crc32c) of the sectors [first, first + crcs.size()) of the open file of that length,
// read through a read-only mapping, so that no buffer holds them. False where the file cannot be
// mapped or ends short of them (another program cut it): a read past its end raises SIGBUS too.
// With restoredBy, restored gets the checksums of the same sectors brought back through that
// exchange, which is what an undo checks against the record of the conversion.
bool ChecksumSectors(int fd, std::int64_t length, std::int64_t first, std::span<std::uint32_t> crcs,
                     const FileExchange* restoredBy = nullptr, std::span<std::uint32_t> restored = {});

// Unmaps the window, before the file is closed or another is stored into.
void ReleaseMapping();
