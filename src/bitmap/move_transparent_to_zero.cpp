#include "bitmap/move_transparent_to_zero.h"

#include "bitmap/exchange_zero_and_key.h"
#include "bitmap/file_calls.h"
#include "bitmap/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

namespace {

constexpr std::size_t kHeadersSize = 54;  // 14-byte file header and 40-byte info header
constexpr std::size_t kPaletteBlockSize = 1024;  // 256 entries: blue, green, red, reserved
// The headers and the palette block after the longest known info header, read in one go.
constexpr std::size_t kHeadSize = 14 + 124 + kPaletteBlockSize;
constexpr std::size_t kChunkSize = 1024;
constexpr std::int64_t kFileHeaderSize = 14;
constexpr std::int64_t kEntrySize = 4;
constexpr std::uint16_t kSignatureBM = 0x4D42;
constexpr std::uint32_t kUncompressed = 0;
constexpr std::uint32_t kClassicInfoSize = 40;
constexpr std::array<std::uint32_t, 6> kKnownInfoSizes{40, 52, 56, 64, 108, 124};

using PaletteBlock = std::array<std::uint8_t, kPaletteBlockSize>;

// One conversion at a time, so one buffer serves them all.
std::array<std::uint8_t, kChunkSize> g_chunkBuffer;

struct BitmapHeader
{
    std::uint16_t signature;
    std::uint32_t pixelOffset;
    std::uint32_t infoSize;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t bitsPerPixel;
    std::uint32_t compression;
};

// Where the rewrite reads and writes.
struct Layout
{
    std::int64_t tableStart;
    std::size_t blockSize;  // palette bytes read and written back: 1024, or what the file holds
    std::int64_t keyPosition;
    std::int64_t remapBegin;
    std::int64_t remapEnd;
};

// What the inspection found, and the file it found it in.
struct Inspection
{
    dev_t device;
    ino_t inode;
    std::int64_t length;
    Layout layout;
    PaletteBlock palette;
    std::uint8_t key;
};

std::uint16_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16
        | std::uint32_t{bytes[at + 3]} << 24;
}

BitmapHeader ParseHeader(std::span<const std::uint8_t, kHeadersSize> bytes)
{
    return {
        .signature = ReadLe16(bytes, 0),
        .pixelOffset = ReadLe32(bytes, 10),
        .infoSize = ReadLe32(bytes, 14),
        .width = static_cast<std::int32_t>(ReadLe32(bytes, 18)),
        .height = static_cast<std::int32_t>(ReadLe32(bytes, 22)),
        .bitsPerPixel = ReadLe16(bytes, 28),
        .compression = ReadLe32(bytes, 30),
    };
}

bool IsUncompressed8Bit(const BitmapHeader& header)
{
    return header.signature == kSignatureBM && header.compression == kUncompressed
        && header.bitsPerPixel == 8;
}

bool HasKnownInfoSize(const BitmapHeader& header)
{
    return std::ranges::find(kKnownInfoSizes, header.infoSize) != kKnownInfoSizes.end();
}

std::optional<Layout> LayOut(const BitmapHeader& header, std::int64_t length)
{
    if (!HasKnownInfoSize(header) || header.width < 1 || header.height == 0) {
        return std::nullopt;
    }
    const std::int64_t offset = header.pixelOffset;
    const std::int64_t stride = (std::int64_t{header.width} + 3) / 4 * 4;
    const std::int64_t rows = header.height > 0 ? std::int64_t{header.height} : -std::int64_t{header.height};
    const std::int64_t tableStart = kFileHeaderSize + header.infoSize;
    if (tableStart >= length) {
        return std::nullopt;
    }
    // The top-left pixel: first in the last stored row, or first of all when rows run top-down.
    const std::int64_t keyPosition = header.height > 0 ? offset + stride * (rows - 1) : offset;
    if (keyPosition >= length) {
        return std::nullopt;
    }
    // After a newer header, a colour profile or other data may follow the rows.
    const std::int64_t remapEnd =
        header.infoSize == kClassicInfoSize ? length : std::min(offset + stride * rows, length);
    return Layout{
        .tableStart = tableStart,
        .blockSize = static_cast<std::size_t>(std::min<std::int64_t>(kPaletteBlockSize, length - tableStart)),
        .keyPosition = keyPosition,
        .remapBegin = offset,
        .remapEnd = remapEnd,
    };
}

// The key's entry must be a colour, not a header or pixel byte.
bool KeyEntryIsInTable(const Layout& layout, std::uint8_t key)
{
    const std::int64_t entryEnd = layout.tableStart + kEntrySize * (key + 1);
    return entryEnd <= layout.remapBegin && entryEnd <= layout.tableStart + std::int64_t(layout.blockSize);
}

void ExchangePaletteEntries(std::span<std::uint8_t> palette, std::uint8_t key)
{
    const auto entry = palette.begin() + kEntrySize * key;
    std::swap_ranges(palette.begin(), palette.begin() + kEntrySize, entry);
}

// Moves the whole span, going on after a partial transfer; returns how many bytes moved.
template <typename Transfer, typename Byte>
std::size_t TransferAt(Transfer transfer, int fd, std::span<Byte> bytes, std::int64_t position)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t moved = transfer(fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(position + std::int64_t(done)));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

std::size_t ReadAt(int fd, std::span<std::uint8_t> bytes, std::int64_t position)
{
    return TransferAt(g_fileCalls.readAt, fd, bytes, position);
}

bool ReadExactly(int fd, std::span<std::uint8_t> bytes, std::int64_t position)
{
    return ReadAt(fd, bytes, position) == bytes.size();
}

std::size_t WriteAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t position)
{
    return TransferAt(g_fileCalls.writeAt, fd, bytes, position);
}

// Exchanges 0 and key over [begin, end) in chunks; returns where the changed bytes end,
// which is end unless a read or a write failed.
std::int64_t RemapRange(int fd, std::int64_t begin, std::int64_t end, std::uint8_t key)
{
    for (std::int64_t position = begin; position < end; position += kChunkSize) {
        const std::span chunk(g_chunkBuffer.data(),
                              static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, end - position)));
        if (!ReadExactly(fd, chunk, position)) {
            return position;
        }
        ExchangeZeroAndKey(chunk, key);
        const std::size_t written = WriteAt(fd, chunk, position);
        if (written != chunk.size()) {
            return position + std::int64_t(written);
        }
    }
    return end;
}

// Opening never blocks, so a FIFO or a device named *.bmp cannot stall the batch.
FileDescriptor OpenWithoutBlocking(const std::string& path, int access)
{
    return FileDescriptor(g_fileCalls.openFile(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::optional<Inspection> Inspect(const std::string& path)
{
    const FileDescriptor file = OpenWithoutBlocking(path, O_RDONLY);
    struct stat status{};
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kHeadSize> head;
    const std::size_t headLength = ReadAt(file.Get(), head, 0);
    if (headLength < kHeadersSize) {
        return std::nullopt;
    }
    const BitmapHeader header = ParseHeader(std::span(head).first<kHeadersSize>());
    if (!IsUncompressed8Bit(header)) {
        return std::nullopt;
    }
    const std::optional<Layout> layout = LayOut(header, status.st_size);
    if (!layout || std::size_t(layout->tableStart) + layout->blockSize > headLength) {
        return std::nullopt;
    }
    Inspection inspection{status.st_dev, status.st_ino, status.st_size, *layout, {}, 0};
    std::copy_n(head.begin() + layout->tableStart, layout->blockSize, inspection.palette.begin());
    if (!ReadExactly(file.Get(), std::span(&inspection.key, 1), layout->keyPosition)
        || !KeyEntryIsInTable(*layout, inspection.key)) {
        return std::nullopt;
    }
    return inspection;
}

// The file opened for update must be the one inspected, not one swapped in since.
bool IsInspectedFile(int fd, const Inspection& inspection)
{
    struct stat status{};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_dev == inspection.device
        && status.st_ino == inspection.inode && status.st_size == inspection.length;
}

void Rewrite(const std::string& path, Inspection& inspection)
{
    const FileDescriptor file = OpenWithoutBlocking(path, O_RDWR);
    if (!file.IsOpen() || !IsInspectedFile(file.Get(), inspection)) {
        return;
    }
    const Layout& layout = inspection.layout;
    const std::span palette(inspection.palette.data(), layout.blockSize);
    ExchangePaletteEntries(palette, inspection.key);
    const std::size_t paletteWritten = WriteAt(file.Get(), palette, layout.tableStart);
    const std::int64_t remapped = paletteWritten == palette.size()
        ? RemapRange(file.Get(), layout.remapBegin, layout.remapEnd, inspection.key)
        : layout.remapBegin;
    if (paletteWritten == palette.size() && remapped == layout.remapEnd) {
        return;
    }
    // A failed write left the file half converted. The exchange is its own inverse, so doing it
    // again over what was changed puts every byte back.
    RemapRange(file.Get(), layout.remapBegin, remapped, inspection.key);
    ExchangePaletteEntries(palette, inspection.key);
    WriteAt(file.Get(), palette.first(paletteWritten), layout.tableStart);
}

}  // namespace

void MoveTransparentToZero(const std::string& path)
{
    std::optional<Inspection> inspection = Inspect(path);
    if (inspection) {
        Rewrite(path, *inspection);
    }
}
