/*
 * Packs payloads into checksummed frames and reads them back from a file, telling a torn tail from
 * damage. FrameWriter gathers fields and puts a header before them; FrameReader takes fields out
 * in the same order. ScanFrames and ReadFrameAt both go through FrameAt, which accepts a frame
 * only once its size and checksum hold, with ReadsAhead supplying the bytes. Read failures travel
 * up through the error arguments, so that callers can tell a missing frame from one that could not
 * be read.
 */
#include "journal/frames.h"

#include "bitmap/crc32c.h"
#include "system/transfers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::uint32_t kFrameMagic = 0x43455254;  // "TREC"

struct FrameHeader
{
    std::uint32_t magic;
    std::uint32_t size;
    std::uint32_t crc;
};

FrameHeader HeaderIn(std::span<const std::uint8_t> bytes)
{
    FrameReader header(bytes.first(kFrameHeaderSize));
    // A braced list is evaluated left to right, so the three reads take magic, size and crc in
    // file order.
    return {header.U32(), header.U32(), header.U32()};
}

constexpr std::size_t kReadBlock = 64 * 1024;

// Reads through a block read ahead, so that a record of thousands of small entries costs a read a
// block rather than two a frame; what is longer than the block is read straight through.
class ReadsAhead
{
public:
    ReadsAhead(int fd, std::int64_t fileEnd) : m_fd(fd), m_fileEnd(fileEnd), m_block(kReadBlock) {}

    Transferred operator()(std::span<std::uint8_t> bytes, std::int64_t at)
    {
        if (bytes.size() > m_block.size()) {
            return ReadAt(m_fd, bytes, at);
        }
        // The first m_held bytes of m_block are the file's from m_at on. A request not wholly
        // inside them refills the block from its own start: with 65536 bytes held from 0, a header
        // at 65530 moves the block to 65530.
        if (at < m_at || at + std::int64_t(bytes.size()) > m_at + std::int64_t(m_held)) {
            const auto wanted = std::size_t(std::clamp<std::int64_t>(m_fileEnd - at, 0, std::int64_t(m_block.size())));
            const Transferred read = ReadAt(m_fd, std::span(m_block).first(wanted), at);
            m_at = at;
            m_held = read.bytes;
            m_error = read.error;
        }
        const auto available = std::size_t(std::clamp<std::int64_t>(m_at + std::int64_t(m_held) - at, 0,
                                                                     std::int64_t(bytes.size())));
        std::copy_n(m_block.begin() + std::ptrdiff_t(at - m_at), available, bytes.begin());
        // A block read that failed part way still serves the bytes before the failure; its error
        // comes out only with a request it cuts short.
        return {available, available == bytes.size() ? 0 : m_error};
    }

private:
    int m_fd;
    std::int64_t m_fileEnd;
    std::vector<std::uint8_t> m_block;
    std::int64_t m_at = 0;
    std::size_t m_held = 0;
    int m_error = 0;
};

// The payload of the whole frame at the offset, through read.
template <typename Read>
bool FrameAt(Read& read, std::int64_t at, std::int64_t fileEnd, std::vector<std::uint8_t>& payload, int& error)
{
    std::array<std::uint8_t, kFrameHeaderSize> headerBytes{};
    if (fileEnd - at < std::int64_t(kFrameHeaderSize)) {
        return false;
    }
    const Transferred headerRead = read(headerBytes, at);
    if (headerRead.bytes != headerBytes.size()) {
        error = headerRead.error;
        return false;
    }
    const FrameHeader header = HeaderIn(headerBytes);
    // The size is held against the limit and the bytes left before the payload is resized, so a
    // garbled header cannot demand a huge buffer. With 100 bytes left from at, the largest size
    // accepted is 88.
    if (header.magic != kFrameMagic || header.size == 0 || header.size > kMostPayload
        || header.size > fileEnd - at - std::int64_t(kFrameHeaderSize)) {
        return false;
    }
    payload.resize(header.size);
    const Transferred payloadRead = read(std::span(payload), at + std::int64_t(kFrameHeaderSize));
    if (payloadRead.bytes != payload.size()) {
        error = payloadRead.error;
        return false;
    }
    return Crc32c(payload) == header.crc;
}

// Whether any whole frame begins past at, read a block at a time.
bool AnyWholeFrameAfter(int fd, std::int64_t at, std::int64_t fileEnd, int& error)
{
    std::vector<std::uint8_t> block(kReadBlock);
    std::vector<std::uint8_t> payload;
    ReadsAhead read(fd, fileEnd);
    for (std::int64_t from = at + 1; from + std::int64_t(kFrameHeaderSize) <= fileEnd;) {
        const std::size_t size = std::size_t(std::min<std::int64_t>(std::int64_t(block.size()), fileEnd - from));
        const Transferred blockRead = ReadAt(fd, std::span(block).first(size), from);
        // A short read without an error becomes EIO, since a bare false would mean that no frame
        // was found.
        if (blockRead.bytes != size) {
            error = blockRead.error != 0 ? blockRead.error : EIO;
            return false;
        }
        // A frame begins with its magic: only there is a whole frame worth reading.
        for (std::size_t i = 0; i + 4 <= size; ++i) {
            if (block[i] == std::uint8_t(kFrameMagic) && FrameReader(std::span(block).subspan(i, 4)).U32() == kFrameMagic
                && FrameAt(read, from + std::int64_t(i), fileEnd, payload, error)) {
                return true;
            }
            if (error != 0) {
                return false;
            }
        }
        // Steps back three bytes so that a magic split between blocks is seen whole. In a full
        // block of 65536 the last start tried is 65532, and the next block begins at 65533.
        from += std::int64_t(size) - 3;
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

// A frame reads back only if its payload is between 1 byte and 64 MiB, the limits FrameAt holds.
// The checksum covers the payload alone, not the header.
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

// Past the end U8 gives zeros, so with two bytes left this consumes both and returns them as the
// low half; the value counts only if Ok() still holds.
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

std::int64_t FileEnd(int fd, int& error)
{
    struct stat status{};
    if (g_fileCalls.statFile(fd, &status) != 0) {
        error = errno;
        return 0;
    }
    return status.st_size;
}

bool ReadFrameAt(int fd, std::int64_t at, std::int64_t fileEnd, std::vector<std::uint8_t>& payload, int& error)
{
    ReadsAhead read(fd, fileEnd);
    return FrameAt(read, at, fileEnd, payload, error);
}

FrameScan ScanFrames(int fd, std::optional<std::int64_t> syncedEnd, const TakeFrame& take)
{
    FrameScan scan;
    scan.end = FileEnd(fd, scan.error);
    std::vector<std::uint8_t> payload;
    ReadsAhead read(fd, scan.end);
    // The offset moves only past frames that check out: a 100-byte payload at 0 puts wholeEnd at
    // 112. After the loop wholeEnd is also where the first failing frame starts. A failed FileEnd
    // leaves error set, and no frame is read.
    while (scan.error == 0 && FrameAt(read, scan.wholeEnd, scan.end, payload, scan.error)) {
        take(scan.wholeEnd, std::span<const std::uint8_t>(payload));
        scan.wholeEnd += std::int64_t(kFrameHeaderSize + payload.size());
    }
    if (scan.error != 0) {
        return scan;
    }
    const bool torn = scan.wholeEnd < scan.end;
    // With syncedEnd 500, whole frames ending at 400 mean damage even if the file ends there too,
    // while ending at 600 before a torn tail does not. Without syncedEnd, a search that fails on a
    // read leaves damagedAt empty and error set.
    if (syncedEnd ? scan.wholeEnd < *syncedEnd : torn && AnyWholeFrameAfter(fd, scan.wholeEnd, scan.end, scan.error)) {
        scan.damagedAt = scan.wholeEnd;
    }
    return scan;
}
