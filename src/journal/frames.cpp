#include "journal/frames.h"

#include "bitmap/crc32c.h"

namespace {

constexpr std::uint32_t kFrameMagic = 0x43455254;  // "TREC"

struct FrameHeader
{
    std::uint32_t magic;
    std::uint32_t size;
    std::uint32_t crc;
};

FrameHeader HeaderAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    FrameReader header(bytes.subspan(at, kFrameHeaderSize));
    return {header.U32(), header.U32(), header.U32()};
}

// The payload of a whole frame at the offset, or nothing.
std::optional<std::span<const std::uint8_t>> WholeFrameAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    if (bytes.size() - at < kFrameHeaderSize) {
        return std::nullopt;
    }
    const FrameHeader header = HeaderAt(bytes, at);
    if (header.magic != kFrameMagic || header.size == 0 || header.size > kMostPayload
        || header.size > bytes.size() - at - kFrameHeaderSize) {
        return std::nullopt;
    }
    const std::span payload = bytes.subspan(at + kFrameHeaderSize, header.size);
    if (Crc32c(payload) != header.crc) {
        return std::nullopt;
    }
    return payload;
}

bool AnyWholeFrameAfter(std::span<const std::uint8_t> bytes, std::size_t at)
{
    for (std::size_t next = at + 1; next + kFrameHeaderSize <= bytes.size(); ++next) {
        if (bytes[next] == std::uint8_t(kFrameMagic) && WholeFrameAt(bytes, next)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void FrameWriter::U32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        m_bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void FrameWriter::U64(std::uint64_t value)
{
    U32(static_cast<std::uint32_t>(value));
    U32(static_cast<std::uint32_t>(value >> 32));
}

void FrameWriter::Text(const std::string& text)
{
    U32(static_cast<std::uint32_t>(text.size()));
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> FrameWriter::Frame() const
{
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + m_bytes.size());
    const auto put = [&frame](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            frame.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    put(kFrameMagic);
    put(static_cast<std::uint32_t>(m_bytes.size()));
    put(Crc32c(m_bytes));
    frame.insert(frame.end(), m_bytes.begin(), m_bytes.end());
    return frame;
}

std::uint8_t FrameReader::U8()
{
    if (m_at >= m_bytes.size()) {
        m_ok = false;
        return 0;
    }
    return m_bytes[m_at++];
}

std::uint32_t FrameReader::U32()
{
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        value |= std::uint32_t{U8()} << shift;
    }
    return value;
}

std::uint64_t FrameReader::U64()
{
    const std::uint64_t low = U32();
    return low | std::uint64_t{U32()} << 32;
}

std::string FrameReader::Text()
{
    const std::uint32_t size = U32();
    if (!m_ok || size > Left()) {
        m_ok = false;
        return {};
    }
    std::string text(m_bytes.begin() + std::ptrdiff_t(m_at), m_bytes.begin() + std::ptrdiff_t(m_at + size));
    m_at += size;
    return text;
}

FrameScan ScanFrames(std::span<const std::uint8_t> bytes, std::optional<std::size_t> syncedEnd)
{
    FrameScan scan;
    while (const std::optional payload = WholeFrameAt(bytes, scan.wholeEnd)) {
        scan.payloads.push_back(*payload);
        scan.wholeEnd += kFrameHeaderSize + payload->size();
    }
    const bool torn = scan.wholeEnd < bytes.size();
    if (syncedEnd ? scan.wholeEnd < *syncedEnd : torn && AnyWholeFrameAfter(bytes, scan.wholeEnd)) {
        scan.damagedAt = scan.wholeEnd;
    }
    return scan;
}
