#pragma once

#include "bitmap/file_exchange.h"
#include "bitmap/inspection.h"
#include "bitmap/outcome.h"
#include "journal/record.h"
#include "system/file_descriptor.h"
#include "system/transfers.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Set when another program's open or truncate waits for one of our leases, or the kernel took one
// back while we were stopped. The signal may be taken on any thread, and the file converted on
// another: an atomic that is lock-free, and so fit for a signal handler.
extern std::atomic<std::sig_atomic_t> g_leaseBreakNoticed;
static_assert(std::atomic<std::sig_atomic_t>::is_always_lock_free);

// A file opened for update: what it takes to rewrite it, finish it or put it back.
struct OpenRewrite
{
    std::string path;
    std::string name;  // in its folder, as the record knows it
    FileDescriptor file;
    Inspection inspection;
    std::uint64_t birth = 0;  // BirthOf the file opened
    FileExchange exchange;  // what the rewrite does: a conversion's, or an undo's
    bool leased = false;              // other programs' opens and truncations wait while we hold it
    bool checkedBeforeEachWrite = false;  // a file system whose identity check cannot see every write
    bool wholeSyncCoversIt = false;   // its file system's syncfs is enough to bring it to disk
    std::int64_t spaceTaken = 0;      // on a copy-on-write file system, the blocks it rewrites
    std::uint64_t recordId = 0;
};

// Whether another program may have written the file since we looked: no lease guards it, or a
// break of ours was noticed (the kernel takes the lease back if we hold on too long).
bool IsWatched(const OpenRewrite& rewrite);

// How far the file may be written without growing it: in a watched file, its length now.
std::int64_t WritableEnd(const OpenRewrite& rewrite);

// A watched file is written only through its mapping, so that the rewrite cannot lengthen it.
Transferred WriteInto(const OpenRewrite& rewrite, std::span<const std::uint8_t> bytes, std::int64_t position);

// The window by window look at a big file's pixels: before the first write into [begin, end) its
// sectors must be on record. Why they could not be, or nothing when they are.
using RecordWindow = std::function<Checked(std::int64_t begin, std::int64_t end)>;

// A rewrite's remap runs window by window, so that a big file's record is written as it goes: a
// sync of the record per window, which costs a journal commit where the record grows.
inline constexpr std::int64_t kRecordWindow = std::int64_t{32} << 20;

// What a rewrite writes: its palette block and its pixels.
inline std::int64_t BytesWritten(const FileExchange& exchange)
{
    return (exchange.tableEnd - exchange.tableStart) + (exchange.remapEnd - exchange.remapBegin);
}

// A file whose rewrite writes up to this is recorded whole ahead of its first write and joins a
// group, which a big one fills alone: one pass over it and one sync of the record, made while the
// disk is quiet. A bigger one goes on its own, recorded window by window, so that a pass over all
// of it first cannot drop its first pages from the cache before the rewrite reads them again.
inline constexpr std::int64_t kMostRecordedWhole = std::int64_t{256} << 20;

// Writes the exchange over the palette block and the pixels in chunks: in the usual file the block
// ends where the pixels begin and goes out with the first chunk in one write. Where the file is
// watched, every chunk's sectors are checked against the record before they are written, so that
// another program's bytes are never exchanged. Converted, or why it stopped. A rewrite cut short
// goes on from a sector past the pixels' start, below which every byte has been settled.
FileResult WriteConversion(const OpenRewrite& rewrite, const RecordedSectors& sectors,
                           const RecordWindow& recordWindow, std::int64_t from = 0);

// Checksums of the touched sectors within [begin, end) as the file holds them now: from the bytes
// the inspection read where they hold them (a sprite), else through a read-only mapping. With
// restoredBy, also those of the same sectors brought back through that exchange.
bool ChecksumsNow(const OpenRewrite& rewrite, std::int64_t begin, std::int64_t end, std::vector<SectorChecksums>& out,
                  const FileExchange* restoredBy = nullptr, std::vector<SectorChecksums>* restored = nullptr);
