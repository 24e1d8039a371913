/*
 * Converts bytes between the two sides of a rewrite, and works out from a checksum of a sector's
 * old bytes how far the rewrite got in it. The check runs backwards: the leading part of a copy
 * goes back through ExchangeAt, and a cut is right when the copy's checksum equals the old one.
 * Nothing here does I/O or keeps state between calls, so bytes always come with their position in
 * the file.
 */
#include "bitmap/file_exchange.h"

#include "bitmap/crc32c.h"
#include "bitmap/exchange_zero_and_key.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int64_t kEntrySize = 4;

// Sets the part of a palette entry at entryStart that falls inside the bytes at position.
void SetEntry(std::span<std::uint8_t> bytes, std::int64_t position, std::int64_t entryStart,
              const std::array<std::uint8_t, 4>& value)
{
    const std::int64_t end = position + std::int64_t(bytes.size());
    // Clipped at both ends because an entry can straddle two sectors: with the table at 54 and key
    // 114 it fills bytes 510 to 513, two in each sector.
    for (std::int64_t at = std::max(entryStart, position); at < std::min(entryStart + kEntrySize, end); ++at) {
        bytes[std::size_t(at - position)] = value[std::size_t(at - entryStart)];
    }
}

// bytes may be at most kSectorSize long, the size of the copy; the caller's bytes stay untouched.
std::uint32_t CrcBefore(std::span<const std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                        std::int64_t cut)
{
    std::array<std::uint8_t, kSectorSize> sector{};
    const std::span copy = std::span(sector).first(bytes.size());
    std::ranges::copy(bytes, copy.begin());
    const auto converted = static_cast<std::size_t>(std::clamp<std::int64_t>(cut - position, 0, std::int64_t(copy.size())));
    ExchangeAt(copy.first(converted), position, exchange, Direction::Back);
    return Crc32c(copy);
}

}  // namespace

void ExchangeAt(std::span<std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                Direction direction)
{
    const std::int64_t end = position + std::int64_t(bytes.size());
    const std::int64_t remapFrom = std::max(position, exchange.remapBegin);
    const std::int64_t remapTo = std::min(end, exchange.remapEnd);
    // Direction plays no part for pixels: a second pass over the same bytes would undo the first,
    // whereas palette entries can be set twice without harm.
    if (remapFrom < remapTo) {
        ExchangeZeroAndKey(bytes.subspan(std::size_t(remapFrom - position), std::size_t(remapTo - remapFrom)),
                           exchange.key);
    }
    // The sum is done in int, so key 255 gives 256 entries, 1024 bytes, and does not wrap.
    if (position >= exchange.tableStart + kEntrySize * (exchange.key + 1) || end <= exchange.tableStart) {
        return;  // no palette entry here: the pixels of most chunks
    }
    const bool forward = direction == Direction::Forward;
    SetEntry(bytes, position, exchange.tableStart, forward ? exchange.entryKey : exchange.entryZero);
    SetEntry(bytes, position, exchange.tableStart + kEntrySize * exchange.key,
             forward ? exchange.entryZero : exchange.entryKey);
}

std::vector<SectorRun> TouchedSectors(const FileExchange& exchange, std::int64_t length)
{
    std::vector<SectorRun> runs;
    const auto add = [&runs, length](std::int64_t begin, std::int64_t end) {
        end = std::min(end, length);
        if (begin >= end) {
            return;
        }
        const std::int64_t first = begin / kSectorSize;
        const std::int64_t last = (end - 1) / kSectorSize;
        // Overlapping or adjacent runs merge: a table at [54, 1078) gives sectors 0 to 2, pixels
        // at [1078, 5000) give 2 to 9, and the result is one run of 10.
        if (!runs.empty() && runs.back().first + runs.back().count >= first) {
            runs.back().count = std::max(runs.back().count, last + 1 - runs.back().first);
        } else {
            runs.push_back({first, last + 1 - first});
        }
    };
    add(exchange.tableStart, exchange.tableEnd);
    add(exchange.remapBegin, exchange.remapEnd);
    return runs;
}

SectorSpan SectorBytes(std::int64_t index, std::int64_t length)
{
    return {index * kSectorSize, std::min(length, (index + 1) * kSectorSize)};
}

bool SectorIsCutAt(std::span<const std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                   std::uint32_t beforeCrc, std::int64_t cut)
{
    return CrcBefore(bytes, position, exchange, cut) == beforeCrc;
}

SectorCheck ClassifySector(std::span<const std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                           std::uint32_t beforeCrc)
{
    const std::int64_t end = position + std::int64_t(bytes.size());
    // Tested first, so a sector the rewrite leaves unchanged counts as Before, not After.
    if (SectorIsCutAt(bytes, position, exchange, beforeCrc, position)) {
        return {SectorState::Before, position};
    }
    if (SectorIsCutAt(bytes, position, exchange, beforeCrc, end)) {
        return {SectorState::After, end};
    }
    // A write that reached the page cache in part, or a page written back while it was being filled.
    for (std::int64_t cut = position + 1; cut < end; ++cut) {
        // The lowest matching cut wins; bytes the exchange leaves alone can make several match.
        if (SectorIsCutAt(bytes, position, exchange, beforeCrc, cut)) {
            return {SectorState::Between, cut};
        }
    }
    return {SectorState::Neither, position};
}
