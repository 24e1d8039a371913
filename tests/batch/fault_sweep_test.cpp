// Every file-system call of a run failed in turn, the record's and the files' alike, once and for
// good from then on; then a run without faults, then an undo. After each: every file as it was or
// converted, every file left as it was named, and the undo gives back every original. And each
// call of an undo failed the same way, then the undo made again.
#include "batch/bitmap_walk.h"
#include "journal/rewrite_loop.h"
#include "support/file_call_hooks.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Sample
{
    std::string name;
    Bytes original;
    Bytes converted;  // the original where no conversion changes it
};

Sample Bitmap(const std::string& name, const TestBitmap& bitmap)
{
    const Bytes bytes = Encode(bitmap);
    return {name, bytes, bitmap.topLeft == 0 ? bytes : ConvertedRows(bitmap, bytes)};
}

// Sprites, a mid-size image, one whose key is 0 already and one that is no bitmap.
std::vector<Sample> MixedFolder()
{
    const std::string text = "not a bitmap\n";
    return {
        Bitmap("a sprite.bmp", {.width = 100, .height = 25, .topLeft = 13}),
        Bitmap("b sprite.bmp", {.width = 37, .height = 11, .topLeft = 200}),
        Bitmap("square.bmp", {.width = 512, .height = 512, .topLeft = 77}),
        Bitmap("zero.bmp", {.width = 20, .height = 20, .topLeft = 0}),
        {"notes.bmp", Bytes(text.begin(), text.end()), Bytes(text.begin(), text.end())},
    };
}

// One over two windows of the record: recorded whole, or, where the walk records it window by
// window, its second window only once the first is written.
std::vector<Sample> BigFileFolder()
{
    return {Bitmap("big.bmp", {.width = 8192, .height = 4200, .topLeft = 9})};
}

// The calls that bring bytes or names to the disk, the only ones a full disk or a file-size limit fails.
bool Writes(FileCall call)
{
    switch (call) {
    case FileCall::WriteAt:
    case FileCall::WriteRecord:
    case FileCall::SyncData:
    case FileCall::SyncRecord:
    case FileCall::SyncFileSystem:
    case FileCall::SyncFolder:
    case FileCall::ReserveSpace:
    case FileCall::TruncateFile:
    case FileCall::OpenAt:
    case FileCall::MakeFolder:
    case FileCall::RenameAt:
    case FileCall::CloseFile:
        return true;
    default:
        return false;
    }
}

// The calls of the chunk loop, which a big file makes tens of thousands of times alike.
bool InChunkLoop(FileCall call)
{
    return call == FileCall::ReadAt || call == FileCall::WriteAt || call == FileCall::StatFile;
}

enum class Lasting { Once, ForGood };

struct Fault
{
    int error = 0;
    Lasting lasting = Lasting::Once;
};

std::string NameOf(const Fault& fault)
{
    return std::string(strerrorname_np(fault.error)) + (fault.lasting == Lasting::Once ? "Once" : "ForGood");
}

class FaultSweepTest : public ::testing::TestWithParam<Fault>
{
protected:
    void SetUp() override
    {
        setenv("XDG_STATE_HOME", m_state.Path().c_str(), 1);
        // What reaches the platters is the crash rigs' to prove; here a sync that succeeds need
        // not wait for the device, and thousands of runs take seconds instead of minutes.
        const auto synced = [](int) { return 0; };
        g_fileCallHooks.syncData = synced;
        g_fileCallHooks.syncFileSystem = synced;
        g_fileCallHooks.syncRecord = synced;
        g_fileCallHooks.syncFolder = synced;
    }

    void Lay(const std::vector<Sample>& samples) const
    {
        std::filesystem::remove_all(m_state.Path());
        std::filesystem::create_directory(m_state.Path());
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path())) {
            std::filesystem::remove(entry.path());
        }
        for (const Sample& sample : samples) {
            WriteFileBytes(m_folder / sample.name, sample.original);
        }
    }

    // Runs the action with the calls the fault can come from counted from 0, and those from
    // `failing` on failed as it says (none where it is negative). The kinds of the calls that could
    // have failed, in order.
    std::vector<FileCall> Faulted(long failing, const Fault& fault, const std::function<void()>& action)
    {
        std::mutex counting;  // the walk's threads beside make calls too
        long counted = 0;
        std::vector<FileCall> kinds;
        g_fileCallHooks.before = [&](FileCall call) {
            if (fault.error != EIO && !Writes(call)) {
                return 0;
            }
            const std::lock_guard lock(counting);
            const long index = counted++;
            kinds.push_back(call);
            const bool fails = failing >= 0 && (index == failing || (fault.lasting == Lasting::ForGood && index > failing));
            return fails ? fault.error : 0;
        };
        m_told.clear();
        action();
        g_fileCallHooks.before = [](FileCall) { return 0; };
        return kinds;
    }

    // A walk of the folder as the program makes it.
    std::vector<FileCall> Walk(long failing = -1, const Fault& fault = {})
    {
        return Faulted(failing, fault, [this] {
            BitmapWalk walk(m_state.Path(), m_mostRecordedWhole);
            walk.ConvertFolderWithoutWindow();
            m_told = walk.Unconverted();
        });
    }

    std::vector<FileCall> Undo(long failing = -1, const Fault& fault = {})
    {
        return Faulted(failing, fault, [this] {
            FolderConversion conversion(m_state.Path(), m_mostRecordedWhole);
            m_undone = conversion.UndoConversions(m_folder.Path());
            m_told = conversion.Unconverted();
        });
    }

    // The calls around a big file's chunk loop: tens of thousands of calls of that loop are the same
    // call over and over, and the sweep fails only those next to another kind of call.
    void SweepAroundTheChunkLoop(const std::vector<Sample>& samples)
    {
        Lay(samples);
        const std::vector<FileCall> kinds = Walk(-1, GetParam());
        std::set<long> chosen;
        for (long index = 0; index < long(kinds.size()); ++index) {
            if (!InChunkLoop(kinds[std::size_t(index)])) {
                for (long near = std::max(0L, index - 1); near <= std::min(long(kinds.size()) - 1, index + 1); ++near) {
                    chosen.insert(near);
                }
            }
        }
        for (const long failing : chosen) {
            if (HasFailure()) {
                break;
            }
            ExpectWalkHistoryEndsWell(samples, failing, kinds[std::size_t(failing)], GetParam());
        }
    }

    // What was said of the file, by its name, its path or for its whole folder.
    const FileResult* Said(const std::string& name) const
    {
        const std::string folder = std::filesystem::canonical(m_folder.Path());
        const auto said = std::ranges::find_if(m_told, [&](const UnconvertedFile& file) {
            return file.name == name || file.name == m_folder / name || file.name == folder;
        });
        return said == m_told.end() ? nullptr : &said->result;
    }

    // After a step that failed: every file as it was or as the step would make it, and each one
    // the step did not bring there named. Only a disk that refuses every write from then on may
    // keep part of a file from being put back, which the record then holds for the next run, and
    // which is told.
    void ExpectEachWholeAndEachFailureNamed(const std::vector<Sample>& samples, Bytes Sample::*aim, const Fault& fault,
                                            const std::string& when) const
    {
        const Bytes Sample::*other = aim == &Sample::converted ? &Sample::original : &Sample::converted;
        for (const Sample& sample : samples) {
            const Bytes now = ReadFileBytes(m_folder / sample.name);
            const FileResult* said = Said(sample.name);
            if (now != sample.original && now != sample.converted) {
                const bool leftOnRecord = said != nullptr
                    && (said->outcome == Outcome::NotPutBack || said->outcome == Outcome::NotFinished);
                EXPECT_TRUE(fault.lasting == Lasting::ForGood && leftOnRecord)
                    << sample.name << " is half converted " << when << Report();
            } else if (now == sample.*other && now != sample.*aim) {
                EXPECT_NE(said, nullptr) << sample.name << " was left without a word " << when << Report();
            }
        }
    }

    // After a step without faults: every file as the step makes it, and nothing to tell.
    void ExpectEachAsAimed(const std::vector<Sample>& samples, Bytes Sample::*aim, const std::string& when) const
    {
        for (const Sample& sample : samples) {
            EXPECT_TRUE(ReadFileBytes(m_folder / sample.name) == sample.*aim)
                << sample.name << " is not as it should be " << when << " (" << m_undone.onRecord << " on record for the undo, "
                << m_undone.undone << " undone)";
        }
        EXPECT_TRUE(m_told.empty()) << when << Report();
    }

    std::string Report() const
    {
        std::string lines;
        for (const UnconvertedFile& file : m_told) {
            lines += "\n  " + file.name + ": " + DescribeOutcome(file.result);
        }
        return lines;
    }

    static std::string Telling(long failing, FileCall kind, const Fault& fault)
    {
        return "call " + std::to_string(failing) + " (kind " + std::to_string(int(kind)) + ") failed with " + NameOf(fault);
    }

    // A walk with a call failed, a walk without faults, an undo.
    void ExpectWalkHistoryEndsWell(const std::vector<Sample>& samples, long failing, FileCall kind, const Fault& fault)
    {
        const std::string failed = Telling(failing, kind, fault);
        Lay(samples);
        Walk(failing, fault);
        ExpectEachWholeAndEachFailureNamed(samples, &Sample::converted, fault, "after the walk whose " + failed);
        Walk();
        ExpectEachAsAimed(samples, &Sample::converted, "after the walk that followed the one whose " + failed);
        Undo();
        EXPECT_TRUE(m_undone.recordRead);
        ExpectEachAsAimed(samples, &Sample::original, "after the undo that followed the walk whose " + failed);
    }

    // A walk, an undo with a call failed, an undo without faults.
    void ExpectUndoHistoryEndsWell(const std::vector<Sample>& samples, long failing, FileCall kind, const Fault& fault)
    {
        const std::string failed = Telling(failing, kind, fault);
        Lay(samples);
        Walk();
        Undo(failing, fault);
        ExpectEachWholeAndEachFailureNamed(samples, &Sample::original, fault, "after the undo whose " + failed);
        Undo();
        EXPECT_TRUE(m_undone.recordRead);
        ExpectEachAsAimed(samples, &Sample::original, "after the undo that followed the one whose " + failed);
    }

    TempFolder m_state;
    TempFolder m_folder;
    WorkingDirectory m_inFolder{m_folder.Path()};
    std::int64_t m_mostRecordedWhole = kMostRecordedWhole;
    HookedFileCalls m_hooked;
    UndoCount m_undone;
    std::vector<UnconvertedFile> m_told;  // by the latest run
};

TEST_P(FaultSweepTest, EachCallOfAMixedFolder)
{
    const std::vector<Sample> samples = MixedFolder();
    Lay(samples);
    const std::vector<FileCall> kinds = Walk(-1, GetParam());
    ASSERT_GT(kinds.size(), 100u);
    for (long failing = 0; failing < long(kinds.size()) && !HasFailure(); ++failing) {
        ExpectWalkHistoryEndsWell(samples, failing, kinds[std::size_t(failing)], GetParam());
    }
}

TEST_P(FaultSweepTest, EachCallOfAnUndo)
{
    const std::vector<Sample> samples = MixedFolder();
    Lay(samples);
    Walk();
    const std::vector<FileCall> kinds = Undo(-1, GetParam());
    ASSERT_GT(kinds.size(), 20u);
    for (long failing = 0; failing < long(kinds.size()) && !HasFailure(); ++failing) {
        ExpectUndoHistoryEndsWell(samples, failing, kinds[std::size_t(failing)], GetParam());
    }
}

// A big file recorded whole, as every file up to 256 MiB is, written before the walk goes on and
// synced beside it.
TEST_P(FaultSweepTest, EachCallOfABigFileBesideItsChunkLoop)
{
#if TRANSPARENCY_SANITIZED
    GTEST_SKIP() << "minutes under the sanitizers for calls the plain build fails the same way";
#endif
    SweepAroundTheChunkLoop(BigFileFolder());
}

// The same file recorded window by window, as a very big one is: the calls around the record's
// windows, where it is written and synced between them, are the ones that differ.
TEST_P(FaultSweepTest, EachCallOfABigFileRecordedWindowByWindow)
{
#if TRANSPARENCY_SANITIZED
    GTEST_SKIP() << "minutes under the sanitizers for calls the plain build fails the same way";
#endif
    m_mostRecordedWhole = kRecordWindow;
    SweepAroundTheChunkLoop(BigFileFolder());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweepTest,
                         ::testing::Values(Fault{EIO, Lasting::Once}, Fault{EIO, Lasting::ForGood},
                                           Fault{ENOSPC, Lasting::Once}, Fault{ENOSPC, Lasting::ForGood},
                                           Fault{EFBIG, Lasting::Once}, Fault{EFBIG, Lasting::ForGood}),
                         [](const auto& row) { return NameOf(row.param); });

}  // namespace
