#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// What one rewrite changes in a file, byte by byte: palette entries 0 and key trade places, and the
// pixel values 0 and key trade places over the remapped bytes. Everything else stays. The same map
// serves an undo, with the entries as the conversion left them.
struct FileExchange
{
    std::int64_t tableStart = 0;
    std::int64_t tableEnd = 0;  // the palette block is written back whole: [tableStart, tableEnd)
    std::uint8_t key = 0;
    std::array<std::uint8_t, 4> entryZero{};  // palette entry 0 before the rewrite
    std::array<std::uint8_t, 4> entryKey{};   // palette entry key before the rewrite
    std::int64_t remapBegin = 0;
    std::int64_t remapEnd = 0;
};

// The record checks the file a sector at a time: disks write whole sectors, so a power cut leaves
// each one as it was or as it was to become.
inline constexpr std::int64_t kSectorSize = 512;

enum class Direction {
    Forward,  // to what the rewrite makes of the bytes
    Back,     // to what they were before it
};

// Brings bytes that lie at position in the file to the direction's side of the exchange, from the
// other side. The pixel exchange is its own inverse; the palette entries are set from the map.
void ExchangeAt(std::span<std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                Direction direction);

// A run of sectors the rewrite touches: [first, first + count).
struct SectorRun
{
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// The sectors the rewrite writes, in file order, merged: the palette block's and the remapped bytes'.
std::vector<SectorRun> TouchedSectors(const FileExchange& exchange, std::int64_t length);

// The bytes of sector index in a file of that length.
struct SectorSpan
{
    std::int64_t begin = 0;
    std::int64_t end = 0;
};
SectorSpan SectorBytes(std::int64_t index, std::int64_t length);

// What a sector holds now, against the checksum of its bytes before the rewrite.
enum class SectorState {
    Before,    // as it was (or the rewrite changes nothing in it)
    After,     // as the rewrite makes it
    Between,   // rewritten up to some byte and not past it: a write cut short inside the sector
    Neither,   // something else wrote it
};

struct SectorCheck
{
    SectorState state = SectorState::Neither;
    std::int64_t cut = 0;  // the bytes below it have been through the rewrite, those from it not
};

// bytes is the whole sector, which starts at position. Checks the rewrite's own cuts (every
// byte from its start to a point converted, the rest as it was) before calling it foreign.
SectorCheck ClassifySector(std::span<const std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                           std::uint32_t beforeCrc);

// True when the sector is as the rewrite leaves it after converting every byte below cut: the check
// the rewrite makes before each write where another program might have written the file.
bool SectorIsCutAt(std::span<const std::uint8_t> bytes, std::int64_t position, const FileExchange& exchange,
                   std::uint32_t beforeCrc, std::int64_t cut);
