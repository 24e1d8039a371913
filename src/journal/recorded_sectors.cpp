/*
 * Keeps the checksums of a file's sectors in runs, with a running check over all of them, and
 * packs or parses a run as an entry of the record file. Add appends a run and extends the check;
 * WrittenTo then notes where its frame lies and frees the memory of a long run. Checksums reads
 * such a run back into a single cached slot, and ChecksumOf looks there first for one sector's
 * value.
 */
#include "journal/recorded_sectors.h"

#include "bitmap/crc32c.h"
#include "journal/frames.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

std::uint32_t ContinueConversionCheck(std::uint32_t check, std::span<const std::uint32_t> crcs)
{
    // As little-endian bytes, a block at a time.
    std::array<std::uint8_t, 4096> block{};
    std::size_t held = 0;
    for (const std::uint32_t crc : crcs) {
        block[held++] = std::uint8_t(crc);
        block[held++] = std::uint8_t(crc >> 8);
        block[held++] = std::uint8_t(crc >> 16);
        block[held++] = std::uint8_t(crc >> 24);
        // Each checksum adds four bytes and 4096 is a multiple of four, so held meets the block's
        // size exactly: 1500 checksums make one full block and leave 1904 bytes for the call after
        // the loop.
        if (held == block.size()) {
            check = Crc32c(block, check);
            held = 0;
        }
    }
    return Crc32c(std::span(block).first(held), check);
}

std::uint32_t ConversionCheck(std::span<const SectorChecksums> sectors)
{
    std::uint32_t check = 0;
    for (const SectorChecksums& run : sectors) {
        check = ContinueConversionCheck(check, run.crcs);
    }
    return check;
}

std::vector<std::uint8_t> SectorsFrame(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs)
{
    FrameWriter out(kSectorsEntry);
    // The id and the first sector take 8 bytes each and the count 4, so three checksums need 20 +
    // 12 = 32.
    out.Reserve(20 + 4 * crcs.size());
    out.U64(id);
    out.I64(first);
    out.U32(static_cast<std::uint32_t>(crcs.size()));
    for (const std::uint32_t crc : crcs) {
        out.U32(crc);
    }
    return out.Frame();
}

std::optional<SectorsEntry> ReadSectorsEntry(std::span<const std::uint8_t> payload)
{
    FrameReader in(payload);
    SectorsEntry entry;
    entry.id = in.U64();
    entry.sectors.first = in.I64();
    const std::uint32_t count = in.U32();
    // The count must match the bytes left before the resize, so a damaged one cannot ask for a
    // huge allocation. Dividing the bytes avoids the 32-bit overflow that count * 4 could have.
    // With 12 bytes left, only a count of 3 passes.
    if (!in.Ok() || in.Left() % 4 != 0 || count != in.Left() / 4) {
        return std::nullopt;
    }
    entry.sectors.crcs.resize(count);
    for (std::uint32_t& crc : entry.sectors.crcs) {
        crc = in.U32();
    }
    return entry;
}

std::int64_t RecordedSectors::Count() const
{
    std::int64_t count = 0;
    for (const Run& run : m_runs) {
        count += run.count;
    }
    return count;
}

const std::vector<std::uint32_t>* RecordedSectors::Checksums(std::size_t run) const
{
    const Run& wanted = m_runs[run];
    if (!wanted.file) {
        return &wanted.crcs;
    }
    // One slot serves every run read back, so a const call can change it: threads sharing the
    // object need a lock of their own.
    if (m_readRun == run) {
        return &m_read;
    }
    m_readRun.reset();
    std::vector<std::uint8_t> payload;
    int error = 0;
    const bool whole = ReadFrameAt(wanted.file->Get(), wanted.frameAt, std::numeric_limits<std::int64_t>::max(), payload, error);
    std::optional<SectorsEntry> entry;
    if (whole && payload.front() == kSectorsEntry) {
        entry = ReadSectorsEntry(std::span(payload).subspan(1));
    }
    // The frame was checked when it was written or read first: anything else now is damage.
    if (!entry || entry->sectors.first != wanted.first || std::int64_t(entry->sectors.crcs.size()) != wanted.count) {
        // A failed read passes on its own error; a frame that reads well but does not match the
        // run gives EIO.
        errno = error != 0 ? error : EIO;
        return nullptr;
    }
    m_read = std::move(entry->sectors.crcs);
    m_readRun = run;
    return &m_read;
}

std::optional<std::uint32_t> RecordedSectors::ChecksumOf(std::int64_t sector) const
{
    // Chunks are checked in file order: the run of the last sector asked for is looked at first.
    const auto holds = [&](std::size_t run) { return sector >= First(run) && sector < End(run); };
    std::optional<std::size_t> found;
    if (m_readRun && holds(*m_readRun)) {
        found = m_readRun;
    }
    for (std::size_t run = 0; !found && run < m_runs.size(); ++run) {
        if (holds(run)) {
            found = run;
        }
    }
    const std::vector<std::uint32_t>* crcs = found ? Checksums(*found) : nullptr;
    if (crcs == nullptr) {
        return std::nullopt;
    }
    // In a run that starts at sector 2048, sector 2050 is at index 2.
    return (*crcs)[std::size_t(sector - First(*found))];
}

std::size_t RecordedSectors::Add(SectorChecksums run)
{
    // This has to come before the move below, which takes the values out of run.crcs.
    m_check = ContinueConversionCheck(m_check, run.crcs);
    const auto count = std::int64_t(run.crcs.size());
    m_runs.push_back({.first = run.first, .count = count, .crcs = std::move(run.crcs), .file = nullptr, .frameAt = 0});
    return m_runs.size() - 1;
}

void RecordedSectors::WrittenTo(std::size_t run, const std::shared_ptr<const FileDescriptor>& file, std::int64_t frameAt)
{
    Run& written = m_runs[run];
    // A run of 1023 keeps its values and a null file, which is how Checksums knows to return them
    // directly; one of 1024 is let go.
    if (written.count < std::int64_t(kMostHeldInRun)) {
        return;
    }
    if (written.file == nullptr) {
        // Read back from now on, a run at a time: the memory goes back to the system.
        std::vector<std::uint32_t>().swap(written.crcs);
    }
    written.file = file;
    written.frameAt = frameAt;
    // The cached copy came from the earlier place, so the next call reads and checks the frame at
    // the new one.
    if (m_readRun == run) {
        m_readRun.reset();
    }
}
