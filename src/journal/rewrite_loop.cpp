#include "journal/rewrite_loop.h"

#include "bitmap/crc32c.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

std::atomic<std::sig_atomic_t> g_leaseBreakNoticed{0};

namespace {

constexpr std::size_t kChunkSize = 1024;
// Behind a long rewrite the disk is set to work every so many bytes, so that the sync at the end
// finds little left to write: the writing overlaps the remap instead of following it.
constexpr std::int64_t kWriteBackStep = std::int64_t{4} << 20;
constexpr std::int64_t kPageSize = 4096;

// One rewrite at a time on each thread, so one buffer a thread serves them all. It has room for the
// palette block ahead of the first chunk, to go out with it in one write.
thread_local std::array<std::uint8_t, kPaletteBlockSize + kChunkSize> g_chunkBuffer;

bool LengthUnchanged(const OpenRewrite& rewrite)
{
    return WritableEnd(rewrite) == rewrite.inspection.length;
}

// Every sector that [begin, end) touches holds what the rewrite left below begin and the original
// from there on: nobody else has written it.
bool OnlyOursSoFar(const OpenRewrite& rewrite, const RecordedSectors& sectors, std::int64_t begin,
                   std::int64_t end)
{
    std::array<std::uint8_t, kSectorSize> bytes{};
    for (std::int64_t sector = begin / kSectorSize; sector * kSectorSize < end; ++sector) {
        const SectorSpan span = SectorBytes(sector, rewrite.inspection.length);
        const std::optional<std::uint32_t> crc = sectors.ChecksumOf(sector);
        const std::span read = std::span(bytes).first(std::size_t(span.end - span.begin));
        if (!crc || ReadAt(rewrite.file.Get(), read, span.begin).bytes != read.size()
            || !SectorIsCutAt(read, span.begin, rewrite.exchange, *crc, begin)) {
            return false;
        }
    }
    return true;
}

FileResult StoppedBy(const OpenRewrite& rewrite, const Transferred& written)
{
    return LengthUnchanged(rewrite) ? Result(Outcome::WriteFailed, written.error) : Result(Outcome::ChangedMeanwhile);
}

// Checksums of the sectors [first, first + crcs.size()) of the open file of that length, read
// through its mapping. With restoredBy, restored gets those of the same sectors brought back
// through that exchange, which is what an undo checks against the record of the conversion.
bool ChecksumSectors(int fd, std::int64_t length, std::int64_t first, std::span<std::uint32_t> crcs,
                     const FileExchange* restoredBy, std::span<std::uint32_t> restored)
{
    const std::int64_t begin = first * kSectorSize;
    if (begin >= length) {
        return crcs.empty();
    }
    const std::int64_t end = std::min(length, (first + std::int64_t(crcs.size())) * kSectorSize);
    // From a sector's start, the mapping's pieces hold whole sectors, but for the file's last.
    return ReadThroughMapping(fd, begin, end, [&](std::span<const std::uint8_t> bytes, std::int64_t at) {
        constexpr auto kSector = static_cast<std::size_t>(kSectorSize);
        for (std::size_t offset = 0; offset < bytes.size(); offset += kSector) {
            const std::span sector = bytes.subspan(offset, std::min(kSector, bytes.size() - offset));
            const auto i = std::size_t((at + std::int64_t(offset)) / kSectorSize - first);
            crcs[i] = Crc32c(sector);
            if (restoredBy != nullptr) {
                std::array<std::uint8_t, kSector> copy{};
                const std::span back = std::span(copy).first(sector.size());
                std::ranges::copy(sector, back.begin());
                ExchangeAt(back, at + std::int64_t(offset), *restoredBy, Direction::Back);
                restored[i] = Crc32c(back);
            }
        }
    });
}

}  // namespace

bool IsWatched(const OpenRewrite& rewrite)
{
    return !rewrite.leased || g_leaseBreakNoticed != 0;
}

std::int64_t WritableEnd(const OpenRewrite& rewrite)
{
    if (!IsWatched(rewrite)) {
        return rewrite.inspection.length;
    }
    struct stat status{};
    return g_fileCalls.statFile(rewrite.file.Get(), &status) == 0 ? std::int64_t{status.st_size} : 0;
}

Transferred WriteInto(const OpenRewrite& rewrite, std::span<const std::uint8_t> bytes, std::int64_t position)
{
    return IsWatched(rewrite) ? StoreThroughMapping(rewrite.file.Get(), rewrite.inspection.length, bytes, position)
                              : WriteAt(rewrite.file.Get(), bytes, position);
}

FileResult WriteConversion(const OpenRewrite& rewrite, const RecordedSectors& sectors,
                           const RecordWindow& recordWindow, std::int64_t from)
{
    const int fd = rewrite.file.Get();
    const FileExchange& exchange = rewrite.exchange;
    // The palette block, less any pixels it overlaps: the chunks remap those.
    const std::int64_t tableEnd = std::min(exchange.tableEnd, exchange.remapBegin);
    const bool tableLeadsPixels = tableEnd == exchange.remapBegin;
    // Below the pixels' start only the palette entries are written, and those are set, not
    // exchanged: writing them again changes nothing.
    const std::int64_t start = from > exchange.remapBegin ? from : exchange.tableStart;
    std::int64_t windowEnd = start;
    std::int64_t writeBackFrom = std::max(start, exchange.remapBegin);
    for (std::int64_t reached = start; reached < exchange.remapEnd;) {
        // The first piece is the palette block, with the first chunk when they adjoin, or alone.
        const bool first = reached < exchange.remapBegin;
        const std::int64_t begin = first ? exchange.tableStart : reached;
        const std::int64_t end = first && !tableLeadsPixels
            ? tableEnd
            : std::min<std::int64_t>(std::max(reached, exchange.remapBegin) + std::int64_t(kChunkSize), exchange.remapEnd);
        if (end > windowEnd && recordWindow) {
            windowEnd = std::min(std::max(windowEnd, exchange.remapBegin) + kRecordWindow, exchange.remapEnd);
            if (const Checked refusal = recordWindow(first ? exchange.tableStart : begin, windowEnd); refusal.Failed()) {
                return refusal.Why();
            }
        }
        if (reached - writeBackFrom >= kWriteBackStep) {
            // Up to the page that the next chunks still write to, which would otherwise have to
            // wait for its write to the disk to finish first.
            const std::int64_t pageStart = reached / kPageSize * kPageSize;
            ::sync_file_range(fd, writeBackFrom, pageStart - writeBackFrom, SYNC_FILE_RANGE_WRITE);
            writeBackFrom = pageStart;
        }
        const std::span piece = std::span(g_chunkBuffer).first(std::size_t(end - begin));
        const Transferred read = ReadAt(fd, piece, begin);
        if (read.bytes != piece.size()) {
            return read.error != 0 ? Result(Outcome::WriteFailed, read.error) : Result(Outcome::ChangedMeanwhile);
        }
        if ((IsWatched(rewrite) || rewrite.checkedBeforeEachWrite) && !OnlyOursSoFar(rewrite, sectors, begin, end)) {
            return Result(Outcome::ChangedMeanwhile);
        }
        ExchangeAt(piece, begin, exchange, Direction::Forward);
        if (!LengthUnchanged(rewrite)) {
            return Result(Outcome::ChangedMeanwhile);
        }
        const Transferred written = WriteInto(rewrite, piece, begin);
        if (written.bytes != piece.size()) {
            return StoppedBy(rewrite, written);
        }
        reached = first && !tableLeadsPixels ? exchange.remapBegin : end;
    }
    return Result(Outcome::Converted);
}

bool ChecksumsNow(const OpenRewrite& rewrite, std::int64_t begin, std::int64_t end, std::vector<SectorChecksums>& out,
                  const FileExchange* restoredBy, std::vector<SectorChecksums>* restored)
{
    const std::int64_t length = rewrite.inspection.length;
    for (const SectorRun& run : TouchedSectors(rewrite.exchange, length)) {
        const std::int64_t first = std::max(run.first, begin / kSectorSize);
        const std::int64_t last = std::min(run.first + run.count, (end + kSectorSize - 1) / kSectorSize);
        if (first >= last) {
            continue;
        }
        SectorChecksums checksums{first, std::vector<std::uint32_t>(std::size_t(last - first))};
        const std::span head = rewrite.inspection.head;
        if (restoredBy == nullptr && SectorBytes(last - 1, length).end <= std::int64_t(head.size())) {
            for (std::int64_t sector = first; sector < last; ++sector) {
                const SectorSpan span = SectorBytes(sector, length);
                checksums.crcs[std::size_t(sector - first)] =
                    Crc32c(head.subspan(std::size_t(span.begin), std::size_t(span.end - span.begin)));
            }
        } else {
            SectorChecksums back{first, std::vector<std::uint32_t>(restoredBy != nullptr ? checksums.crcs.size() : 0)};
            if (!ChecksumSectors(rewrite.file.Get(), length, first, checksums.crcs, restoredBy, back.crcs)) {
                return false;
            }
            if (restored != nullptr) {
                restored->push_back(std::move(back));
            }
        }
        out.push_back(std::move(checksums));
    }
    return true;
}

