// Every file-system call of a run failed in turn, the record's and the files' alike, once and for
// good from then on; then a run without faults, then an undo. After each: every file as it was or
// converted, every file left as it was named, and the undo gives back every original.
#include "batch/bitmap_walk.h"
#include "support/file_call_hooks.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// One over two windows of the record: its second window is recorded only once the first is written.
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

    // A walk of the folder as the program makes it, with the calls the fault can come from counted
    // from 0 and those from `failing` on failed as it says (none where it is negative). The kinds
    // of the calls that could have failed, in order.
    std::vector<FileCall> Walk(long failing, const Fault& fault)
    {
        std::atomic<long> counted = 0;
        std::vector<FileCall> kinds;  // the walk's threads beside take no part in the counting
        g_fileCallHooks.before = [&](FileCall call) {
            if (fault.error != EIO && !Writes(call)) {
                return 0;
            }
            const long index = counted++;
            if (failing < 0) {
                kinds.push_back(call);
            }
            const bool fails = failing >= 0 && (index == failing || (fault.lasting == Lasting::ForGood && index > failing));
            return fails ? fault.error : 0;
        };
        g_listingRecord = {};
        g_currentName.clear();
        g_unconvertedFiles.clear();
        ConvertFolderWithoutWindow();
        g_fileCallHooks.before = [](FileCall) { return 0; };
        kinds.resize(std::max<std::size_t>(kinds.size(), std::size_t(counted)));
        return kinds;
    }

    // What was said of the file, by its name or for its whole folder.
    const FileResult* Said(const std::string& name) const
    {
        const std::string folder = std::filesystem::canonical(m_folder.Path());
        const auto said = std::ranges::find_if(
            g_unconvertedFiles, [&](const UnconvertedFile& file) { return file.name == name || file.name == folder; });
        return said == g_unconvertedFiles.end() ? nullptr : &said->result;
    }

    // Every file as it was or converted, and each convertible one left as it was named. Only a
    // disk that refuses every write from then on may keep part of a file from being put back,
    // which the record then holds for the next run, and which is told.
    void ExpectEachWholeAndEachFailureNamed(const std::vector<Sample>& samples, const Fault& fault,
                                            const std::string& when) const
    {
        for (const Sample& sample : samples) {
            const Bytes now = ReadFileBytes(m_folder / sample.name);
            const FileResult* said = Said(sample.name);
            if (now != sample.original && now != sample.converted) {
                const bool leftOnRecord = said != nullptr
                    && (said->outcome == Outcome::NotPutBack || said->outcome == Outcome::NotFinished);
                EXPECT_TRUE(fault.lasting == Lasting::ForGood && leftOnRecord)
                    << sample.name << " is half converted " << when << Report();
            } else if (now == sample.original && sample.original != sample.converted) {
                EXPECT_NE(said, nullptr) << sample.name << " was left as it was without a word " << when;
            }
        }
    }

    static std::string Report()
    {
        std::string lines;
        for (const UnconvertedFile& file : g_unconvertedFiles) {
            lines += "\n  " + file.name + ": " + DescribeOutcome(file.result);
        }
        return lines;
    }

    // The history of one failed call: the faulty walk, a walk without faults, an undo.
    void ExpectHistoryEndsWell(const std::vector<Sample>& samples, long failing, FileCall kind, const Fault& fault)
    {
        const std::string when = "when call " + std::to_string(failing) + " (kind " + std::to_string(int(kind))
            + ") failed with " + NameOf(fault);
        Lay(samples);
        Walk(failing, fault);
        ExpectEachWholeAndEachFailureNamed(samples, fault, when);

        Walk(-1, {});
        for (const Sample& sample : samples) {
            EXPECT_TRUE(ReadFileBytes(m_folder / sample.name) == sample.converted) << sample.name << " not converted by the run after the one " << when;
        }
        EXPECT_TRUE(g_unconvertedFiles.empty()) << "the run after the one " << when << Report();

        g_unconvertedFiles.clear();
        const UndoCount undone = UndoConversions(m_folder.Path());
        EXPECT_TRUE(undone.recordRead);
        for (const Sample& sample : samples) {
            EXPECT_TRUE(ReadFileBytes(m_folder / sample.name) == sample.original) << sample.name << " not given back by the undo after the one " << when
                                                                                  << " (" << undone.onRecord << " on record, " << undone.undone << " undone)";
        }
        EXPECT_TRUE(g_unconvertedFiles.empty()) << "the undo after the one " << when << Report();
    }

    TempFolder m_state;
    TempFolder m_folder;
    WorkingDirectory m_inFolder{m_folder.Path()};
    HookedFileCalls m_hooked;
};

TEST_P(FaultSweepTest, EachCallOfAMixedFolder)
{
    const std::vector<Sample> samples = MixedFolder();
    Lay(samples);
    const std::vector<FileCall> kinds = Walk(-1, GetParam());
    ASSERT_GT(kinds.size(), 100u);
    for (long failing = 0; failing < long(kinds.size()) && !HasFailure(); ++failing) {
        ExpectHistoryEndsWell(samples, failing, kinds[std::size_t(failing)], GetParam());
    }
}

// A big file makes its chunk loop's calls tens of thousands of times over; the calls around the
// record's windows, where it is written and synced between them, are the ones that differ.
TEST_P(FaultSweepTest, EachCallOfABigFileBesideItsChunkLoop)
{
    const std::vector<Sample> samples = BigFileFolder();
    Lay(samples);
    const std::vector<FileCall> kinds = Walk(-1, GetParam());
    std::set<long> chosen;
    for (long index = 0; index < long(kinds.size()); ++index) {
        if (!InChunkLoop(kinds[std::size_t(index)])) {
            for (long near = std::max(0L, index - 2); near <= std::min(long(kinds.size()) - 1, index + 2); ++near) {
                chosen.insert(near);
            }
        }
    }
    for (const long failing : chosen) {
        if (HasFailure()) {
            break;
        }
        ExpectHistoryEndsWell(samples, failing, kinds[std::size_t(failing)], GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweepTest,
                         ::testing::Values(Fault{EIO, Lasting::Once}, Fault{EIO, Lasting::ForGood},
                                           Fault{ENOSPC, Lasting::Once}, Fault{ENOSPC, Lasting::ForGood},
                                           Fault{EFBIG, Lasting::Once}, Fault{EFBIG, Lasting::ForGood}),
                         [](const auto& row) { return NameOf(row.param); });

}  // namespace
