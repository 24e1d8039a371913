#pragma once

#include "system/file_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Checksums of consecutive sectors before the rewrite, from sector first on.
struct SectorChecksums
{
    std::int64_t first = 0;
    std::vector<std::uint32_t> crcs;
};

// The check of a finished conversion: the Crc32c over the checksums of every sector it touched, in
// file order, as little-endian bytes. Continued from check over the next checksums.
std::uint32_t ContinueConversionCheck(std::uint32_t check, std::span<const std::uint32_t> crcs);
std::uint32_t ConversionCheck(std::span<const SectorChecksums> sectors);

// The type byte that opens a Sectors entry of the record, and the entry itself: the rewrite's id,
// the first sector, the count, a checksum each.
inline constexpr std::uint8_t kSectorsEntry = 3;
std::vector<std::uint8_t> SectorsFrame(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs);

struct SectorsEntry
{
    std::uint64_t id = 0;
    SectorChecksums sectors;
};
// The entry in a payload, where it is one and holds together; its type byte is read already.
std::optional<SectorsEntry> ReadSectorsEntry(std::span<const std::uint8_t> payload);

// A rewrite's checksums on record, run by run in file order. A file of many gibibytes has millions
// of them, and memory must not grow with it: a run whose frame has gone out to the record file is
// let go of and read back from there when it is wanted, its frame checked again, a run at a time.
class RecordedSectors
{
public:
    // Runs shorter than this stay held: a sprite's few are wanted at once, and a read back each
    // would cost more than they take.
    static constexpr std::size_t kMostHeldInRun = 1024;

    bool Empty() const { return m_runs.empty(); }
    std::size_t Runs() const { return m_runs.size(); }
    std::int64_t First(std::size_t run) const { return m_runs[run].first; }
    std::int64_t End(std::size_t run) const { return m_runs[run].first + m_runs[run].count; }
    // One past the last sector on record; 0 where none is.
    std::int64_t End() const { return m_runs.empty() ? 0 : End(m_runs.size() - 1); }
    std::int64_t Count() const;
    // The conversion check over every checksum so far.
    std::uint32_t Check() const { return m_check; }

    // The run's checksums, held or read back; nothing, with errno set, where the record file no
    // longer holds them as they were written. Valid until the next call.
    const std::vector<std::uint32_t>* Checksums(std::size_t run) const;
    // The checksum the record holds for the sector, where it holds one and can give it back.
    std::optional<std::uint32_t> ChecksumOf(std::int64_t sector) const;

    // Returns the run's index.
    std::size_t Add(SectorChecksums run);
    // The run's frame is in file at frameAt, and a run long enough is held no more.
    void WrittenTo(std::size_t run, const std::shared_ptr<const FileDescriptor>& file, std::int64_t frameAt);

private:
    struct Run
    {
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::vector<std::uint32_t> crcs;  // empty once let go of
        std::shared_ptr<const FileDescriptor> file;
        std::int64_t frameAt = 0;
    };
    std::vector<Run> m_runs;
    std::uint32_t m_check = 0;
    // The run read back last.
    mutable std::optional<std::size_t> m_readRun;
    mutable std::vector<std::uint32_t> m_read;
};
