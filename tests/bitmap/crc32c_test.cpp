#include "bitmap/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

// The bit-at-a-time definition: what every faster way must agree with.
std::uint32_t BitByBit(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0)
{
    crc = ~crc;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78 : 0);
        }
    }
    return ~crc;
}

TEST(Crc32cTest, KnownCheckValue)
{
    constexpr std::string_view kCheck = "123456789";
    EXPECT_EQ(Crc32c({reinterpret_cast<const std::uint8_t*>(kCheck.data()), kCheck.size()}), 0xE3069283u);
}

// Every length up to past two sectors, a sector's exactly among them, and chained from a value.
TEST(Crc32cTest, AgreesWithTheDefinitionAtEveryLength)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(1100);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::span part = std::span(bytes).first(length);
        ASSERT_EQ(Crc32c(part), BitByBit(part)) << "length " << length;
        ASSERT_EQ(Crc32c(part, 0x12345678), BitByBit(part, 0x12345678)) << "chained, length " << length;
    }
}

}  // namespace
