#pragma once

#include <cstdint>
#include <span>

// CRC-32C (Castagnoli), the checksum of the rewrite record: the SSE4.2 instruction computes it at
// several GB/s where the processor has it, a table elsewhere. Chained: pass the previous result as
// crc to go on over the next bytes.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
