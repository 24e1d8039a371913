/*
 * Runs BitmapWalk over real temporary folders and checks its counts, its step results and the
 * bytes left on disk. The fixture makes one fresh folder the working directory, so tests use bare
 * file names, and hands the walk a second folder for its records. Stepped tests call
 * BeginBitmapWalk, then ConvertNextBitmap until it returns 0, and read Unconverted afterwards;
 * others convert the folder in one call or only look at it. Whether a file was converted is mostly
 * judged by comparing its bytes with m_input.
 */
#include "batch/bitmap_walk.h"
#include "support/file_call_hooks.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// What can be seen after one ConvertNextBitmap call: result is 1 while entries remain and 0 on the
// last step, and processed is the running count with this step included.
struct Step
{
    int result;
    std::int32_t processed;
    std::string name;
};

class BitmapWalkTest : public ::testing::Test
{
protected:
    // Steps until the walk reports its end, the way the work loop does.
    static std::vector<Step> WalkToTheEnd(BitmapWalk& walk)
    {
        std::vector<Step> steps;
        int result = 1;
        // The cap of 1000 steps ends the loop even if the walk never returns 0, so such a mistake
        // does not hang the test.
        while (result != 0 && steps.size() < 1000) {
            result = walk.ConvertNextBitmap();
            steps.push_back({result, walk.ProcessedCount(), walk.CurrentName()});
        }
        return steps;
    }
    std::vector<Step> WalkToTheEnd() { return WalkToTheEnd(m_walk); }

    static std::vector<std::string> Names(const std::vector<Step>& steps)
    {
        std::vector<std::string> names;
        for (const Step& step : steps) {
            names.push_back(step.name);
        }
        // The walk takes entries in whatever order the file system lists them, so names are sorted
        // before they are compared.
        std::ranges::sort(names);
        return names;
    }

    TempFolder m_state;  // where the records go
    TempFolder m_folder;
    // Needs m_folder's path, so it must be declared after it; being destroyed in reverse order, it
    // also goes before the folder does.
    WorkingDirectory m_inFolder{m_folder.Path()};
    BitmapWalk m_walk{m_state.Path()};
    // The top-left index must not be 0: a bitmap already at 0 is left alone, and its unchanged
    // bytes would look like a failed conversion.
    const TestBitmap m_bitmap{.topLeft = 7};
    const Bytes m_input = Encode(m_bitmap);
};

TEST_F(BitmapWalkTest, EmptyFolderTakesOneStepWithTheEmptyName)
{
    // Holds a valid bitmap, so only its name keeps it out of the walk.
    WriteFileBytes("readme.txt", m_input);

    EXPECT_FALSE(m_walk.BeginBitmapWalk().IsOpen());
    EXPECT_EQ(m_walk.TotalCount(), 0);

    // A walk that found nothing still takes one step, which returns 0 and raises the processed
    // count to 1 although the total is 0.
    const std::vector<Step> steps = WalkToTheEnd();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].result, 0);
    EXPECT_EQ(steps[0].processed, 1);
    EXPECT_EQ(steps[0].name, "");
    EXPECT_EQ(ReadFileBytes("readme.txt"), m_input);
}

TEST_F(BitmapWalkTest, OneBitmapIsConvertedInOneStep)
{
    WriteFileBytes("only.bmp", m_input);

    m_walk.BeginBitmapWalk();
    EXPECT_EQ(m_walk.TotalCount(), 1);
    const std::vector<Step> steps = WalkToTheEnd();

    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].result, 0);
    EXPECT_EQ(steps[0].processed, 1);
    EXPECT_EQ(steps[0].name, "only.bmp");
    EXPECT_NE(ReadFileBytes("only.bmp"), m_input);
    // Pixel data of an 8-bit BMP with a full palette starts at 14 + 40 + 256 * 4 = 1078, after the
    // two headers and the palette.
    EXPECT_EQ(ReadFileBytes("only.bmp")[1078 + 4], 0) << "the top-left pixel holds index 0";
}

TEST_F(BitmapWalkTest, EveryMatchIsSteppedAndCountedWhateverItIs)
{
    const Bytes notEightBit = Encode(TestBitmap{.bitsPerPixel = 24});
    WriteFileBytes("a.bmp", m_input);
    WriteFileBytes("B.BMP", m_input);
    WriteFileBytes(".c.bmp", m_input);
    WriteFileBytes("deep.bmp", notEightBit);
    WriteFileBytes("e.txt", m_input);
    ASSERT_EQ(mkdir("folder.bmp", 0755), 0);
    WriteFileBytes("folder.bmp/inner.bmp", m_input);
    // Opening a pipe for reading normally blocks until a writer comes, so reaching the end of this
    // test also shows that the walk does not wait on one.
    ASSERT_EQ(mkfifo("pipe.bmp", 0644), 0);

    m_walk.BeginBitmapWalk();
    // Matching goes by name alone: three 8-bit bitmaps, the 24-bit one, the folder and the pipe
    // make 6, while e.txt and the file inside the folder are not counted.
    EXPECT_EQ(m_walk.TotalCount(), 6);
    const std::vector<Step> steps = WalkToTheEnd();

    ASSERT_EQ(steps.size(), 6u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Six steps return 1, 1, 1, 1, 1, 0: the last entry's own step reports the end, with no
        // extra closing step as in an empty folder.
        EXPECT_EQ(steps[i].result, i + 1 < steps.size() ? 1 : 0);
        EXPECT_EQ(steps[i].processed, std::int32_t(i + 1));
    }
    EXPECT_EQ(Names(steps), (std::vector<std::string>{".c.bmp", "B.BMP", "a.bmp", "deep.bmp", "folder.bmp", "pipe.bmp"}));
    for (const char* converted : {"a.bmp", "B.BMP", ".c.bmp"}) {
        EXPECT_NE(ReadFileBytes(converted), m_input) << converted;
    }
    EXPECT_EQ(ReadFileBytes("deep.bmp"), notEightBit);
    EXPECT_EQ(ReadFileBytes("e.txt"), m_input);
    EXPECT_EQ(ReadFileBytes("folder.bmp/inner.bmp"), m_input) << "subfolders are not entered";
    EXPECT_TRUE(std::filesystem::is_fifo("pipe.bmp"));
}

bool IsOpenAs(int fd, const std::string& name)
{
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path.data(), path.size() - 1);
    // readlink adds no terminator, so the string is built from the returned length, and a failure
    // (-1) gives false. The leading slash keeps "b.bmp" from matching a file called "ab.bmp".
    return length > 0 && std::string(path.data(), std::size_t(length)).ends_with("/" + name);
}

// The summary of a walk counts each file as it came out once its group was on disk: one whose
// data the disk refused at the group's sync counted as converted at its step, and failed.
TEST_F(BitmapWalkTest, TheSummaryCountsEachFileAsItCameOutOnDisk)
{
    WriteFileBytes("a.bmp", m_input);
    WriteFileBytes("b.bmp", m_input);
    WriteFileBytes("zero.bmp", Encode(TestBitmap{.topLeft = 0}));
    WriteFileBytes("notes.bmp", Bytes{'n', 'o', 't', 'e', 's'});
    const HookedFileCalls hooked;
    // With the sync of the whole file system refused, the outcome of each file rests on its own
    // sync, which the next hook controls.
    g_fileCallHooks.syncFileSystem = [](int) {
        errno = EIO;
        return -1;
    };
    bool refused = false;  // b.bmp's own sync fails once; its put-back's goes through
    g_fileCallHooks.syncData = [&refused](int fd) {
        if (!refused && IsOpenAs(fd, "b.bmp")) {
            refused = true;
            errno = EIO;
            return -1;
        }
        return g_realFileCalls.syncData(fd);
    };

    const WalkSummary summary = m_walk.ConvertFolderWithoutWindow();

    EXPECT_EQ(summary.converted, std::vector<std::string>{"a.bmp"});
    EXPECT_EQ(summary.alreadyAtZero, 1);
    EXPECT_EQ(summary.notBitmaps, 1);
    EXPECT_EQ(summary.failed, 1);
    // Only the failed file is listed here; zero.bmp and notes.bmp are counted in the summary but
    // need no report.
    ASSERT_EQ(m_walk.Unconverted().size(), 1u);
    EXPECT_EQ(m_walk.Unconverted()[0].name, "b.bmp");
    EXPECT_EQ(ReadFileBytes("b.bmp"), m_input);
}

TEST_F(BitmapWalkTest, EntriesChangedAfterTheCountDoNotDisturbTheWalk)
{
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        WriteFileBytes(name, m_input);
    }
    m_walk.BeginBitmapWalk();
    ASSERT_EQ(m_walk.TotalCount(), 3);
    std::vector<Step> steps{{m_walk.ConvertNextBitmap(), m_walk.ProcessedCount(), m_walk.CurrentName()}};
    // Removes a file that has not been stepped yet: c.bmp if the first step took b.bmp, otherwise
    // b.bmp.
    std::filesystem::remove(steps[0].name == "b.bmp" ? "c.bmp" : "b.bmp");
    WriteFileBytes("late.bmp", m_input);

    std::ranges::copy(WalkToTheEnd(), std::back_inserter(steps));

    EXPECT_EQ(steps.back().result, 0);
    // Compared with the steps taken, not with 3, because a removed or added entry may or may not
    // still turn up in a listing under way.
    EXPECT_EQ(steps.back().processed, std::int32_t(steps.size()));
    EXPECT_EQ(m_walk.TotalCount(), 3) << "the count is not redone";
    std::map<std::string, int> seen;
    for (const Step& step : steps) {
        ++seen[step.name];
    }
    for (const auto& [name, times] : seen) {
        EXPECT_EQ(times, 1) << name << " stepped more than once";
        if (std::filesystem::exists(name)) {
            EXPECT_NE(ReadFileBytes(name), m_input) << name;
        }
    }
    // Either fate of late.bmp passes, as long as it is consistent: if it was not stepped, its
    // bytes must equal m_input; if it was, they must differ.
    EXPECT_EQ(std::filesystem::exists("late.bmp") && !seen.contains("late.bmp"), ReadFileBytes("late.bmp") == m_input);
}

std::size_t OpenDescriptors()
{
    // The listing's own descriptor is counted too, so the number is only good for comparing with
    // another call of this function.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Converted files stay open until their group is synced; the walk's end, or a stop, syncs it.
TEST_F(BitmapWalkTest, EndOfTheWalkAndAStopLeaveNothingOpen)
{
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        WriteFileBytes(name, m_input);
    }
    const std::size_t before = OpenDescriptors();

    m_walk.BeginBitmapWalk();
    m_walk.ConvertNextBitmap();
    m_walk.ConvertNextBitmap();
    m_walk.StopBitmapWalk();
    EXPECT_EQ(OpenDescriptors(), before);
    // Keyed by whether the bytes changed. Which two files were converted depends on the listing
    // order, so only their number is checked.
    std::map<bool, int> converted;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        ++converted[ReadFileBytes(name) != m_input];
    }
    EXPECT_EQ(converted[true], 2);

    // Shares the first walk's record folder and has to finish the one file the stop left over.
    BitmapWalk again(m_state.Path());
    again.BeginBitmapWalk();
    WalkToTheEnd(again);
    EXPECT_EQ(OpenDescriptors(), before);
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        EXPECT_NE(ReadFileBytes(name), m_input) << name;
    }
}

// Each file that qualified but could not be converted takes one line, whatever its name holds.
TEST_F(BitmapWalkTest, UnconvertedFilesAreReportedOneLineEach)
{
    // A raw newline would split the report in two, so the expected line shows it as a backslash
    // and an n, and the backslash doubled.
    const std::string busy = "busy\n\\ one.bmp";
    WriteFileBytes(busy, m_input);
    WriteFileBytes("fine.bmp", m_input);
    // A 4-bit bitmap does not qualify for conversion, so it must add no line to the report.
    WriteFileBytes("other.bmp", Encode(TestBitmap{.bitsPerPixel = 4}));
    const int holder = open(busy.c_str(), O_RDONLY);  // a viewer keeping it open
    ASSERT_GE(holder, 0);

    m_walk.BeginBitmapWalk();
    WalkToTheEnd();
    close(holder);

    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    ReportUnconvertedFiles(stream, m_walk.Unconverted());
    // open_memstream brings text and size up to date only on a flush or close, so the stream is
    // closed before they are read; the buffer is then the caller's to free.
    std::fclose(stream);
    EXPECT_EQ(std::string(text, size),
              std::string(program_invocation_short_name) + ": busy\\n\\\\ one.bmp: is open in another program; left as it was\n");
    std::free(text);
    EXPECT_EQ(ReadFileBytes(busy), m_input);
    EXPECT_NE(ReadFileBytes("fine.bmp"), m_input);
}

// Run as root in a folder like /tmp: a link another user planted there is not followed to a file
// only root may write, whatever fs.protected_symlinks says; root's own link is.
TEST_F(BitmapWalkTest, LinksPlantedInASharedFolderByAnotherUserAreNotFollowed)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a link of another user's needs root";
    }
    constexpr uid_t kAnotherUser = 54321;
    TempFolder outside;
    const std::string rootsOnly = outside / "roots only.bmp";
    const std::string rootsOwn = outside / "roots own.bmp";
    WriteFileBytes(rootsOnly, m_input);
    WriteFileBytes(rootsOwn, m_input);
    // World-writable with the sticky bit, like /tmp. This mode is what makes the owner of a link
    // matter.
    ASSERT_EQ(chmod(m_folder.Path().c_str(), 01777), 0);
    ASSERT_EQ(symlink(rootsOnly.c_str(), "planted.bmp"), 0);
    // lchown changes the link itself; chown would follow it and give away the target instead.
    ASSERT_EQ(lchown("planted.bmp", kAnotherUser, kAnotherUser), 0);
    ASSERT_EQ(symlink(rootsOwn.c_str(), "mine.bmp"), 0);

    m_walk.BeginBitmapWalk();
    WalkToTheEnd();

    EXPECT_EQ(ReadFileBytes(rootsOnly), m_input);
    EXPECT_NE(ReadFileBytes(rootsOwn), m_input);
    ASSERT_EQ(m_walk.Unconverted().size(), 1U);
    EXPECT_EQ(m_walk.Unconverted()[0].name, "planted.bmp");
    EXPECT_EQ(m_walk.Unconverted()[0].result.outcome, Outcome::UntrustedLink);

    // Where the folder is its owner's alone, the same link is followed, as the kernel would.
    ASSERT_EQ(chmod(m_folder.Path().c_str(), 0755), 0);
    // The target of mine.bmp is converted by now, so planted.bmp is the only link whose target can
    // still change.
    BitmapWalk again(m_state.Path());
    again.BeginBitmapWalk();
    WalkToTheEnd(again);
    EXPECT_NE(ReadFileBytes(rootsOnly), m_input);
    EXPECT_TRUE(again.Unconverted().empty());
}

// A second walk in the same process counts and tells of its own files only.
TEST_F(BitmapWalkTest, ASecondWalkStartsAfresh)
{
    WriteFileBytes("busy.bmp", m_input);
    WriteFileBytes("other.bmp", m_input);
    const int holder = open("busy.bmp", O_RDONLY);
    ASSERT_GE(holder, 0);
    m_walk.BeginBitmapWalk();
    WalkToTheEnd();
    close(holder);
    ASSERT_EQ(m_walk.Unconverted().size(), 1u);
    // Leaves one entry, so a total or processed count carried over from the first walk's two files
    // would show.
    std::filesystem::remove("other.bmp");

    BitmapWalk again(m_state.Path());
    again.BeginBitmapWalk();
    EXPECT_EQ(again.TotalCount(), 1);
    const std::vector<Step> steps = WalkToTheEnd(again);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].processed, 1);
    EXPECT_TRUE(again.Unconverted().empty());
    EXPECT_NE(ReadFileBytes("busy.bmp"), m_input);
}

// A look that changes nothing lists, by name, what a walk would convert, and names each file it
// could not look at: one of those may be a file to convert.
TEST_F(BitmapWalkTest, ALookListsWhatWouldChangeAndTellsWhatItCouldNotSee)
{
    // Written out of order, so that the expected list below proves the sorting.
    for (const char* name : {"b.bmp", "c.bmp", "a.bmp", "unreadable.bmp"}) {
        WriteFileBytes(name, m_input);
    }
    WriteFileBytes("zero.bmp", Encode(TestBitmap{.topLeft = 0}));
    WriteFileBytes("notes.bmp", Bytes{'n', 'o'});
    const HookedFileCalls hooked;
    // Compares the whole path, which works because the look opens files by their bare names in the
    // working directory.
    g_fileCallHooks.openFile = [](const char* path, int flags) {
        if (std::string(path) == "unreadable.bmp") {
            errno = EIO;
            return -1;
        }
        return g_realFileCalls.openFile(path, flags);
    };

    const BitmapsLookedAt looked = BitmapsAConversionWouldChange();

    // zero.bmp and notes.bmp appear in neither list: both could be looked at, and neither would
    // change.
    EXPECT_EQ(looked.toConvert, (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp"}));
    ASSERT_EQ(looked.notLookedAt.size(), 1u);
    EXPECT_EQ(looked.notLookedAt[0].name, "unreadable.bmp");
    EXPECT_EQ(looked.notLookedAt[0].result.outcome, Outcome::Unreadable);
    EXPECT_EQ(ReadFileBytes("a.bmp"), m_input);
}

}  // namespace
