#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The record's frames: magic, payload length, the payload's Crc32c, the payload. Fields are
// little-endian, written and read a byte at a time.

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::uint32_t kMostPayload = std::uint32_t{64} << 20;

// Builds one payload, then frames it.
class FrameWriter
{
public:
    FrameWriter() = default;  // a bare payload
    explicit FrameWriter(std::uint8_t type) { U8(type); }
    void U8(std::uint8_t value) { m_bytes.push_back(value); }
    void U32(std::uint32_t value);
    void U64(std::uint64_t value);
    void I64(std::int64_t value) { U64(static_cast<std::uint64_t>(value)); }
    void Text(const std::string& text);
    void Bytes(std::span<const std::uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
    void Reserve(std::size_t more) { m_bytes.reserve(m_bytes.size() + more); }

    const std::vector<std::uint8_t>& Payload() const { return m_bytes; }
    std::vector<std::uint8_t> Frame() const;

private:
    std::vector<std::uint8_t> m_bytes;
};

// Reads fields from a payload; any read past its end makes it fail from then on.
class FrameReader
{
public:
    explicit FrameReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_at == m_bytes.size(); }
    std::size_t Left() const { return m_bytes.size() - m_at; }
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    std::string Text();
    template <std::size_t N>
    std::array<std::uint8_t, N> Bytes()
    {
        std::array<std::uint8_t, N> bytes{};
        for (std::uint8_t& byte : bytes) {
            byte = U8();
        }
        return bytes;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

// A record is read a frame at a time from its file, never whole: a big file's rewrite puts tens
// of megabytes of checksums on record. The payload of the whole frame at the offset, into payload;
// false where there is none there, with error set where a read failed.
bool ReadFrameAt(int fd, std::int64_t at, std::int64_t fileEnd, std::vector<std::uint8_t>& payload, int& error);

// How a record's frames read: up to the first that does not check out, and where they end. A
// power cut can tear only what was written after the record's last sync, so a frame that fails
// below syncedEnd, or a record that ends short of it, was damaged afterwards. Where syncedEnd is
// not known, a frame that fails with a whole frame somewhere after it is taken for damage: only
// the tail of a record is ever being written.
struct FrameScan
{
    std::int64_t end = 0;  // of the file
    std::int64_t wholeEnd = 0;
    std::optional<std::int64_t> damagedAt;
    int error = 0;  // a read failed: nothing can be told
};

// Gives each whole frame's offset and payload to take, in order, then tells how the frames read.
// A payload is valid only during its call.
using TakeFrame = std::function<void(std::int64_t at, std::span<const std::uint8_t> payload)>;
FrameScan ScanFrames(int fd, std::optional<std::int64_t> syncedEnd, const TakeFrame& take);

// The file's length, or 0 with error set.
std::int64_t FileEnd(int fd, int& error);
