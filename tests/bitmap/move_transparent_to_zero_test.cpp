/*
 * Checks an in-place conversion of 8-bit bitmaps that swaps the top-left pixel's palette index,
 * the key, with index 0. The tests write an encoded bitmap to a temporary folder, convert it by
 * path and compare the bytes read back with a simple model, or with the input where the file must
 * be refused. The later fixtures replace entries of the global g_fileCalls table, or lower the
 * process's file-size limit, to make the rewrite fail part-way; the file must then hold its
 * original bytes again. Both are process-wide state, so TearDown restores them.
 */
#include "bitmap/file_calls.h"
#include "bitmap/move_transparent_to_zero.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <utility>

namespace {

// What a correct conversion makes of a file: entries 0 and key of the colour table trade places,
// and so do the byte values 0 and key in [begin, end).
Bytes Converted(Bytes bytes, std::size_t tableStart, std::uint8_t key, std::size_t begin, std::size_t end)
{
    // Colour entries are four bytes each: with the table at 54 and key 5, bytes 54 to 57 trade
    // with 74 to 77. Key 0 swaps the entry with itself.
    for (std::size_t i = 0; i < 4; ++i) {
        std::swap(bytes[tableStart + i], bytes[tableStart + 4 * key + i]);
    }
    for (std::size_t i = begin; i < end; ++i) {
        // The two tests must exclude each other: a 0 just turned into the key would otherwise
        // match the second one and become 0 again.
        if (bytes[i] == 0) {
            bytes[i] = key;
        } else if (bytes[i] == key) {
            bytes[i] = 0;
        }
    }
    return bytes;
}

// Takes the key from the bitmap's description, not from the bytes. Without remapEnd the exchange
// runs to the end of the file, so bytes after the rows are exchanged too.
Bytes ConvertedRows(const TestBitmap& bitmap, const Bytes& bytes, std::optional<std::size_t> remapEnd)
{
    return Converted(bytes, bitmap.TableStart(), bitmap.topLeft, bitmap.Offset(), remapEnd.value_or(bytes.size()));
}

class ConverterTest : public ::testing::Test
{
protected:
    // Overwrites the same file on each call, so a test can feed the output back in as a second
    // input.
    Bytes ConvertBytes(const Bytes& input)
    {
        WriteFileBytes(m_path, input);
        MoveTransparentToZero(m_path);
        return ReadFileBytes(m_path);
    }

    TempFolder m_folder;
    std::string m_path = m_folder / "sprite.bmp";
};

// Spells out the expected bytes by hand, so it does not lean on the Converted model. The table
// starts at 14 + 40 = 54, entry 5 at 54 + 4 * 5 = 74, and the pixels at 54 + 4 * 256 = 1078.
TEST_F(ConverterTest, Key5TradesPaletteEntriesAndPixelValues)
{
    // 4 x 2, bottom-up: the stored rows are the bottom row, then the top row whose first pixel is 5.
    const Bytes input = Encode(TestBitmap{.pixels = Bytes{0, 5, 9, 5, /**/ 5, 0, 1, 2}});
    const Bytes output = ConvertBytes(input);

    EXPECT_EQ(Bytes(output.begin() + 54, output.begin() + 58), (Bytes{5, 250, 5 ^ 0x5A, 0}));
    EXPECT_EQ(Bytes(output.begin() + 74, output.begin() + 78), (Bytes{0, 255, 0x5A, 0}));
    EXPECT_EQ(Bytes(output.begin() + 1078, output.end()), (Bytes{5, 0, 9, 0, /**/ 0, 5, 1, 2}));
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 54), Bytes(input.begin(), input.begin() + 54));
}

struct ConvertedCase
{
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits or underscores.
    const char* name;
    TestBitmap bitmap;
    std::optional<std::size_t> remapEnd;  // default: the end of the file
};

class ConvertedTest : public ConverterTest, public ::testing::WithParamInterface<ConvertedCase>
{
};

// Compares with the model first, then converts the result once more to show that a second run is
// harmless to the pixels.
TEST_P(ConvertedTest, ComesOutWithTheKeyAtIndexZero)
{
    const ConvertedCase& c = GetParam();
    const Bytes input = Encode(c.bitmap);
    const Bytes output = ConvertBytes(input);

    EXPECT_EQ(output.size(), input.size());
    EXPECT_EQ(output, ConvertedRows(c.bitmap, input, c.remapEnd));
    // Running it again finds the key at 0 and changes nothing.
    EXPECT_EQ(ConvertBytes(output), output);
}

// Gives the end of the rows, where the exchange must stop for the larger info headers. With a
// 52-byte header the pixels start at 14 + 52 + 1024 = 1090, and two rows of 4 bytes end at 1098;
// the trailer from there on must be kept.
constexpr std::size_t RowsEnd(std::size_t offset, std::size_t stride, std::size_t rows)
{
    return offset + stride * rows;
}

// Holds both 0s and 5s, so an exchange that wrongly reaches it, or wrongly stops before it, shows
// in the comparison.
const Bytes kProfile{0, 5, 7, 5, 0, 0, 9, 5};

// Rows are padded to four bytes, so width 5 has stride 8. Width 100 with 25 rows gives 2500 bytes:
// 1024 + 1024 + 452. In InfoHeader108RowsCutShort the header promises 12 pixel bytes and the file
// has ten; the key, at the ninth, is still there, so the exchange runs to the file's end at 122 +
// 1024 + 10 = 1156.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ConvertedTest,
    ::testing::Values(
        ConvertedCase{"KeyZeroLeavesEveryByte", {.topLeft = 0}, {}},
        ConvertedCase{"Key5", {}, {}},
        ConvertedCase{"Width1StrideIs4", {.width = 1, .height = 3}, {}},
        ConvertedCase{"Width3Height2KeyAtOffsetPlus4", {.width = 3, .height = 2, .topLeft = 77}, {}},
        ConvertedCase{"Width8StrideIs8", {.width = 8, .height = 3}, {}},
        ConvertedCase{"Height1KeyIsFirstPixelByte", {.width = 5, .height = 1, .topLeft = 200}, {}},
        ConvertedCase{"KeyIsLastEntry", {.topLeft = 255}, {}},
        ConvertedCase{"ThreeChunks1024And1024And452", {.width = 100, .height = 25, .topLeft = 13}, {}},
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
                      RowsEnd(138 + 80, 8, 2)},
        ConvertedCase{"InfoHeader108RowsCutShort",
                      {.infoSize = 108, .width = 4, .height = 3, .pixels = Bytes{1, 0, 5, 5, 5, 0, 0, 0, 5, 2}},
                      122 + 1024 + 10}),
    [](const auto& row) { return std::string(row.param.name); });

struct UntouchedCase
{
    const char* name;
    TestBitmap bitmap;
    // Optional because 0 is a real length here: the empty file. Without a value the encoded bytes
    // are used whole.
    std::optional<std::size_t> cutTo;  // the file ends here
};

class UntouchedTest : public ConverterTest, public ::testing::WithParamInterface<UntouchedCase>
{
};

TEST_P(UntouchedTest, ComesOutByteForByte)
{
    const UntouchedCase& c = GetParam();
    Bytes input = Encode(c.bitmap);
    if (c.cutTo) {
        input.resize(*c.cutTo);
    }
    EXPECT_EQ(ConvertBytes(input), input);
}

// Contains 5s and 0s, so a conversion that went ahead despite a bad header would change bytes and
// be noticed.
const Bytes kSomePixels{5, 0, 5, 0, 1, 2, 3, 4};

// Each case breaks one condition for converting. CutBeforeKeyByte is 4 x 4 and bottom-up, so its
// key is at 1078 + 3 * 4 = 1090, exactly where the file ends. A table of 16 entries ends at index
// 15, so key 16 has no entry to trade. With a 124-byte header the table would start at 138, past
// the cut at 130.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UntouchedTest,
    ::testing::Values(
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
        UntouchedCase{"TopDownCutBeforeFirstPixel", {.height = -2}, 1078},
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

// The folder must still be empty afterwards: neither call may create the file it was asked for.
TEST_F(ConverterTest, MissingFileAndEmptyNameAreIgnored)
{
    MoveTransparentToZero(m_folder / "absent.bmp");
    MoveTransparentToZero("");
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

TEST_F(ConverterTest, DirectoryAndFifoAreLeftAloneWithoutBlocking)
{
    const std::string directory = m_folder / "folder.bmp";
    const std::string fifo = m_folder / "pipe.bmp";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    MoveTransparentToZero(directory);
    MoveTransparentToZero(fifo);  // a blocking open would hang here, with no writer on the pipe

    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// The link must still be a link afterwards; putting a new file in its place would leave the bitmap
// it points to unconverted.
TEST_F(ConverterTest, SymlinkIsFollowedToTheBitmap)
{
    const TestBitmap bitmap;
    const Bytes input = Encode(bitmap);
    WriteFileBytes(m_path, input);
    const std::string link = m_folder / "link.bmp";
    std::filesystem::create_symlink(m_path, link);

    MoveTransparentToZero(link);

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(m_path), ConvertedRows(bitmap, input, {}));
}

// A sparse file whose pixels lie past 2 GiB: positions must not wrap at 31 or 32 bits.
TEST_F(ConverterTest, PixelsPastTwoGibibytesAreConverted)
{
    // This is 2 GiB + 1078: negative as a signed 32-bit number, though it fits the header's
    // unsigned field.
    constexpr std::uint32_t kFarOffset = 0x80000436;
    Bytes head = Encode(TestBitmap{.pixels = Bytes{}});
    head[13] = kFarOffset >> 24;  // the pixel-data offset's top byte: 0x00000436 becomes 0x80000436
    const Bytes rows{0, 5, 5, 0, 5, 3, 0, 0};
    WriteFileBytes(m_path, head);
    {
        const int fd = open(m_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing far past the end leaves a hole, which takes little disk space and reads as
        // zeros. The image is bottom-up with a stride of 4, so the key is the fifth of these
        // bytes, a 5.
        ASSERT_EQ(pwrite(fd, rows.data(), rows.size(), kFarOffset), ssize_t(rows.size()));
        close(fd);
    }

    MoveTransparentToZero(m_path);

    const int fd = open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes palette(8);
    Bytes after(rows.size());
    ASSERT_EQ(pread(fd, palette.data(), 4, 54), 4);
    ASSERT_EQ(pread(fd, after.data(), after.size(), kFarOffset), ssize_t(after.size()));
    close(fd);
    // The length must not change: the last pixel is still the last byte of the file.
    EXPECT_EQ(std::filesystem::file_size(m_path), std::uintmax_t{kFarOffset} + rows.size());
    EXPECT_EQ(Bytes(palette.begin(), palette.begin() + 4), (Bytes{5, 250, 5 ^ 0x5A, 0}));
    EXPECT_EQ(after, (Bytes{5, 0, 0, 5, 0, 3, 5, 5}));
}

// Failures injected into the converter's file calls. Each hook sees every call and may fail it.
class FaultTest : public ConverterTest
{
protected:
    // Hooks set by a test capture its local variables, which are gone by now, so the table must
    // stop leading to them.
    void TearDown() override { g_fileCalls = s_realCalls; }

    // Copied during static initialization, before a test installs hooks, so that hooks can forward
    // to it and TearDown can restore it.
    static inline FileCalls s_realCalls = g_fileCalls;
    // Static because the lambdas that HookCalls puts in the table capture nothing and must reach
    // the test's hook through the class.
    static inline std::function<ssize_t(int, void*, size_t, off_t)> s_read;
    static inline std::function<ssize_t(int, const void*, size_t, off_t)> s_write;
    static inline std::function<int(const char*, int)> s_open;

    // Routes the three calls through the static hooks and points those at the real calls. Call it
    // before assigning a test's own hook, since it overwrites all three.
    void HookCalls()
    {
        g_fileCalls.readAt = [](int fd, void* b, size_t n, off_t at) { return s_read(fd, b, n, at); };
        g_fileCalls.writeAt = [](int fd, const void* b, size_t n, off_t at) { return s_write(fd, b, n, at); };
        g_fileCalls.openFile = [](const char* path, int flags) { return s_open(path, flags); };
        s_read = s_realCalls.readAt;
        s_write = s_realCalls.writeAt;
        s_open = s_realCalls.openFile;
    }

    // Three chunks of pixels: the palette write and three chunk writes.
    const TestBitmap m_bitmap{.width = 100, .height = 25, .topLeft = 13};
    // Encoded from m_bitmap, so it must stay declared after it.
    const Bytes m_input = Encode(m_bitmap);
};

// Fails refuses the chosen write outright; ComesUpShort lets half of it through and refuses the
// call that follows.
enum class WriteFault { Fails, ComesUpShort };

class WriteFaultTest : public FaultTest, public ::testing::WithParamInterface<std::tuple<int, WriteFault>>
{
};

// Breaks one write and expects the input back. The counter keeps rising during the put-back, so
// the chosen index comes up once and the writes that restore the file go through.
TEST_P(WriteFaultTest, FileIsPutBackAsItWas)
{
    const auto [failingWrite, fault] = GetParam();
    HookCalls();
    int writes = 0;
    bool failNext = false;
    s_write = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
        const int index = writes++;
        if (failNext || (index == failingWrite && fault == WriteFault::Fails)) {
            failNext = false;
            errno = EIO;
            return -1;
        }
        if (index == failingWrite) {
            // For a 1024-byte chunk, 512 bytes reach the file before the error, so the put-back
            // must also cover a piece that was only partly written.
            failNext = true;  // half goes through, and retrying the rest fails
            return s_realCalls.writeAt(fd, bytes, size / 2, at);
        }
        return s_realCalls.writeAt(fd, bytes, size, at);
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    // Shows that the fault was reached; a converter that refused the file without writing would
    // pass the comparison above as well.
    EXPECT_GT(writes, failingWrite);
}

// Range leaves out its upper bound: writes 0 to 3, each with both faults, make eight cases.
INSTANTIATE_TEST_SUITE_P(EachWriteOfThreeChunks, WriteFaultTest,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(WriteFault::Fails, WriteFault::ComesUpShort)));

class ReadFaultTest : public FaultTest, public ::testing::WithParamInterface<int>
{
};

// Cuts one read short and expects the original bytes, whether or not anything had been written by
// then. The counter goes on rising, so any later read gets real data.
TEST_P(ReadFaultTest, FileIsPutBackAsItWas)
{
    const int failingRead = GetParam();
    HookCalls();
    int reads = 0;
    s_read = [&](int fd, void* bytes, size_t size, off_t at) -> ssize_t {
        if (reads++ == failingRead) {
            return 0;  // the file seems to end here
        }
        return s_realCalls.readAt(fd, bytes, size, at);
    };

    EXPECT_EQ(ConvertBytes(m_input), m_input);
    // Without this, a converter that stopped before the chosen read would pass unnoticed.
    EXPECT_GT(reads, failingRead);
}

// Headers and palette, the key, then one read per chunk.
INSTANTIATE_TEST_SUITE_P(EachReadOfThreeChunks, ReadFaultTest, ::testing::Range(0, 5));

// Puts another bitmap under the same name just as the file is opened for update. Both have the
// same dimensions and length, so a length check cannot tell them apart, and exchanging 13 in a
// bitmap whose key is 9 would spoil it.
TEST_F(FaultTest, FileSwappedBeforeTheRewriteIsLeftAlone)
{
    const Bytes replacement = Encode(TestBitmap{.width = 100, .height = 25, .topLeft = 9});
    const std::string spare = m_folder / "spare";
    WriteFileBytes(spare, replacement);
    HookCalls();
    s_open = [&](const char* path, int flags) {
        // An open for reading passes through untouched, so the swap waits until the converter asks
        // for write access.
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::filesystem::rename(spare, path);
        }
        return s_realCalls.openFile(path, flags);
    };

    EXPECT_EQ(ConvertBytes(m_input), replacement);
}

// Here the file keeps its identity and only its length differs, by one byte. The added byte is a
// 0, which an exchange running to the end of the file would turn into 13.
TEST_F(FaultTest, FileGrownBeforeTheRewriteIsLeftAlone)
{
    HookCalls();
    s_open = [&](const char* path, int flags) {
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::filesystem::resize_file(path, m_input.size() + 1);
        }
        return s_realCalls.openFile(path, flags);
    };
    Bytes grown = m_input;
    grown.push_back(0);

    EXPECT_EQ(ConvertBytes(m_input), grown);
}

// The kernel itself refuses writes past a file-size limit, part-way through a chunk or the palette.
class FileSizeLimitTest : public ConverterTest, public ::testing::WithParamInterface<rlim_t>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // EFBIG, which the converter can handle.
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    // The limit and the signal's handling belong to the whole process, so later tests would
    // inherit them.
    void TearDown() override
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }

    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
};

TEST_P(FileSizeLimitTest, FileIsPutBackAsItWas)
{
    const Bytes input = Encode(TestBitmap{.width = 100, .height = 25, .topLeft = 13});
    // Written before the limit is lowered, or this write would itself be refused.
    WriteFileBytes(m_path, input);
    // Lowers the soft limit and keeps the hard one, so the process may raise it again without
    // privileges.
    const rlimit limit{GetParam(), m_saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    MoveTransparentToZero(m_path);

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &m_saved), 0);
    EXPECT_EQ(ReadFileBytes(m_path), input);
}

// Limit 60 lets six bytes of the palette through, from 54 on. 1078 + 1024 + 100 stops 100 bytes
// into the second chunk, and 1078 + 2048 refuses the third from its first byte. Bytes past the
// limit were never changed, so the file can be restored although they cannot be written.
INSTANTIATE_TEST_SUITE_P(InsidePaletteAndChunks, FileSizeLimitTest,
                         ::testing::Values(60, 1078 + 1024 + 100, 1078 + 2048));

}  // namespace
