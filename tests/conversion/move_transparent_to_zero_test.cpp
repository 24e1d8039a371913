#include "conversion/move_transparent_to_zero.h"
#include "support/file_call_hooks.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

class ConverterTest : public ::testing::Test
{
protected:
    Bytes ConvertBytes(const Bytes& input)
    {
        WriteFileBytes(m_path, input);
        m_outcome = m_conversion.MoveTransparentToZero(m_path).outcome;
        return ReadFileBytes(m_path);
    }

    // The one file recorded as not converted, with what happened to it.
    std::pair<Outcome, int> Recorded() const
    {
        EXPECT_EQ(m_conversion.Unconverted().size(), 1u);
        if (m_conversion.Unconverted().empty()) {
            return {Outcome::Converted, -1};
        }
        EXPECT_EQ(m_conversion.Unconverted().front().name, m_path);
        return {m_conversion.Unconverted().front().result.outcome, m_conversion.Unconverted().front().result.error};
    }

    TempFolder m_state;  // where the records go
    TempFolder m_folder;
    FolderConversion m_conversion{m_state.Path()};
    std::string m_path = m_folder / "sprite.bmp";
    Outcome m_outcome = Outcome::NotConvertible;
};

TEST_F(ConverterTest, Key5TradesPaletteEntriesAndPixelValues)
{
    // 4 x 2, bottom-up: the stored rows are the bottom row, then the top row whose first pixel is 5.
    const Bytes input = Encode(TestBitmap{.pixels = Bytes{0, 5, 9, 5, /**/ 5, 0, 1, 2}});
    const Bytes output = ConvertBytes(input);

    EXPECT_EQ(m_outcome, Outcome::Converted);
    EXPECT_EQ(Bytes(output.begin() + 54, output.begin() + 58), (Bytes{5, 250, 5 ^ 0x5A, 0}));
    EXPECT_EQ(Bytes(output.begin() + 74, output.begin() + 78), (Bytes{0, 255, 0x5A, 0}));
    EXPECT_EQ(Bytes(output.begin() + 1078, output.end()), (Bytes{5, 0, 9, 0, /**/ 0, 5, 1, 2}));
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 54), Bytes(input.begin(), input.begin() + 54));
    EXPECT_TRUE(m_conversion.Unconverted().empty());
}

struct ConvertedCase
{
    const char* name;
    TestBitmap bitmap;
    std::optional<std::size_t> remapEnd;  // default: the end of the file
};

void PrintTo(const ConvertedCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConvertedTest : public ConverterTest, public ::testing::WithParamInterface<ConvertedCase>
{
};

TEST_P(ConvertedTest, ComesOutWithTheKeyAtIndexZero)
{
    const ConvertedCase& c = GetParam();
    const Bytes input = Encode(c.bitmap);
    const Bytes output = ConvertBytes(input);

    EXPECT_EQ(m_outcome, Outcome::Converted);
    EXPECT_EQ(output.size(), input.size());
    EXPECT_EQ(output, ConvertedRows(c.bitmap, input, c.remapEnd));
    // Running it again finds the key at 0 and changes nothing.
    EXPECT_EQ(ConvertBytes(output), output);
    EXPECT_EQ(m_outcome, Outcome::AlreadyAtZero);
}

constexpr std::size_t RowsEnd(std::size_t offset, std::size_t stride, std::size_t rows)
{
    return offset + stride * rows;
}

const Bytes kProfile{0, 5, 7, 5, 0, 0, 9, 5};

INSTANTIATE_TEST_SUITE_P(
    Conversions, ConvertedTest,
    ::testing::Values(
        ConvertedCase{"Key5", {}, {}},
        ConvertedCase{"Width1StrideIs4", {.width = 1, .height = 3}, {}},
        ConvertedCase{"Width3Height2KeyAtOffsetPlus4", {.width = 3, .height = 2, .topLeft = 77}, {}},
        ConvertedCase{"Width8StrideIs8", {.width = 8, .height = 3}, {}},
        ConvertedCase{"Height1KeyIsFirstPixelByte", {.width = 5, .height = 1, .topLeft = 200}, {}},
        ConvertedCase{"KeyIsLastEntry", {.topLeft = 255}, {}},
        ConvertedCase{"ThreeChunks1024And1024And452", {.width = 100, .height = 25, .topLeft = 13}, {}},
        // One to four bytes past a chunk's end: the last piece is that short, and still converted.
        ConvertedCase{"ChunkTailOfOne", {.width = 1024, .height = 1, .topLeft = 9, .trailer = Bytes(1, 0)}, {}},
        ConvertedCase{"ChunkTailOfTwo", {.width = 1024, .height = 1, .topLeft = 9, .trailer = Bytes{9, 0}}, {}},
        ConvertedCase{"ChunkTailOfThree", {.width = 1024, .height = 1, .topLeft = 9, .trailer = Bytes{1, 9, 0}}, {}},
        ConvertedCase{"ChunkTailOfFour", {.width = 1024, .height = 1, .topLeft = 9, .trailer = Bytes{0, 0, 9, 0}}, {}},
        ConvertedCase{"KeyPastTheFirstReadOfTheFile", {.width = 200, .height = 64, .topLeft = 31}, {}},
        ConvertedCase{"BytesAfterRowsRemappedAfterClassicHeader", {.trailer = kProfile}, {}},
        ConvertedCase{"SixteenColoursOffset118", {.width = 32, .height = 32, .colours = 16, .topLeft = 9}, {}},
        ConvertedCase{"ShortFileSixteenColours", {.width = 16, .height = 16, .colours = 16, .topLeft = 3}, {}},
        ConvertedCase{"KeyIsLastEntryOfShortTable", {.width = 16, .height = 16, .colours = 16, .topLeft = 15}, {}},
        ConvertedCase{"TwoColoursTinyFile", {.width = 2, .height = 2, .colours = 2, .topLeft = 1}, {}},
        ConvertedCase{"TopDownKeyIsFirstPixelByte", {.width = 6, .height = -3, .topLeft = 7}, {}},
        ConvertedCase{"InfoHeader52", {.infoSize = 52, .trailer = kProfile}, RowsEnd(66 + 1024, 4, 2)},
        ConvertedCase{"InfoHeader56", {.infoSize = 56, .trailer = kProfile}, RowsEnd(70 + 1024, 4, 2)},
        ConvertedCase{"InfoHeader64", {.infoSize = 64, .trailer = kProfile}, RowsEnd(78 + 1024, 4, 2)},
        ConvertedCase{"InfoHeader108", {.infoSize = 108, .width = 3, .height = 5, .trailer = kProfile},
                      RowsEnd(122 + 1024, 4, 5)},
        ConvertedCase{"InfoHeader124ProfileKept", {.infoSize = 124, .width = 7, .height = 4, .trailer = kProfile},
                      RowsEnd(138 + 1024, 8, 4)},
        ConvertedCase{"InfoHeader124TopDownShortTable",
                      {.infoSize = 124, .width = 5, .height = -2, .colours = 20, .topLeft = 19, .trailer = kProfile},
                      RowsEnd(138 + 80, 8, 2)}),
    [](const auto& row) { return std::string(row.param.name); });

struct UntouchedCase
{
    const char* name;
    TestBitmap bitmap;
    std::optional<std::size_t> cutTo;  // the file ends here
    Outcome outcome = Outcome::NotConvertible;
};

void PrintTo(const UntouchedCase& c, std::ostream* out)
{
    *out << c.name;
}

class UntouchedTest : public ConverterTest, public ::testing::WithParamInterface<UntouchedCase>
{
};

TEST_P(UntouchedTest, ComesOutByteForByteWithoutAWord)
{
    const UntouchedCase& c = GetParam();
    Bytes input = Encode(c.bitmap);
    if (c.cutTo) {
        input.resize(*c.cutTo);
    }
    EXPECT_EQ(ConvertBytes(input), input);
    EXPECT_EQ(m_outcome, c.outcome);
    EXPECT_TRUE(m_conversion.Unconverted().empty());
}

const Bytes kSomePixels{5, 0, 5, 0, 1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Refusals, UntouchedTest,
    ::testing::Values(
        UntouchedCase{"KeyAlreadyZero", {.topLeft = 0}, {}, Outcome::AlreadyAtZero},
        UntouchedCase{"NotBM", {.signature = 0x4142}, {}},
        UntouchedCase{"TwentyFourBit", {.bitsPerPixel = 24}, {}},
        UntouchedCase{"Rle8", {.compression = 1}, {}},
        UntouchedCase{"Bitfields", {.compression = 3}, {}},
        UntouchedCase{"CoreHeader12", {.infoSize = 12}, {}},
        UntouchedCase{"InfoHeader16", {.infoSize = 16}, {}},
        UntouchedCase{"UnknownInfoSize100", {.infoSize = 100}, {}},
        UntouchedCase{"WidthZero", {.width = 0, .trailer = kSomePixels}, {}},
        UntouchedCase{"NegativeWidth", {.width = -4, .trailer = kSomePixels}, {}},
        UntouchedCase{"HeightZero", {.height = 0, .trailer = kSomePixels}, {}},
        UntouchedCase{"CutBeforeKeyByte", {.width = 4, .height = 4}, 1078 + 12},
        UntouchedCase{"KeyRowCutShort", {.width = 4, .height = 4}, 1078 + 14},
        UntouchedCase{"InfoHeader108RowsCutShort",
                      {.infoSize = 108, .width = 4, .height = 3, .pixels = Bytes{1, 0, 5, 5, 5, 0, 0, 0, 5, 2}}, {}},
        UntouchedCase{"TopDownCutBeforeFirstPixel", {.height = -2}, 1078},
        // The top-left pixel is in the file, but not the rows the header promises.
        UntouchedCase{"TopDownRowsMissing", {.height = -3}, 1078 + 8},
        UntouchedCase{"TopDownHeightMinimumWithEightRows", {.height = INT32_MIN, .pixels = kSomePixels}, {}},
        UntouchedCase{"TopDownWidestSingleRow", {.width = INT32_MAX, .height = -1, .pixels = kSomePixels}, {}},
        UntouchedCase{"KeyEntryOutsideShortTable", {.width = 16, .height = 16, .colours = 16, .topLeft = 16}, {}},
        UntouchedCase{"OffsetInsideHeader", {.pixelOffset = 40, .trailer = kSomePixels}, {}},
        UntouchedCase{"OffsetPastEnd", {.pixelOffset = 5000}, 1086},
        // 65536 x 65537 has its key 4 GiB past the offset; 32-bit arithmetic would find it at the offset.
        UntouchedCase{"RowArithmeticPast32Bits", {.width = 65536, .height = 65537, .pixels = kSomePixels}, {}},
        UntouchedCase{"LargestWidthAndHeight", {.width = INT32_MAX, .height = INT32_MAX, .pixels = kSomePixels}, {}},
        UntouchedCase{"ShorterThanHeaders", {}, 30},
        UntouchedCase{"Empty", {}, 0},
        UntouchedCase{"TablePastEnd", {.infoSize = 124}, 130}),
    [](const auto& row) { return std::string(row.param.name); });

// A file the listing had and that is gone by its turn is named.
TEST_F(ConverterTest, MissingFileIsNamed)
{
    EXPECT_EQ(m_conversion.MoveTransparentToZero(m_folder / "absent.bmp").outcome, Outcome::GoneMeanwhile);
    ASSERT_EQ(m_conversion.Unconverted().size(), 1u);
    EXPECT_EQ(m_conversion.Unconverted()[0].name, m_folder / "absent.bmp");
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

TEST_F(ConverterTest, ALinkThatLeadsNowhereIsNoBitmap)
{
    const std::string link = m_folder / "nowhere.bmp";
    std::filesystem::create_symlink(m_folder / "missing.bmp", link);

    EXPECT_EQ(m_conversion.MoveTransparentToZero(link).outcome, Outcome::NotConvertible);
    EXPECT_TRUE(m_conversion.Unconverted().empty());
}

TEST_F(ConverterTest, SymlinkIsFollowedToTheBitmap)
{
    const TestBitmap bitmap;
    const Bytes input = Encode(bitmap);
    WriteFileBytes(m_path, input);
    const std::string link = m_folder / "link.bmp";
    std::filesystem::create_symlink(m_path, link);

    EXPECT_EQ(m_conversion.MoveTransparentToZero(link).outcome, Outcome::Converted);

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(m_path), ConvertedRows(bitmap, input));
}

// A sparse file whose pixels lie past 2 GiB: positions must not wrap at 31 or 32 bits.
TEST_F(ConverterTest, PixelsPastTwoGibibytesAreConverted)
{
    constexpr std::uint32_t kFarOffset = 0x80000436;
    Bytes head = Encode(TestBitmap{.pixels = Bytes{}});
    head[13] = kFarOffset >> 24;  // the pixel-data offset's top byte: 0x00000436 becomes 0x80000436
    const Bytes rows{0, 5, 5, 0, 5, 3, 0, 0};
    WriteFileBytes(m_path, head);
    {
        const int fd = open(m_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, rows.data(), rows.size(), kFarOffset), ssize_t(rows.size()));
        close(fd);
    }

    EXPECT_EQ(m_conversion.MoveTransparentToZero(m_path).outcome, Outcome::Converted);

    const int fd = open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes palette(8);
    Bytes after(rows.size());
    ASSERT_EQ(pread(fd, palette.data(), 4, 54), 4);
    ASSERT_EQ(pread(fd, after.data(), after.size(), kFarOffset), ssize_t(after.size()));
    close(fd);
    EXPECT_EQ(std::filesystem::file_size(m_path), std::uintmax_t{kFarOffset} + rows.size());
    EXPECT_EQ(Bytes(palette.begin(), palette.begin() + 4), (Bytes{5, 250, 5 ^ 0x5A, 0}));
    EXPECT_EQ(after, (Bytes{5, 0, 0, 5, 0, 3, 5, 5}));
}

// A descriptor of our own on the file is enough to deny the write lease: the file is in use.
TEST_F(ConverterTest, FileOpenElsewhereIsLeftAloneAndReportedInUse)
{
    const Bytes input = Encode(TestBitmap{});
    WriteFileBytes(m_path, input);
    const int elsewhere = open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(elsewhere, 0);

    EXPECT_EQ(m_conversion.MoveTransparentToZero(m_path).outcome, Outcome::InUse);

    close(elsewhere);
    EXPECT_EQ(ReadFileBytes(m_path), input);
    EXPECT_EQ(Recorded().first, Outcome::InUse);
}


int Fail(int error)
{
    errno = error;
    return -1;
}

// Failures injected into the converter's file calls. Each hook sees every call and may fail it.
class FaultTest : public ConverterTest
{
protected:
    HookedFileCalls m_hooked;
    // Three chunks of pixels after a full colour table.
    const TestBitmap m_bitmap{.width = 100, .height = 25, .topLeft = 13};
    const Bytes m_input = Encode(m_bitmap);
};

TEST_F(FaultTest, KeyAlreadyAtZeroIsNeverOpenedForWriting)
{
    const Bytes input = Encode(TestBitmap{.topLeft = 0});
    int updates = 0;
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        updates += (flags & O_ACCMODE) != O_RDONLY;
        return g_realFileCalls.openFile(path, flags);
    };

    EXPECT_EQ(ConvertBytes(input), input);
    EXPECT_EQ(m_outcome, Outcome::AlreadyAtZero);
    EXPECT_EQ(updates, 0);
}

TEST_F(FaultTest, EntriesThatAreNotFilesAreNeverOpened)
{
    const std::string directory = m_folder / "folder.bmp";
    const std::string fifo = m_folder / "pipe.bmp";
    const std::string device = m_folder / "device.bmp";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/null", device);  // a device reached by name, like a tape's
    int opens = 0;
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        ++opens;
        return g_realFileCalls.openFile(path, flags);
    };

    for (const std::string& entry : {directory, fifo, device}) {
        EXPECT_EQ(m_conversion.MoveTransparentToZero(entry).outcome, Outcome::NotConvertible) << entry;
    }
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(m_conversion.Unconverted().empty());
}

enum class WriteFault { Fails, ComesUpShort };

// Where the rewrite's writes begin in a bitmap with three chunks of pixels: the palette block with
// the first chunk (or with the pixels it overlaps, after a short table), then the second and third.
std::vector<off_t> PieceStarts(const TestBitmap& bitmap)
{
    return {off_t(bitmap.TableStart()), off_t(bitmap.Offset() + 1024), off_t(bitmap.Offset() + 2048)};
}

struct WriteFaultCase
{
    TestBitmap bitmap;
    int piece;  // of PieceStarts
    WriteFault fault;
};

void PrintTo(const WriteFaultCase& c, std::ostream* out)
{
    *out << (c.bitmap.colours == 256 ? "full table" : "short table") << ", piece " << c.piece
         << (c.fault == WriteFault::Fails ? " fails" : " comes up short");
}

class WriteFaultTest : public FaultTest, public ::testing::WithParamInterface<WriteFaultCase>
{
};

TEST_P(WriteFaultTest, FileIsPutBackAsItWasAndReported)
{
    const WriteFaultCase& c = GetParam();
    const Bytes input = Encode(c.bitmap);
    const off_t failing = PieceStarts(c.bitmap)[std::size_t(c.piece)];
    std::optional<off_t> failNext;
    bool failed = false;
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        if (at == failNext || (at == failing && !failed && c.fault == WriteFault::Fails)) {
            failNext.reset();
            failed = true;
            return Fail(EIO);
        }
        if (at == failing && !failed) {
            failNext = at + off_t(size / 2);  // half goes through, and writing the rest fails
            return g_realFileCalls.writeAt(fd, bytes, size / 2, at);
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };

    EXPECT_EQ(ConvertBytes(input), input);
    EXPECT_TRUE(failed);
    EXPECT_EQ(m_outcome, Outcome::WriteFailed);
    EXPECT_EQ(Recorded(), std::pair(Outcome::WriteFailed, EIO));
}

std::vector<WriteFaultCase> EachWriteOfThreeChunks()
{
    const TestBitmap fullTable{.width = 100, .height = 25, .topLeft = 13};
    const TestBitmap shortTable{.width = 100, .height = 25, .colours = 16, .topLeft = 13};
    std::vector<WriteFaultCase> cases;
    for (const WriteFault fault : {WriteFault::Fails, WriteFault::ComesUpShort}) {
        for (const TestBitmap& bitmap : {fullTable, shortTable}) {
            for (int piece = 0; piece < 3; ++piece) {
                cases.push_back({bitmap, piece, fault});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachWriteOfThreeChunks, WriteFaultTest, ::testing::ValuesIn(EachWriteOfThreeChunks()));

enum class ReadFault { EndsEarly, Fails };

// The inspection's read of the head, then the reads of the three pieces.
class ReadFaultTest : public FaultTest, public ::testing::WithParamInterface<std::tuple<int, ReadFault>>
{
};

TEST_P(ReadFaultTest, FileIsPutBackAsItWas)
{
    const int failingRead = std::get<0>(GetParam());
    const ReadFault fault = std::get<1>(GetParam());
    std::vector<off_t> reads = PieceStarts(m_bitmap);
    reads.insert(reads.begin(), 0);
    const off_t failing = reads[std::size_t(failingRead)];
    bool failed = false;
    g_fileCallHooks.readAt = [&](int fd, void* bytes, size_t size, off_t at) -> ssize_t {
        if (at == failing && !std::exchange(failed, true)) {
            return fault == ReadFault::EndsEarly ? 0 : Fail(EIO);
        }
        return g_realFileCalls.readAt(fd, bytes, size, at);
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    EXPECT_TRUE(failed);
    // A read error is a fault to tell of; a file that seems to end early is one that changed.
    if (fault == ReadFault::Fails) {
        EXPECT_EQ(Recorded().second, EIO);
    }
}

INSTANTIATE_TEST_SUITE_P(EachReadOfThreeChunks, ReadFaultTest,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(ReadFault::EndsEarly, ReadFault::Fails)));

// The disk takes the writes but not the data: write-back errors come out of syncfs, fdatasync or
// close. The file must end as it began, and be reported.
struct SyncFault
{
    const char* name;
    bool wholeSyncFails;
    bool fileSyncFails;
    bool closeFails;
    std::uint32_t fileSystem;  // what fstatfs says; ext4 is synced whole
    Outcome outcome;
};

void PrintTo(const SyncFault& c, std::ostream* out)
{
    *out << c.name;
}

class SyncFaultTest : public FaultTest, public ::testing::WithParamInterface<SyncFault>
{
};

constexpr std::uint32_t kExt4 = 0xEF53;
constexpr std::uint32_t kFuse = 0x65735546;
constexpr std::uint32_t kBtrfs = 0x9123683E;

TEST_P(SyncFaultTest, FileEndsAsItBeganWhenTheDiskRefusedTheData)
{
    const SyncFault& c = GetParam();
    int fileSyncs = 0;
    int closes = 0;
    g_fileCallHooks.statFileSystem = [&](int fd, struct statfs* status) {
        const int result = g_realFileCalls.statFileSystem(fd, status);
        status->f_type = c.fileSystem;
        return result;
    };
    g_fileCallHooks.syncFileSystem = [&](int fd) { return c.wholeSyncFails ? Fail(EIO) : g_realFileCalls.syncFileSystem(fd); };
    g_fileCallHooks.syncData = [&](int fd) {
        // Only the first sync meets the error; putting the file back is then synced cleanly.
        return c.fileSyncFails && fileSyncs++ == 0 ? Fail(EIO) : g_realFileCalls.syncData(fd);
    };
    g_fileCallHooks.closeFile = [&](int fd) {
        const int result = g_realFileCalls.closeFile(fd);  // a failed close still lets go of the descriptor
        return c.closeFails && closes++ == 0 ? Fail(EIO) : result;
    };

    const Bytes output = ConvertBytes(m_input);

    EXPECT_EQ(m_outcome, c.outcome);
    if (c.outcome == Outcome::Converted) {
        EXPECT_EQ(output, ConvertedRows(m_bitmap, m_input));
        EXPECT_TRUE(m_conversion.Unconverted().empty());
    } else {
        EXPECT_EQ(output, m_input);
        EXPECT_EQ(Recorded(), std::pair(c.outcome, EIO));
    }
}

INSTANTIATE_TEST_SUITE_P(
    WriteBackErrors, SyncFaultTest,
    ::testing::Values(SyncFault{"WholeSyncAndFileSyncFail", true, true, false, kExt4, Outcome::NotSaved},
                      // An error syncfs reports may be another file's: the file's own sync decides.
                      SyncFault{"WholeSyncFailsFileSyncPasses", true, false, false, kExt4, Outcome::Converted},
                      // A FUSE or network file system is synced file by file, whatever syncfs says.
                      SyncFault{"FileSyncFailsWhereWholeSyncIsNotEnough", false, true, false, kFuse, Outcome::NotSaved},
                      SyncFault{"CloseFails", false, false, true, kExt4, Outcome::NotSaved},
                      SyncFault{"CloseFailsAfterFileSync", false, false, true, kFuse, Outcome::NotSaved}),
    [](const auto& row) { return std::string(row.param.name); });

// A copy-on-write file system that runs out of space mid-file refuses the first writes of the
// undo too; its space comes back once a sync commits the transaction.
class FullDiskTest : public FaultTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FullDiskTest, UndoGoesOnAndRetriesAfterASync)
{
    const int failingWrite = GetParam();
    const off_t failing = PieceStarts(m_bitmap)[std::size_t(failingWrite)];
    bool full = false;
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        full = full || at == failing;
        return full ? Fail(ENOSPC) : g_realFileCalls.writeAt(fd, bytes, size, at);
    };
    int wholeSyncs = 0;
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        ++wholeSyncs;
        full = false;
        return g_realFileCalls.syncFileSystem(fd);
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    EXPECT_EQ(Recorded(), std::pair(Outcome::WriteFailed, ENOSPC));
    // Once the palette is written there is something to put back, and the first try fails.
    EXPECT_EQ(wholeSyncs > 0, failingWrite > 0);
}

// The palette with the first chunk, then the second and the third.
INSTANTIATE_TEST_SUITE_P(EachWriteOfThreeChunks, FullDiskTest, ::testing::Range(0, 3));

// The disk refuses one sector for good: only that sector stays converted, the rest is put back,
// and the file stays on record for a later run to finish putting it back.
TEST_F(FaultTest, PutBackLeavesOnlyTheSectorTheDiskRefuses)
{
    constexpr off_t kRefusedSector = 1024;  // the palette's end and the first pixels
    const off_t failing = PieceStarts(m_bitmap)[2];
    // From the failing piece on, every write that touches the sector fails, however many sectors
    // beside it the write holds.
    bool puttingBack = false;
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        puttingBack = puttingBack || at == failing;
        if (at == failing || (puttingBack && at < kRefusedSector + 512 && at + off_t(size) > kRefusedSector)) {
            return Fail(EIO);
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };

    const Bytes output = ConvertBytes(m_input);

    ASSERT_EQ(m_conversion.Unconverted().size(), 1u);
    EXPECT_EQ(m_conversion.Unconverted()[0].result.outcome, Outcome::NotPutBack);
    EXPECT_EQ(m_conversion.Unconverted()[0].result.sectorsLeft, 1);
    const Bytes converted = ConvertedRows(m_bitmap, m_input);
    const auto at = [](off_t offset) { return std::ptrdiff_t(offset); };
    EXPECT_EQ(Bytes(output.begin(), output.begin() + at(kRefusedSector)),
              Bytes(m_input.begin(), m_input.begin() + at(kRefusedSector)));
    EXPECT_EQ(Bytes(output.begin() + at(kRefusedSector), output.begin() + at(kRefusedSector + 512)),
              Bytes(converted.begin() + at(kRefusedSector), converted.begin() + at(kRefusedSector + 512)));
    EXPECT_EQ(Bytes(output.begin() + at(kRefusedSector + 512), output.end()),
              Bytes(m_input.begin() + at(kRefusedSector + 512), m_input.end()));

    // The disk takes writes again: the next look at the folder puts the file back the rest of the way.
    g_fileCallHooks = FileCallHooks{};
    m_conversion.EndRewrites();
    FolderConversion recovery(m_state.Path());
    recovery.RecoverRewritesCutShort(m_folder.Path());
    recovery.EndRewrites();
    EXPECT_EQ(ReadFileBytes(m_path), m_input);
    EXPECT_TRUE(recovery.Unconverted().empty());
}

struct SpaceCase
{
    const char* name;
    std::uint32_t fileSystem;
    unsigned long freeBlocks;  // of 4096 bytes; the rewrite touches two
    Outcome outcome;
};

void PrintTo(const SpaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SpaceTest : public FaultTest, public ::testing::WithParamInterface<SpaceCase>
{
};

TEST_P(SpaceTest, CopyOnWriteNeedsRoomForTheBlocksItRewrites)
{
    const SpaceCase& c = GetParam();
    g_fileCallHooks.statFileSystem = [&](int fd, struct statfs* status) {
        const int result = g_realFileCalls.statFileSystem(fd, status);
        status->f_type = c.fileSystem;
        status->f_bsize = 4096;
        status->f_bavail = c.freeBlocks;
        return result;
    };

    const Bytes output = ConvertBytes(m_input);

    EXPECT_EQ(m_outcome, c.outcome);
    EXPECT_EQ(output, c.outcome == Outcome::Converted ? ConvertedRows(m_bitmap, m_input) : m_input);
}

INSTANTIATE_TEST_SUITE_P(FreeSpace, SpaceTest,
                         ::testing::Values(SpaceCase{"BtrfsWithRoom", kBtrfs, 2, Outcome::Converted},
                                           SpaceCase{"BtrfsOneBlockShort", kBtrfs, 1, Outcome::TooLittleSpace},
                                           SpaceCase{"Ext4OverwritesInPlace", kExt4, 0, Outcome::Converted}),
                         [](const auto& row) { return std::string(row.param.name); });

// A copy-on-write file system under a quota, which statvfs does not show: every write takes new
// space, and none comes back while the blocks it replaced share an extent with blocks still in
// use. Only the space of a file let go of comes back, at the next sync.
struct QuotaCase
{
    const char* name;
    std::int64_t room;  // bytes the quota still allows; the rewrite touches two blocks of 4096
    Outcome outcome;
    int error;
};

void PrintTo(const QuotaCase& c, std::ostream* out)
{
    *out << c.name;
}

class QuotaTest : public FaultTest, public ::testing::WithParamInterface<QuotaCase>
{
};

TEST_P(QuotaTest, FileIsConvertedOrLeftWholeNeverHalf)
{
    const QuotaCase& c = GetParam();
    std::int64_t room = c.room;
    std::int64_t freedAtSync = 0;
    std::map<int, std::int64_t> reserves;
    g_fileCallHooks.statFileSystem = [&](int fd, struct statfs* status) {
        const int result = g_realFileCalls.statFileSystem(fd, status);
        status->f_type = kBtrfs;
        status->f_bsize = 4096;
        status->f_bavail = 1 << 20;
        return result;
    };
    g_fileCallHooks.reserveSpace = [&](const char* folder, std::int64_t bytes) {
        if (bytes > room) {
            return Fail(EDQUOT);
        }
        room -= bytes;
        const int fd = g_realFileCalls.reserveSpace(folder, bytes);
        reserves[fd] = bytes;
        return fd;
    };
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        if (std::int64_t(size) > room) {
            return Fail(EDQUOT);
        }
        room -= std::int64_t(size);
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };
    g_fileCallHooks.closeFile = [&](int fd) {
        freedAtSync += reserves.contains(fd) ? reserves[fd] : 0;
        reserves.erase(fd);
        return g_realFileCalls.closeFile(fd);
    };
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        room += std::exchange(freedAtSync, 0);
        return g_realFileCalls.syncFileSystem(fd);
    };

    const Bytes output = ConvertBytes(m_input);

    EXPECT_EQ(m_outcome, c.outcome);
    EXPECT_EQ(output, c.outcome == Outcome::Converted ? ConvertedRows(m_bitmap, m_input) : m_input);
    if (c.outcome != Outcome::Converted) {
        EXPECT_EQ(Recorded(), std::pair(c.outcome, c.error));
    }
    EXPECT_TRUE(reserves.empty()) << "a reserve was kept";
}

INSTANTIATE_TEST_SUITE_P(
    CopyOnWrite, QuotaTest,
    ::testing::Values(QuotaCase{"NoRoomToUndoLeavesItUntouched", 8191, Outcome::TooLittleSpace, EDQUOT},
                      // The palette block and the first chunk go through, the second does not, nor at
                      // first does putting them back: only the room held for it, let go, makes space.
                      QuotaCase{"RunsOutPartWayAndIsPutBack", 8192 + 2048 + 500, Outcome::WriteFailed, EDQUOT},
                      QuotaCase{"RoomForTheRewriteAndItsUndo", 2 * 8192, Outcome::Converted, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FaultTest, NoLeaseBecauseTheFileIsBusyLeavesItAlone)
{
    g_fileCallHooks.setLease = [](int, int type) { return type == F_WRLCK ? Fail(EAGAIN) : 0; };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    EXPECT_EQ(Recorded().first, Outcome::InUse);
}

// Where leases are not offered, a truncation between a chunk's read and its write is caught by
// the length check before the write: the file must not grow back, and what is left is put back.
TEST_F(FaultTest, TruncationWithoutALeaseNeverGrowsTheFile)
{
    constexpr std::size_t kHalf = 1078 + 1500;
    g_fileCallHooks.setLease = [](int, int) { return Fail(EINVAL); };
    g_fileCallHooks.readAt = [&](int fd, void* bytes, size_t size, off_t at) {
        const ssize_t read = g_realFileCalls.readAt(fd, bytes, size, at);
        if (at == PieceStarts(m_bitmap)[1] && size == 1024) {
            EXPECT_EQ(truncate(m_path.c_str(), kHalf), 0);
        }
        return read;
    };

    const Bytes output = ConvertBytes(m_input);

    EXPECT_EQ(output, Bytes(m_input.begin(), m_input.begin() + kHalf));
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

// Without a lease nothing stops another process from cutting the file short after the length
// check before a write, and a write past the new end would make the file long again. Here the
// cut comes right after the check before the write of the chunk at 4150, in a file of three pages.
class LateTruncationTest : public FaultTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(LateTruncationTest, FileNeverGrowsBackPastTheCut)
{
    const std::size_t cutTo = GetParam();
    const Bytes input = Encode(TestBitmap{.width = 100, .height = 100, .topLeft = 13});
    g_fileCallHooks.setLease = [](int, int) { return Fail(EINVAL); };
    bool cutAtTheCheck = false;
    g_fileCallHooks.readAt = [&](int fd, void* bytes, size_t size, off_t at) {
        cutAtTheCheck = cutAtTheCheck || (at == 4150 && size == 1024);
        return g_realFileCalls.readAt(fd, bytes, size, at);
    };
    g_fileCallHooks.statFile = [&](int fd, struct stat* status) {
        const int result = g_realFileCalls.statFile(fd, status);
        if (std::exchange(cutAtTheCheck, false)) {
            EXPECT_EQ(truncate(m_path.c_str(), off_t(cutTo)), 0);
        }
        return result;
    };

    EXPECT_EQ(ConvertBytes(input), Bytes(input.begin(), input.begin() + std::ptrdiff_t(cutTo)));
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

INSTANTIATE_TEST_SUITE_P(CutPoints, LateTruncationTest,
                         ::testing::Values(4150 + 500,  // into the chunk about to be written
                                           4096,        // to the start of its page
                                           1078 + 1500, // to an earlier page
                                           0));

// Without a lease another program may write the file between the look and the rewrite, keeping its
// length: each piece is checked against the record before it is written, and its bytes are never
// exchanged. Here it writes a 0, which the exchange would have turned into the key.
TEST_F(FaultTest, ForeignWriteWithoutALeaseIsNeverExchanged)
{
    constexpr off_t kForeign = 3200;  // in the third piece
    g_fileCallHooks.setLease = [](int, int) { return Fail(EINVAL); };
    bool written = false;
    g_fileCallHooks.readAt = [&](int fd, void* bytes, size_t size, off_t at) {
        if (at == PieceStarts(m_bitmap)[1] && size == 1024 && !std::exchange(written, true)) {
            const std::uint8_t zero = 0;
            EXPECT_EQ(pwrite(fd, &zero, 1, kForeign), 1);
        }
        return g_realFileCalls.readAt(fd, bytes, size, at);
    };
    Bytes expected = m_input;
    expected[kForeign] = 0;
    ASSERT_NE(m_input[kForeign], 0);

    EXPECT_EQ(ConvertBytes(m_input), expected);
    EXPECT_TRUE(written);
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

TEST_F(FaultTest, FileThatCannotBeMappedWithoutALeaseIsLeftAlone)
{
    g_fileCallHooks.setLease = [](int, int) { return Fail(EINVAL); };
    g_fileCallHooks.mapFile = [](int, std::int64_t, std::size_t) {
        errno = ENODEV;
        return MAP_FAILED;
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    EXPECT_EQ(Recorded(), std::pair(Outcome::WriteFailed, ENODEV));
}

// True while a descriptor of this process holds a lease on the inode, or, with state "BREAKING", one
// that another process waits for. Read from each descriptor's own fdinfo: /proc/locks lists every
// lock on the machine in pieces, and skips lines when other processes drop locks between them.
bool HasLease(ino_t inode, const std::string& state = "LEASE")
{
    // Appended, not concatenated: GCC 12 warns falsely of an overlapping copy in the latter.
    std::string ours(1, ':');
    ours += std::to_string(inode);
    ours += ' ';
    std::error_code unlisted;
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fdinfo", unlisted)) {
        std::ifstream info(descriptor.path());  // a descriptor closed meanwhile reads as nothing
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("lock:") && line.find("LEASE") != std::string::npos
                && line.find(state) != std::string::npos && line.find(ours) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

bool LeaseIsBreaking(ino_t inode)
{
    return HasLease(inode, "BREAKING");
}

void WaitUntilLeaseBreaks(ino_t inode)
{
    for (int i = 0; i < 20000 && !LeaseIsBreaking(inode); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Another process truncates the file in the middle of the rewrite. Under the write lease its
// truncate waits until the file is finished and closed; the file never grows back.
TEST_F(FaultTest, TruncationByAnotherProcessWaitsForTheLease)
{
    constexpr off_t kHalf = 1078 + 1500;
    WriteFileBytes(m_path, m_input);
    struct stat status{};
    ASSERT_EQ(stat(m_path.c_str(), &status), 0);
    pid_t truncator = -1;
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) {
        if (at == PieceStarts(m_bitmap)[2] && truncator < 0) {
            truncator = fork();
            if (truncator == 0) {
                close_range(3, ~0U, 0);  // a shared descriptor would keep our lease alive
                _exit(truncate(m_path.c_str(), kHalf) == 0 ? 0 : 1);
            }
            WaitUntilLeaseBreaks(status.st_ino);
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };

    m_outcome = m_conversion.MoveTransparentToZero(m_path).outcome;
    int exit = 0;
    ASSERT_EQ(waitpid(truncator, &exit, 0), truncator);

    EXPECT_EQ(m_outcome, Outcome::Converted);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
    const Bytes converted = ConvertedRows(m_bitmap, m_input);
    EXPECT_EQ(ReadFileBytes(m_path), Bytes(converted.begin(), converted.begin() + kHalf));
}

TEST_F(FaultTest, FileSwappedBeforeTheRewriteIsLeftAlone)
{
    const Bytes replacement = Encode(TestBitmap{.width = 100, .height = 25, .topLeft = 9});
    const std::string spare = m_folder / "spare";
    WriteFileBytes(spare, replacement);
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::filesystem::rename(spare, path);
        }
        return g_realFileCalls.openFile(path, flags);
    };

    EXPECT_EQ(ConvertBytes(m_input), replacement);
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

// What the descriptor opened for update says, one field at a time off from what the inspection saw.
struct IdentityCase
{
    const char* name;
    void (*change)(struct stat& status);
};

void PrintTo(const IdentityCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdentityTest : public FaultTest, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P(IdentityTest, AnyDifferenceFromTheInspectedFileLeavesItAlone)
{
    int forUpdate = -1;
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        const int fd = g_realFileCalls.openFile(path, flags);
        forUpdate = (flags & O_ACCMODE) == O_RDWR ? fd : forUpdate;
        return fd;
    };
    g_fileCallHooks.statFile = [&](int fd, struct stat* status) {
        const int result = g_realFileCalls.statFile(fd, status);
        if (fd == forUpdate) {
            GetParam().change(*status);
        }
        return result;
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, IdentityTest,
    ::testing::Values(IdentityCase{"LengthOnly", [](struct stat& s) { s.st_size += 1; }},
                      IdentityCase{"InodeOnly", [](struct stat& s) { s.st_ino += 1; }},
                      IdentityCase{"DeviceOnly", [](struct stat& s) { s.st_dev += 1; }},
                      IdentityCase{"ModificationTimeOnly", [](struct stat& s) { s.st_mtim.tv_nsec ^= 1; }},
                      IdentityCase{"ChangeTimeOnly", [](struct stat& s) { s.st_ctim.tv_nsec ^= 1; }},
                      IdentityCase{"NoLongerAFile", [](struct stat& s) { s.st_mode = S_IFIFO | 0644; }}),
    [](const auto& row) { return std::string(row.param.name); });

// A rename breaks no lease: another file put in the file's place mid-rewrite is left as it is, and
// the file is named, since the name no longer shows what was converted.
TEST_F(FaultTest, FileReplacedByARenameMidRewriteIsNamed)
{
    const Bytes replacement = Encode(TestBitmap{.width = 100, .height = 25, .topLeft = 9});
    const std::string spare = m_folder / "spare";
    WriteFileBytes(spare, replacement);
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) {
        if (std::filesystem::exists(spare)) {
            std::filesystem::rename(spare, m_path);
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };

    EXPECT_EQ(ConvertBytes(m_input), replacement);
    EXPECT_EQ(Recorded().first, Outcome::ReplacedMeanwhile);
}

TEST_F(FaultTest, FileGrownBeforeTheRewriteIsLeftAlone)
{
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::filesystem::resize_file(path, m_input.size() + 1);
        }
        return g_realFileCalls.openFile(path, flags);
    };
    Bytes grown = m_input;
    grown.push_back(0);

    EXPECT_EQ(ConvertBytes(m_input), grown);
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

TEST_F(FaultTest, FileWrittenBeforeTheRewriteIsLeftAlone)
{
    Bytes edited = m_input;
    edited[2000] ^= 0xFF;
    g_fileCallHooks.openFile = [&](const char* path, int flags) {
        if ((flags & O_ACCMODE) == O_RDWR) {
            // Another program's edit, stamped with a time of its own whatever the clock's granularity.
            WriteFileBytes(path, edited);
            const std::array<timespec, 2> times{timespec{1000000000, 0}, timespec{1000000000, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path, times.data(), 0), 0);
        }
        return g_realFileCalls.openFile(path, flags);
    };

    EXPECT_EQ(ConvertBytes(m_input), edited);
    EXPECT_EQ(Recorded().first, Outcome::ChangedMeanwhile);
}

// Grouped rewrites: one sync for many files, and a failure found then is the file's own.
class GroupTest : public FaultTest
{
protected:
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_folder / name;
        WriteFileBytes(path, bytes);
        return path;
    }
};

TEST_F(GroupTest, SecondNameOfAConvertedFileFindsItDone)
{
    const std::string first = Write("first.bmp", m_input);
    const std::string second = m_folder / "second.bmp";
    std::filesystem::create_hard_link(first, second);

    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(first).outcome, Outcome::Converted);
    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(second).outcome, Outcome::AlreadyAtZero);
    m_conversion.SyncGroupedRewrites();

    EXPECT_EQ(ReadFileBytes(first), ConvertedRows(m_bitmap, m_input));
    EXPECT_TRUE(m_conversion.Unconverted().empty());
}

TEST_F(GroupTest, WriteBackErrorPutsBackOnlyTheFileThatHadIt)
{
    const std::vector<std::string> paths{Write("a.bmp", m_input), Write("b.bmp", m_input), Write("c.bmp", m_input)};
    g_fileCallHooks.syncFileSystem = [](int) { return Fail(EIO); };
    int fileSyncs = 0;
    g_fileCallHooks.syncData = [&](int fd) { return fileSyncs++ == 1 ? Fail(EIO) : g_realFileCalls.syncData(fd); };

    for (const std::string& path : paths) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(path).outcome, Outcome::Converted);
    }
    m_conversion.SyncGroupedRewrites();

    EXPECT_EQ(ReadFileBytes(paths[0]), ConvertedRows(m_bitmap, m_input));
    EXPECT_EQ(ReadFileBytes(paths[1]), m_input);
    EXPECT_EQ(ReadFileBytes(paths[2]), ConvertedRows(m_bitmap, m_input));
    ASSERT_EQ(m_conversion.Unconverted().size(), 1u);
    EXPECT_EQ(m_conversion.Unconverted()[0].name, paths[1]);
    EXPECT_EQ(m_conversion.Unconverted()[0].result.outcome, Outcome::NotSaved);
}

// On a copy-on-write file system the room for an undo is held once for a folder of sprites, not
// made anew for each, and let go of when the group is done.
TEST_F(GroupTest, CopyOnWriteFilesShareOneRoomToUndo)
{
    const std::vector<std::string> paths{Write("a.bmp", m_input), Write("b.bmp", m_input), Write("c.bmp", m_input)};
    g_fileCallHooks.statFileSystem = [&](int fd, struct statfs* status) {
        const int result = g_realFileCalls.statFileSystem(fd, status);
        status->f_type = kBtrfs;
        return result;
    };
    std::vector<int> rooms;
    g_fileCallHooks.reserveSpace = [&](const char* folder, std::int64_t bytes) {
        rooms.push_back(g_realFileCalls.reserveSpace(folder, bytes));
        return rooms.back();
    };
    int roomsClosed = 0;
    g_fileCallHooks.closeFile = [&](int fd) {
        roomsClosed += static_cast<int>(std::ranges::count(rooms, fd));
        return g_realFileCalls.closeFile(fd);
    };

    for (const std::string& path : paths) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(path).outcome, Outcome::Converted);
    }
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_EQ(roomsClosed, 0);
    m_conversion.SyncGroupedRewrites();

    EXPECT_EQ(roomsClosed, 1);
    EXPECT_EQ(ReadFileBytes(paths[2]), ConvertedRows(m_bitmap, m_input));
}

// On a nearly full copy-on-write disk the blocks the group's rewrites replaced come back only
// when its sync commits them: a file refused for want of space before that is tried again after.
TEST_F(GroupTest, NearlyFullCopyOnWriteDiskGetsTheGroupsSpaceBack)
{
    const std::vector<std::string> paths{Write("a.bmp", m_input), Write("b.bmp", m_input)};
    unsigned long freeBlocks = 3;  // each rewrite touches two blocks of 4096
    unsigned long freedAtSync = 0;
    g_fileCallHooks.statFileSystem = [&](int fd, struct statfs* status) {
        const int result = g_realFileCalls.statFileSystem(fd, status);
        status->f_type = kBtrfs;
        status->f_bsize = 4096;
        status->f_bavail = freeBlocks;
        return result;
    };
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        if (at == 54) {  // the palette: the first write of a rewrite takes its blocks
            if (freeBlocks < 2) {
                return Fail(ENOSPC);
            }
            freeBlocks -= 2;
            freedAtSync += 2;
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        freeBlocks += std::exchange(freedAtSync, 0);
        return g_realFileCalls.syncFileSystem(fd);
    };

    for (const std::string& path : paths) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(path).outcome, Outcome::Converted) << path;
    }
    m_conversion.SyncGroupedRewrites();

    EXPECT_TRUE(m_conversion.Unconverted().empty());
    EXPECT_EQ(ReadFileBytes(paths[1]), ConvertedRows(m_bitmap, m_input));
}

// Another program opens a grouped file: its open waits for our lease, and the next file the group
// takes syncs and lets go of the group first, so it waits one file at most and reads the new bytes.
TEST_F(GroupTest, AnotherProgramOpeningAGroupedFileGetsItAtTheNextFile)
{
    const std::string first = Write("first.bmp", m_input);
    const std::string second = Write("second.bmp", m_input);
    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(first).outcome, Outcome::Converted);

    std::array<int, 2> pipeEnds{};
    ASSERT_EQ(pipe(pipeEnds.data()), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        // Shared descriptors would keep our leases alive; only the pipe's write end stays.
        const auto keep = static_cast<unsigned>(pipeEnds[1]);
        close_range(3, keep - 1, 0);
        close_range(keep + 1, ~0U, 0);
        std::ifstream in(first, std::ios::binary);  // a blocking open, waiting for the lease
        const char byte = static_cast<char>(in.seekg(54).get());
        _exit(write(pipeEnds[1], &byte, 1) == 1 ? 0 : 1);
    }
    close(pipeEnds[1]);
    struct stat status{};
    ASSERT_EQ(stat(first.c_str(), &status), 0);
    WaitUntilLeaseBreaks(status.st_ino);

    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(second).outcome, Outcome::Converted);
    EXPECT_FALSE(HasLease(status.st_ino)) << "the group still keeps the file from the program waiting for it";
    m_conversion.SyncGroupedRewrites();
    char byte = 0;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 1);
    close(pipeEnds[0]);
    int exit = 0;
    waitpid(reader, &exit, 0);

    EXPECT_EQ(static_cast<std::uint8_t>(byte), m_bitmap.topLeft) << "the reader saw the converted palette";
    EXPECT_EQ(ReadFileBytes(second), ConvertedRows(m_bitmap, m_input));
}

// A full group is written and brought to disk on a thread of its own while the next group's files
// are taken: they go on while its writes and its sync run, and its files keep their leases until
// the sync is done. Only then are they counted: converted, or put back where the disk refused
// their data.
struct BesideGroup
{
    const char* name;
    bool heldAtFirstWrite;  // else at the sync
    bool firstWriteFails;
    bool syncFails;         // the group's syncfs, and each file's own sync once
    bool recordRefused = false;  // the record's sync once the group is full
};

void PrintTo(const BesideGroup& c, std::ostream* out)
{
    *out << c.name;
}

class GroupBesideTest : public GroupTest, public ::testing::WithParamInterface<BesideGroup>
{
};

// Lets a held call go once, when asked or at the latest when it goes out of scope.
class ReleasedAtTheEnd
{
public:
    explicit ReleasedAtTheEnd(std::promise<void>& release) : m_release(release) {}
    ~ReleasedAtTheEnd() { Now(); }
    ReleasedAtTheEnd(const ReleasedAtTheEnd&) = delete;
    ReleasedAtTheEnd& operator=(const ReleasedAtTheEnd&) = delete;

    void Now()
    {
        if (!m_done) {
            m_done = true;
            m_release.set_value();
        }
    }

private:
    std::promise<void>& m_release;
    bool m_done = false;
};

TEST_P(GroupBesideTest, NextFilesGoOnWhileAFullGroupIsWrittenAndSynced)
{
    const BesideGroup& c = GetParam();
    std::vector<std::string> paths;
    for (int i = 0; i < 1100; ++i) {
        paths.push_back(Write("sprite" + std::to_string(i) + ".bmp", m_input));
    }
    // The record is synced once the group is full, before any of its files is written.
    int recordSyncs = 0;
    int recordSyncsAtStart = -1;
    g_fileCallHooks.syncRecord = [&](int fd) {
        return ++recordSyncs == recordSyncsAtStart + 1 && c.recordRefused ? Fail(EIO) : g_realFileCalls.syncRecord(fd);
    };
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // The first call beside the caller is held until the test lets it go, however long a loaded
    // machine takes to get there: a hold that let go by itself would let the group finish under
    // the test. The caller's own calls, which write the last group at the end, are let through.
    const std::thread::id callers = std::this_thread::get_id();
    ReleasedAtTheEnd releasedAtTheEnd{release};  // a failed assertion must not leave it held
    std::atomic<bool> heldBeside{false};
    const auto holdFirst = [&](std::atomic<int>& calls) {
        if (std::this_thread::get_id() == callers || calls++ != 0) {
            return false;
        }
        heldBeside = true;
        released.wait();
        return true;
    };
    std::atomic<int> writes{0};
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        if (c.heldAtFirstWrite && holdFirst(writes) && c.firstWriteFails) {
            return Fail(EIO);
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };
    std::atomic<int> wholeSyncs{0};
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        if (!c.heldAtFirstWrite && holdFirst(wholeSyncs) && c.syncFails) {
            return Fail(EIO);
        }
        return g_realFileCalls.syncFileSystem(fd);
    };
    std::set<int> refusedOnce;  // each file's own sync fails once, its put-back's goes through
    g_fileCallHooks.syncData = [&](int fd) {
        return c.syncFails && refusedOnce.insert(fd).second ? Fail(EIO) : g_realFileCalls.syncData(fd);
    };

    std::size_t grouped = 1;
    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(paths[0]).outcome, Outcome::Converted);
    recordSyncsAtStart = recordSyncs;  // making the record may sync it
    while (grouped < paths.size() && recordSyncs == recordSyncsAtStart) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(paths[grouped++]).outcome, Outcome::Converted);
    }
    ASSERT_GT(recordSyncs, recordSyncsAtStart) << "the group never filled";
    const std::string next = paths[grouped];
    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(next).outcome, Outcome::Converted);
    struct stat first{};
    ASSERT_EQ(stat(paths[0].c_str(), &first), 0);
    EXPECT_EQ(HasLease(first.st_ino), !c.recordRefused) << "a file of the group beside let go of its lease";
    EXPECT_EQ(m_conversion.Unconverted().size(), c.recordRefused ? grouped : 0U);
    releasedAtTheEnd.Now();
    m_conversion.SyncGroupedRewrites();

    EXPECT_EQ(heldBeside, !c.recordRefused) << "the full group was not written beside the caller";
    EXPECT_FALSE(HasLease(first.st_ino));
    const Bytes converted = ConvertedRows(m_bitmap, m_input);
    const bool groupRefused = c.syncFails || c.recordRefused;
    EXPECT_EQ(ReadFileBytes(paths[0]), groupRefused || c.firstWriteFails ? m_input : converted);
    EXPECT_EQ(ReadFileBytes(paths[grouped - 1]), groupRefused ? m_input : converted);
    EXPECT_EQ(ReadFileBytes(next), converted);
    EXPECT_EQ(m_conversion.Unconverted().size(), groupRefused ? grouped : c.firstWriteFails ? 1U : 0U);
    const Outcome told = c.recordRefused ? Outcome::NoRecord : c.syncFails ? Outcome::NotSaved : Outcome::WriteFailed;
    for (const UnconvertedFile& file : m_conversion.Unconverted()) {
        EXPECT_EQ(std::pair(file.result.outcome, file.result.error), std::pair(told, EIO)) << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HeldAndRefused, GroupBesideTest,
    ::testing::Values(BesideGroup{"SyncHeld", false, false, false}, BesideGroup{"SyncHeldAndRefused", false, false, true},
                      BesideGroup{"FirstWriteHeld", true, false, false},
                      BesideGroup{"FirstWriteHeldAndRefused", true, true, false},
                      BesideGroup{"RecordRefused", false, false, false, true}));

// A big file is recorded whole before its first write and fills a group alone. Over 32 MiB, it is
// written before the walk goes on, so that a stop finds no more begun than the file in hand, and only its sync runs
// beside the next file, which is taken meanwhile while the big one keeps its lease.
TEST_F(GroupTest, ABigFileIsWrittenInHandAndSyncedBesideTheNextFile)
{
    const TestBitmap big{.width = 8192, .height = 4200, .topLeft = 77};
    const Bytes bigInput = Encode(big);
    const std::string bigPath = Write("big.bmp", bigInput);
    const std::string next = Write("sprite.bmp", m_input);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ReleasedAtTheEnd releasedAtTheEnd{release};
    const std::thread::id callers = std::this_thread::get_id();
    std::atomic<int> writesBeside{0};
    std::atomic<bool> heldBeside{false};
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        writesBeside += std::this_thread::get_id() != callers ? 1 : 0;
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        if (std::this_thread::get_id() != callers && !heldBeside.exchange(true)) {
            released.wait();
        }
        return g_realFileCalls.syncFileSystem(fd);
    };

    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(bigPath).outcome, Outcome::Converted);
    EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(next).outcome, Outcome::Converted);
    struct stat status{};
    ASSERT_EQ(stat(bigPath.c_str(), &status), 0);
    EXPECT_TRUE(HasLease(status.st_ino)) << "the big file was let go before it was synced";
    releasedAtTheEnd.Now();
    m_conversion.SyncGroupedRewrites();

    EXPECT_EQ(writesBeside, 0) << "the big file was written beside the walk";
    EXPECT_TRUE(heldBeside) << "the big file was synced on the caller's thread";
    EXPECT_TRUE(m_conversion.Unconverted().empty());
    EXPECT_TRUE(ReadFileBytes(bigPath) == ConvertedRows(big, bigInput));
    EXPECT_EQ(ReadFileBytes(next), ConvertedRows(m_bitmap, m_input));
}

// Four full groups at most are written beside the walk: the fifth waits for the oldest to be on
// disk before its record is synced, so that the files, leases and descriptors held stay bounded.
TEST_F(GroupTest, NoMoreThanFourGroupsAreWrittenBesideTheWalk)
{
    constexpr int kBeside = 4;
    std::vector<std::string> paths;
    for (int i = 0; i < (kBeside + 1) * 512 + 1; ++i) {
        paths.push_back(Write("sprite" + std::to_string(i) + ".bmp", m_input));
    }
    // The first groups' syncs are held until a record is synced beside all of them, or for a
    // while, which is what a walk that waits for the oldest sees.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> wholeSyncs{0};
    std::atomic<int> held{0};
    bool recordedBesideAll = false;
    g_fileCallHooks.syncFileSystem = [&](int fd) {
        if (wholeSyncs++ < kBeside) {
            ++held;
            released.wait_for(std::chrono::seconds(3));
            --held;
        }
        return g_realFileCalls.syncFileSystem(fd);
    };
    g_fileCallHooks.syncRecord = [&](int fd) {
        if (held == kBeside && !recordedBesideAll) {
            recordedBesideAll = true;
            release.set_value();
        }
        return g_realFileCalls.syncRecord(fd);
    };

    for (const std::string& path : paths) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(path).outcome, Outcome::Converted);
    }
    m_conversion.SyncGroupedRewrites();

    ASSERT_GE(wholeSyncs, kBeside + 1) << "too few groups filled";
    EXPECT_FALSE(recordedBesideAll) << "another group was recorded while four were still being written";
    EXPECT_TRUE(m_conversion.Unconverted().empty());
    EXPECT_EQ(ReadFileBytes(paths.back()), ConvertedRows(m_bitmap, m_input));
}

// At the end of a walk, the last group is written while the groups beside are still being written
// and synced, not after them: the chunk loops run side by side.
TEST_F(GroupTest, TheLastGroupIsWrittenBesideTheGroupsStillBeingWritten)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 512 + 3; ++i) {
        paths.push_back(Write("sprite" + std::to_string(i) + ".bmp", m_input));
    }
    // The group beside is held at its first write until the caller writes one of its own, and the
    // caller's first write waits for that hold, each for a while at most: a walk that writes the
    // last group only after the others meets both waits in turn.
    const std::thread::id callers = std::this_thread::get_id();
    std::promise<void> besideHolds;
    std::promise<void> callerWrote;
    const std::shared_future<void> holds = besideHolds.get_future().share();
    const std::shared_future<void> wrote = callerWrote.get_future().share();
    std::atomic<bool> besideWrites{false};
    std::atomic<bool> callerWrites{false};
    std::atomic<bool> stillHeld{false};
    std::atomic<bool> wroteWhileHeld{false};
    g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        if (std::this_thread::get_id() != callers) {
            if (!besideWrites.exchange(true)) {
                stillHeld = true;
                besideHolds.set_value();
                wrote.wait_for(std::chrono::seconds(3));
                stillHeld = false;
            }
        } else if (!callerWrites.exchange(true)) {
            wroteWhileHeld = holds.wait_for(std::chrono::seconds(3)) == std::future_status::ready && stillHeld;
            callerWrote.set_value();
        }
        return g_realFileCalls.writeAt(fd, bytes, size, at);
    };

    for (const std::string& path : paths) {
        EXPECT_EQ(m_conversion.MoveTransparentToZeroInGroup(path).outcome, Outcome::Converted);
    }
    m_conversion.SyncGroupedRewrites();

    ASSERT_TRUE(besideWrites) << "no group was written beside the walk";
    EXPECT_TRUE(wroteWhileHeld) << "the last group waited for the group beside";
    EXPECT_TRUE(m_conversion.Unconverted().empty());
    EXPECT_EQ(ReadFileBytes(paths.front()), ConvertedRows(m_bitmap, m_input));
    EXPECT_EQ(ReadFileBytes(paths.back()), ConvertedRows(m_bitmap, m_input));
}

// The kernel itself refuses writes past a file-size limit, part-way through a chunk or the palette.
struct SizeLimitCase
{
    const char* name;
    TestBitmap bitmap;
    rlim_t limit;
};

void PrintTo(const SizeLimitCase& c, std::ostream* out)
{
    *out << c.name;
}

const TestBitmap kThreeChunks{.width = 100, .height = 25, .topLeft = 13};

class FileSizeLimitTest : public ConverterTest, public ::testing::WithParamInterface<SizeLimitCase>
{
protected:
    void SetUp() override
    {
        ConverterTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        // SIGXFSZ is left as the process has it: its default where each case has a process of its
        // own, as under ctest, so the converter itself must keep the limit from ending the process
        // mid-file. Set back to the default here, it would end a process whose converter took
        // charge of it once already.
    }
    void TearDown() override { setrlimit(RLIMIT_FSIZE, &m_saved); }

    rlimit m_saved{};
};

TEST_P(FileSizeLimitTest, FileIsPutBackAsItWas)
{
    const Bytes input = Encode(GetParam().bitmap);
    WriteFileBytes(m_path, input);
    const rlimit limit{GetParam().limit, m_saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    m_conversion.MoveTransparentToZero(m_path);

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &m_saved), 0);
    EXPECT_EQ(ReadFileBytes(m_path), input);
    EXPECT_EQ(Recorded(), std::pair(Outcome::WriteFailed, EFBIG));
}

// A limit inside a sector below the last page: the bytes past it were never converted, and its
// put-back, written again after the failed write, is whole though only part of it could be written.
INSTANTIATE_TEST_SUITE_P(
    InsidePaletteAndChunks, FileSizeLimitTest,
    ::testing::Values(SizeLimitCase{"InThePalette", kThreeChunks, 1000},
                      SizeLimitCase{"InAChunk", kThreeChunks, 1078 + 1024 + 100},
                      SizeLimitCase{"AtAChunk", kThreeChunks, 1078 + 2048},
                      SizeLimitCase{"InASectorOfABiggerFile", {.width = 400, .height = 500, .topLeft = 13}, 150000}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DescribeOutcomeTest, SaysWhatHappenedAndWhy)
{
    EXPECT_EQ(DescribeOutcome({.outcome = Outcome::WriteFailed, .error = ENOSPC}),
              "a read or write failed (No space left on device); put back as it was");
    EXPECT_EQ(DescribeOutcome({.outcome = Outcome::InUse, .error = EAGAIN}), "is open in another program; left as it was");
}

}  // namespace
