#pragma once

#include "bitmap/file_exchange.h"
#include "bitmap/outcome.h"
#include "bitmap/rewrite_plan.h"
#include "system/file_descriptor.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

// The look at a file before anything is written: is it an 8-bit uncompressed bitmap that holds
// together, where are its palette and pixels, and what is its key.
struct Inspection
{
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t length = 0;
    timespec modified{};
    timespec changed{};
    RewritePlan plan{};
    FileExchange exchange;
    // The first bytes of the file as read into the inspection's buffer, valid until the next
    // inspection into it: a sprite's whole file.
    std::span<const std::uint8_t> head;
};

// Enough for the headers after the longest info header and the whole palette block, and for a
// small sprite whole, which then needs no read of its own for its key or its record.
using InspectionRead = std::array<std::uint8_t, 8192>;

inline bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file is to be rewritten, or why not. Reads the file's first bytes into read, which
// head then points into.
Checked Inspect(const std::string& path, Inspection& inspection, InspectionRead& read);

// Opening never blocks: a FIFO named *.bmp cannot stall the batch, and a file another program
// holds a lease on answers EAGAIN instead of waiting.
FileDescriptor OpenWithoutBlocking(const std::string& path, int access);

// Opens the file for update and takes a write lease on it, before anything is checked, so that
// nothing can change it after the check. Some file systems offer no leases (EINVAL), and another
// user's file takes CAP_LEASE (EACCES): leased then says so, and the rewrite watches instead. A
// file gone is whenGone; one held open elsewhere is in use.
Checked OpenLeased(const std::string& path, FileDescriptor& file, bool& leased, Outcome whenGone);
// The same for a file opened (or not, with errno set) otherwise.
Checked LeaseOpened(const FileDescriptor& file, bool& leased, Outcome whenGone);

bool IsGone(int error);
bool IsBusy(int error);
