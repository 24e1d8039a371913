#pragma once

#include <cstdint>
#include <span>

// Swaps the pixel values 0 and key; every other byte stays. With a key of 0 nothing changes.
// Written without a branch per byte so that the compiler vectorises it.
inline void ExchangeZeroAndKey(std::span<std::uint8_t> bytes, std::uint8_t key)
{
    for (std::uint8_t& byte : bytes) {
        const std::uint8_t hit = (byte == 0 || byte == key) ? 0xFF : 0x00;
        byte = static_cast<std::uint8_t>(byte ^ (hit & key));
    }
}
