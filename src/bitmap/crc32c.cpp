#include "bitmap/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> MakeTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? kReflectedPolynomial : 0);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

std::uint32_t ByTable(std::span<const std::uint8_t> bytes, std::uint32_t crc)
{
    for (const std::uint8_t byte : bytes) {
        crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__)
// A sector is checksummed as three interleaved streams, since the instruction takes three cycles
// but can start one each cycle: the streams are then joined by shifting the first two past the
// bytes that follow them, with the register update over zeros made into tables.
constexpr std::size_t kStream = 168;  // 3 x 168 + 8 = 512, one sector
constexpr std::size_t kSector = 3 * kStream + 8;

using ShiftTable = std::array<std::array<std::uint32_t, 256>, 4>;

// The register after `zeros` zero bytes, from each byte of it alone: the update is linear.
ShiftTable MakeShift(std::size_t zeros)
{
    ShiftTable table{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            std::uint32_t crc = byte << (8 * lane);
            for (std::size_t i = 0; i < zeros; ++i) {
                crc = kTable[crc & 0xFF] ^ (crc >> 8);
            }
            table[lane][byte] = crc;
        }
    }
    return table;
}

std::uint32_t Shift(const ShiftTable& table, std::uint32_t crc)
{
    return table[0][crc & 0xFF] ^ table[1][(crc >> 8) & 0xFF] ^ table[2][(crc >> 16) & 0xFF] ^ table[3][crc >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t SectorByInstruction(const std::uint8_t* at, std::uint32_t crc)
{
    static const ShiftTable pastOne = MakeShift(kStream);
    static const ShiftTable pastTwo = MakeShift(2 * kStream);
    std::uint64_t first = crc;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    for (std::size_t i = 0; i < kStream; i += 8) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint64_t c = 0;
        std::memcpy(&a, at + i, 8);
        std::memcpy(&b, at + kStream + i, 8);
        std::memcpy(&c, at + 2 * kStream + i, 8);
        first = _mm_crc32_u64(first, a);
        second = _mm_crc32_u64(second, b);
        third = _mm_crc32_u64(third, c);
    }
    std::uint64_t joined = Shift(pastTwo, static_cast<std::uint32_t>(first))
        ^ Shift(pastOne, static_cast<std::uint32_t>(second)) ^ static_cast<std::uint32_t>(third);
    std::uint64_t tail = 0;
    std::memcpy(&tail, at + 3 * kStream, 8);
    return static_cast<std::uint32_t>(_mm_crc32_u64(joined, tail));
}

__attribute__((target("sse4.2"))) std::uint32_t ByInstruction(std::span<const std::uint8_t> bytes, std::uint32_t crc)
{
    if (bytes.size() == kSector) {
        return SectorByInstruction(bytes.data(), crc);
    }
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t wide = crc;
    for (; left >= 8; left -= 8, at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, 8);
        wide = _mm_crc32_u64(wide, word);
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    for (; left > 0; --left, ++at) {
        narrow = _mm_crc32_u8(narrow, *at);
    }
    return narrow;
}

bool HasInstruction()
{
    static const bool has = [] {
        __builtin_cpu_init();  // may run before the constructors that would have done it
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc)
{
    crc = ~crc;
#if defined(__x86_64__)
    crc = HasInstruction() ? ByInstruction(bytes, crc) : ByTable(bytes, crc);
#else
    crc = ByTable(bytes, crc);
#endif
    return ~crc;
}
